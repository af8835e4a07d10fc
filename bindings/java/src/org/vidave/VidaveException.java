package org.vidave;

import java.nio.charset.StandardCharsets;

/**
 * A call that the library refused. The message is the library's last error
 * text, read on the calling thread inside the same native call, so no other
 * call can have replaced it.
 */
public final class VidaveException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  /** An argument is malformed or out of range. */
  public static final int INVALID = -1;
  /** The named host path, root or user does not exist. */
  public static final int NOT_FOUND = -2;
  /** A root of that name is already published. */
  public static final int EXISTS = -3;
  /** The server is already running. */
  public static final int RUNNING = -4;
  /** The system refused to listen on the address, or to start a thread. */
  public static final int SYSTEM = -5;
  /** A fixed table is full: 256 roots, 256 users or 64 networks. */
  public static final int FULL = -6;
  /** A path was refused by the normalisation rules. */
  public static final int PATH = -7;
  /** An output buffer was too small for the result. */
  public static final int SPACE = -8;
  /**
   * The refused call reports failure by a null result and no code:
   * {@link Vidave#listLine} and {@link Vidave#simulate}.
   */
  public static final int NO_CODE = 0;

  private final int code;

  VidaveException(int code, String message) {
    super(message);
    this.code = code;
  }

  /** Called by the native glue with the last error text as UTF-8 bytes. */
  VidaveException(int code, byte[] message) {
    this(code, new String(message, StandardCharsets.UTF_8));
  }

  /** The library's error code: one of the constants of this class. */
  public int code() {
    return code;
  }
}
