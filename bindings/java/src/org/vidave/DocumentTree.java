package org.vidave;

import java.util.Arrays;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * A tree of documents named by opaque ids, served as one root of the virtual
 * tree ({@link Vidave#addTreeRoot}). There is no lookup by name: the library
 * finds a document in its folder's listing, and keeps recent listings for a
 * short time, so that commands on something just listed cost no call.
 * {@link SafDocumentTree} is the tree of the Android Storage Access
 * Framework.
 *
 * <p>The library calls a tree from its session threads, several at once,
 * and from the thread that calls {@link Vidave#addTreeRoot} or
 * {@link Vidave#listLine}. An exception thrown by a call refuses the one
 * client command that made it, as a failing host folder or file would.
 */
public interface DocumentTree {
  /** The document id of the tree's root folder. */
  @NotNull String rootId(@NotNull Cancel cancel) throws Exception;

  /**
   * Adds every child of the folder FOLDERID to ROWS, in any order; rows
   * added after the call has returned are ignored.
   */
  void children(@NotNull String folderId, @NotNull Rows rows, @NotNull Cancel cancel)
      throws Exception;

  /**
   * Opens the document DOCUMENTID for reading and returns its file
   * descriptor, which the library owns (and closes) from then on. The
   * descriptor may be a pipe or a socket: the library then reads it in
   * order.
   */
  int open(@NotNull String documentId, @NotNull Cancel cancel) throws Exception;

  /**
   * The children that one {@link #children} call reports. A row without an
   * id or a name, or whose id or name holds a NUL or an unpaired surrogate
   * (no UTF-8 text can carry it), is left out, as is a document whose size is
   * unknown (a virtual document).
   */
  final class Rows {
    /** The value of a size or time that the tree does not know. */
    public static final long UNKNOWN = Long.MIN_VALUE;

    private static final int FIRST_ROWS = 64;
    private static final int FIRST_TEXT_BYTES = 4096;
    private static final int ATTRIBUTES = 3;  // is a folder, size, time
    private static final long MILLIS_PER_SECOND = 1000;

    // Read by the native library after the call: each row's id and name,
    // each ended by a NUL, and its attributes.
    byte[] text = new byte[FIRST_TEXT_BYTES];
    int textLength;
    long[] attributes = new long[FIRST_ROWS * ATTRIBUTES];
    int count;

    Rows() {}

    /**
     * Adds one child.
     *
     * @param id the document id, as {@link #children} and {@link #open}
     *     take it
     * @param name the display name
     * @param folder whether the child is a folder
     * @param size the size in bytes, or {@link #UNKNOWN}
     * @param lastModified milliseconds since 1970-01-01 UTC, or
     *     {@link #UNKNOWN}
     */
    public void add(
        @Nullable String id, @Nullable String name, boolean folder, long size,
        long lastModified) {
      if (id == null || name == null) return;
      final int start = textLength;
      if (!append(id) || !append(name)) {
        textLength = start;
        return;
      }
      if (attributes.length < (count + 1) * ATTRIBUTES) {
        attributes = Arrays.copyOf(attributes, attributes.length * 2);
      }
      final int at = count * ATTRIBUTES;
      attributes[at] = folder ? 1 : 0;
      attributes[at + 1] = size == UNKNOWN ? -1 : size;
      attributes[at + 2] = lastModified == UNKNOWN ? 0 : seconds(lastModified);
      count++;
    }

    /** MILLIS in whole seconds, rounded down also before 1970. */
    private static long seconds(long millis) {
      // Math.floorDiv is not in Android's library below API 24.
      final long s = millis / MILLIS_PER_SECOND;
      return millis % MILLIS_PER_SECOND < 0 ? s - 1 : s;
    }

    /** Appends S as UTF-8 and a NUL; false for a NUL or an unpaired surrogate. */
    private boolean append(String s) {
      final int most = s.length() * 3 + 1;  // UTF-8 bytes of one UTF-16 unit, at most
      if (text.length - textLength < most) {
        text = Arrays.copyOf(text, Math.max(text.length * 2, textLength + most));
      }
      int n = textLength;
      for (int i = 0; i < s.length(); i++) {
        final char c = s.charAt(i);
        if (c == 0) return false;
        if (c < 0x80) {
          text[n++] = (byte) c;
        } else if (c < 0x800) {
          text[n++] = (byte) (0xc0 | c >> 6);
          text[n++] = (byte) (0x80 | c & 0x3f);
        } else if (!Character.isSurrogate(c)) {
          text[n++] = (byte) (0xe0 | c >> 12);
          text[n++] = (byte) (0x80 | c >> 6 & 0x3f);
          text[n++] = (byte) (0x80 | c & 0x3f);
        } else {
          if (!Character.isHighSurrogate(c) || i + 1 == s.length()
              || !Character.isLowSurrogate(s.charAt(i + 1))) {
            return false;
          }
          final int p = Character.toCodePoint(c, s.charAt(++i));
          text[n++] = (byte) (0xf0 | p >> 18);
          text[n++] = (byte) (0x80 | p >> 12 & 0x3f);
          text[n++] = (byte) (0x80 | p >> 6 & 0x3f);
          text[n++] = (byte) (0x80 | p & 0x3f);
        }
      }
      text[n++] = 0;
      textLength = n;
      return true;
    }
  }
}
