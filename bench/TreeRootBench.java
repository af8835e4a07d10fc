package org.vidave;

import java.io.IOException;
import java.io.InputStream;
import java.io.RandomAccessFile;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A document tree root against a path root over the same folder, through
 * the Java binding and real FTP sessions on loopback: LIST of 10000 files,
 * a mirror of 1000 small files (CWD, LIST, then SIZE and RETR of each) and
 * RETR of a 1 GiB file. The tree is the tests' desktop tree (opaque ids, no
 * lookup by name, counted calls), published again before each of its runs
 * so that every run starts with an empty cache; the time the tree spends in
 * its listing calls is given as its own share. A second desktop tree
 * remembers the rows it has listed once and answers from them, as a store
 * that lists from an index of its own does: its runs show what the library
 * and the binding cost beside the path root, without the desktop folder's
 * reads. Rounds interleave the kinds, after one round that warms the JIT
 * (and fills the remembering tree) and is not counted; it prints the median
 * of each row, the ratios to the path root, and the tree's calls per
 * command.
 *
 *   java -Dvidave.test.fds=LIB ... org.vidave.TreeRootBench [ROUNDS]
 */
public final class TreeRootBench {
  private static final int LIST_FILES = 10000;
  private static final int MIRROR_FILES = 1000;
  private static final int SMALL_FILE_BYTES = 2048;
  private static final long BIG_FILE_BYTES = 1L << 30;
  private static final int BUFFER = 1 << 16;
  private static final double NANOS_PER_MS = 1e6;

  private static Path base;
  private static DeskTree tree;
  private static DeskTree kept;

  public static void main(String[] args) throws Exception {
    final int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 5;
    base = Fixture.folder("tree-bench");
    try {
      makeFiles();
      Vidave.addRoot("path", base.toString());
      Vidave.start(0);
      row("LIST of " + LIST_FILES, rounds, 1, TreeRootBench::list);
      row("mirror of " + MIRROR_FILES, rounds, 2 + 2 * MIRROR_FILES, TreeRootBench::mirror);
      row("RETR of 1 GiB", Math.max(1, rounds / 2), 1, TreeRootBench::big);
    } finally {
      Vidave.stop();
      Fixture.delete(base);
    }
  }

  private interface Run {
    void in(String root) throws Exception;
  }

  private interface Timed {
    void go() throws Exception;
  }

  // Times RUN on both roots in interleaved rounds; COMMANDS is the number of
  // commands one run sends, for the tree's calls per command.
  private static void row(String name, int rounds, int commands, Run run) throws Exception {
    final double[] path = new double[rounds];
    final double[] tree = new double[rounds];
    final double[] own = new double[rounds];
    final double[] remembered = new double[rounds];
    int calls = 0;
    for (int r = -1; r < rounds; r++) {
      final double p = time(() -> run.in("/path"));
      republish();
      final int before = calls();
      final long ownBefore = TreeRootBench.tree.callNanos.get();
      final double t = time(() -> run.in("/tree"));
      calls = calls() - before;
      final double k = time(() -> run.in("/kept"));
      if (r < 0) continue;  // the warm-up round
      path[r] = p;
      tree[r] = t;
      own[r] = (TreeRootBench.tree.callNanos.get() - ownBefore) / NANOS_PER_MS;
      remembered[r] = k;
    }
    final double p = median(path);
    final double t = median(tree);
    final double k = median(remembered);
    System.out.printf("%-18s path %7.1f ms  tree %7.1f ms (its listing calls %6.1f ms)"
        + "  tree/path %.2f  remembering tree %7.1f ms (/path %.2f)"
        + "  tree calls %d (%.3f per command)%n",
        name, p, t, median(own), t / p, k, k / p, calls, calls / (double) commands);
  }

  private static double time(Timed run) throws Exception {
    final long start = System.nanoTime();
    run.go();
    return (System.nanoTime() - start) / NANOS_PER_MS;
  }

  private static int calls() {
    return tree.lists.get() + tree.opens.get();
  }

  // Publishes both trees again, with empty caches; each tree keeps the ids
  // it has handed out, as a document store does.
  private static void republish() {
    if (tree == null) {
      tree = new DeskTree(base);
      kept = new DeskTree(base);
      kept.remembering = true;
    } else {
      Vidave.removeRoot("tree");
      Vidave.removeRoot("kept");
    }
    Vidave.addTreeRoot("tree", tree);
    Vidave.addTreeRoot("kept", kept);
  }

  private static void list(String root) throws Exception {
    try (Session s = new Session()) {
      s.download("LIST " + root + "/list");
    }
  }

  private static void mirror(String root) throws Exception {
    try (Session s = new Session()) {
      s.command("CWD " + root + "/mirror", "250 ");
      s.download("LIST");
      for (int i = 0; i < MIRROR_FILES; i++) {
        s.command("SIZE " + small(i), "213 ");
        s.download("RETR " + small(i));
      }
    }
  }

  private static void big(String root) throws Exception {
    try (Session s = new Session()) {
      final long n = s.download("RETR " + root + "/big.bin");
      if (n != BIG_FILE_BYTES) throw new IOException("RETR gave " + n + " bytes");
    }
  }

  private static void makeFiles() throws IOException {
    final Path list = Files.createDirectory(base.resolve("list"));
    for (int i = 0; i < LIST_FILES; i++) Files.createFile(list.resolve(String.format("f%05d.txt", i)));
    final Path mirror = Files.createDirectory(base.resolve("mirror"));
    final byte[] small = new byte[SMALL_FILE_BYTES];
    Arrays.fill(small, (byte) 'x');
    for (int i = 0; i < MIRROR_FILES; i++) Files.write(mirror.resolve(small(i)), small);
    try (RandomAccessFile f = new RandomAccessFile(base.resolve("big.bin").toFile(), "rw")) {
      f.setLength(BIG_FILE_BYTES);  // sparse: the run measures serving, not the disk
    }
  }

  private static String small(int i) {
    return String.format("s%04d.bin", i);
  }

  private static double median(double[] v) {
    final double[] s = v.clone();
    Arrays.sort(s);
    return s.length % 2 == 1 ? s[s.length / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  }

  /** One logged-in control connection. */
  private static final class Session implements AutoCloseable {
    private static final Pattern PASV = Pattern.compile("\\(127,0,0,1,(\\d+),(\\d+)\\)");
    private final Fixture.Control c;
    private final byte[] buf = new byte[BUFFER];

    Session() throws IOException {
      c = new Fixture.Control(Vidave.port());
      expect(c.line(), "220 ");
      command("USER ftp", "331 ");
      command("PASS x", "230 ");
    }

    void command(String line, String reply) throws IOException {
      c.send(line);
      expect(c.line(), reply);
    }

    // Sends LINE on a passive data connection; the bytes it brought.
    long download(String line) throws IOException {
      c.send("PASV");
      final String reply = c.line();
      final Matcher m = PASV.matcher(reply);
      if (!m.find()) throw new IOException(reply);
      long n = 0;
      try (Socket d = new Socket("127.0.0.1",
          Integer.parseInt(m.group(1)) * 256 + Integer.parseInt(m.group(2)))) {
        command(line, "150 ");
        final InputStream in = d.getInputStream();
        for (int k; (k = in.read(buf)) > 0; ) n += k;
      }
      expect(c.line(), "226 ");
      return n;
    }

    private static void expect(String reply, String start) throws IOException {
      if (reply == null || !reply.startsWith(start)) throw new IOException("reply " + reply);
    }

    @Override
    public void close() throws IOException {
      c.close();
    }
  }
}
