package org.vidave;

import java.nio.charset.StandardCharsets;
import org.jetbrains.annotations.NotNull;

/**
 * A call that the library refused. The message is the library's last error
 * text, read on the calling thread inside the same native call, so no other
 * call can have replaced it.
 */
public final class VidaveException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  /** Use {@link Vidave#ERR_INVALID}. */
  @Deprecated public static final int INVALID = Vidave.ERR_INVALID;
  /** Use {@link Vidave#ERR_NOT_FOUND}. */
  @Deprecated public static final int NOT_FOUND = Vidave.ERR_NOT_FOUND;
  /** Use {@link Vidave#ERR_EXISTS}. */
  @Deprecated public static final int EXISTS = Vidave.ERR_EXISTS;
  /** Use {@link Vidave#ERR_RUNNING}. */
  @Deprecated public static final int RUNNING = Vidave.ERR_RUNNING;
  /** Use {@link Vidave#ERR_SYSTEM}. */
  @Deprecated public static final int SYSTEM = Vidave.ERR_SYSTEM;
  /** Use {@link Vidave#ERR_FULL}. */
  @Deprecated public static final int FULL = Vidave.ERR_FULL;
  /** Use {@link Vidave#ERR_PATH}. */
  @Deprecated public static final int PATH = Vidave.ERR_PATH;
  /** Use {@link Vidave#ERR_SPACE}. */
  @Deprecated public static final int SPACE = Vidave.ERR_SPACE;
  /** Use {@link Vidave#ERR_NO_CODE}. */
  @Deprecated public static final int NO_CODE = Vidave.ERR_NO_CODE;

  private final int code;

  VidaveException(int code, String message) {
    super(message);
    this.code = code;
  }

  /** Called by the native glue with the last error text as UTF-8 bytes. */
  VidaveException(int code, byte[] message) {
    this(code, new String(message, StandardCharsets.UTF_8));
  }

  /**
   * The library's error code, one of the {@code ERR_} constants of
   * {@link Vidave}: {@code e.code() == Vidave.ERR_SYSTEM}.
   */
  public int code() {
    return code;
  }

  /** The library's error text; never null. */
  @Override
  public @NotNull String getMessage() {
    return super.getMessage();
  }
}
