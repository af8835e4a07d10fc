package org.vidave;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Comparator;
import java.util.List;
import java.util.function.BooleanSupplier;
import java.util.Arrays;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.function.ThrowingRunnable;

/** Helpers the binding's tests share: folders, refusals, waits, FTP lines. */
final class Fixture {
  /** Bound of every wait in the tests: generous, for a busy machine. */
  static final long WAIT_MS = 30_000;

  private Fixture() {}

  /** A new empty folder under the test's work folder. */
  static Path folder(String prefix) throws IOException {
    Path top = Paths.get(System.getProperty("vidave.test.dir", System.getProperty("java.io.tmpdir")));
    Files.createDirectories(top);
    return Files.createTempDirectory(top, prefix);
  }

  /** Removes a folder and everything in it. */
  static void delete(Path p) throws IOException {
    if (p == null || !Files.exists(p)) return;
    try (Stream<Path> all = Files.walk(p)) {
      all.sorted(Comparator.reverseOrder()).forEach(q -> q.toFile().delete());
    }
  }

  /** A test's end: stops the server, removes ROOTS and deletes the folder DIR. */
  static void end(List<String> roots, Path dir) throws IOException {
    Vidave.stop();
    for (String r : roots) Vidave.removeRoot(r);
    delete(dir);
  }

  /** Runs CALL, which must be refused with CODE and the text MESSAGE. */
  static void refused(int code, String message, ThrowingRunnable call) {
    VidaveException e = assertThrows(VidaveException.class, call);
    assertEquals(message, e.getMessage());
    assertEquals(code, e.code());
  }

  /** Waits until COND holds, at most WAIT_MS. */
  static void await(String what, BooleanSupplier cond) throws InterruptedException {
    long end = System.nanoTime() + WAIT_MS * 1_000_000;
    while (!cond.getAsBoolean()) {
      assertTrue("timed out waiting for " + what, System.nanoTime() < end);
      Thread.sleep(10);
    }
  }

  /** A raw FTP control connection to the running server on loopback. */
  static final class Control implements AutoCloseable {
    private static final Pattern PASSIVE = Pattern.compile("^227 .*\\(127,0,0,1,(\\d+),(\\d+)\\)");
    private static final int PORT_HIGH_BYTE = 256;
    private static final byte[] CRLF = {'\r', '\n'};

    final Socket socket;
    final BufferedReader in;
    final OutputStream out;

    Control(int port) throws IOException {
      socket = new Socket("127.0.0.1", port);
      socket.setSoTimeout((int) WAIT_MS);
      in = new BufferedReader(new InputStreamReader(socket.getInputStream(), StandardCharsets.UTF_8));
      out = socket.getOutputStream();
    }

    String line() throws IOException {
      return in.readLine();
    }

    void send(String command) throws IOException {
      send(command.getBytes(StandardCharsets.UTF_8));
    }

    /**
     * Sends the bytes of a command line and its line end in one write: two
     * would wait for the server's delayed acknowledgement of the first.
     */
    void send(byte[] command) throws IOException {
      final byte[] line = Arrays.copyOf(command, command.length + CRLF.length);
      System.arraycopy(CRLF, 0, line, command.length, CRLF.length);
      out.write(line);
      out.flush();
    }

    /** Reads a reply, which must start with CODE and a blank. */
    String expect(String code) throws IOException {
      String reply = line();
      assertTrue(reply, reply != null && reply.startsWith(code + " "));
      return reply;
    }

    /** Reads the greeting and logs in anonymously. */
    void login() throws IOException {
      expect("220");
      send("USER ftp");
      expect("331");
      send("PASS x");
      expect("230");
    }

    /** Sends PASV and returns the port of the loopback address it announces. */
    int passive() throws IOException {
      send("PASV");
      String reply = expect("227");
      Matcher m = PASSIVE.matcher(reply);
      assertTrue(reply, m.find());
      return Integer.parseInt(m.group(1)) * PORT_HIGH_BYTE + Integer.parseInt(m.group(2));
    }

    @Override
    public void close() throws IOException {
      socket.close();
    }
  }
}
