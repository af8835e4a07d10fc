package org.vidave;

import java.nio.charset.StandardCharsets;

/** File descriptors for the tests' document trees, from a native helper. */
final class TestFds {
  static {
    System.load(System.getProperty("vidave.test.fds"));
  }

  private TestFds() {}

  /** PATH opened read-only: a descriptor, or -1. */
  static int open(String path) {
    return openFile((path + "\0").getBytes(StandardCharsets.UTF_8));
  }

  /** The read end of a pipe that a thread fills with CONTENT and closes, or -1. */
  static int pipe(byte[] content) {
    return openPipe(content);
  }

  private static native int openFile(byte[] path);

  private static native int openPipe(byte[] content);
}
