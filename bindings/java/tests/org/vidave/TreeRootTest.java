package org.vidave;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** Document trees served as roots, through the JNI glue and its native threads. */
public class TreeRootTest {
  private static final String LOGIN = "USER ftp\nPASS x\n";
  private static final String NO_SUCH = "550 No such file or directory.";
  // How long the library keeps a listing; a test of the cache that took
  // longer than this (a very busy machine) proves nothing and is skipped.
  private static final long CACHE_MS = 3000;

  private Path top;
  private final List<String> roots = new ArrayList<>();

  @Before
  public void setUp() throws IOException {
    top = Fixture.folder("tree");
    Files.write(top.resolve("a.txt"), "alpha\n".getBytes(StandardCharsets.UTF_8));
    Files.write(top.resolve("\u00fc.txt"), "u".getBytes(StandardCharsets.UTF_8));
    Files.write(top.resolve("\ud83d\ude00 smile.txt"), "smile".getBytes(StandardCharsets.UTF_8));
    Files.createDirectory(top.resolve("sub"));
    Files.write(top.resolve("sub/b.txt"), "bravo!\n".getBytes(StandardCharsets.UTF_8));
  }

  @After
  public void tearDown() throws IOException {
    Fixture.end(roots, top);
  }

  private DeskTree publish(String name) {
    DeskTree tree = new DeskTree(top);
    Vidave.addTreeRoot(name, tree);
    roots.add(name);
    return tree;
  }

  private void unpublish(String name) {
    Vidave.removeRoot(name);
    roots.remove(name);
  }

  // ----- Publishing ----------------------------------------------------------------

  @Test
  public void rootsOfBothKindsShareTheirNamesAndRemoval() throws Exception {
    DeskTree tree = publish("tree");
    assertEquals(1, tree.roots.get());
    Fixture.refused(Vidave.ERR_EXISTS, "add_root: tree exists",
        () -> Vidave.addRoot("tree", top.toString()));
    Fixture.refused(Vidave.ERR_EXISTS, "add_root: tree exists",
        () -> Vidave.addTreeRoot("tree", new DeskTree(top)));
    Fixture.refused(Vidave.ERR_INVALID, "add_root: name holds a NUL character",
        () -> Vidave.addTreeRoot("t\0", tree));
    DeskTree rootless = new DeskTree(top);
    rootless.throwing = true;
    Fixture.refused(Vidave.ERR_NOT_FOUND, "add_root: the provider reports no root folder",
        () -> Vidave.addTreeRoot("rootless", rootless));
    unpublish("tree");
    Fixture.refused(Vidave.ERR_NOT_FOUND, "remove_root: no root tree",
        () -> Vidave.removeRoot("tree"));
  }

  // ----- Calls ---------------------------------------------------------------------

  // A listing costs one call, and the commands on what it listed none.
  @Test
  public void aListingCostsOneCallAndWhatWasJustListedNone() {
    DeskTree tree = publish("tree");
    long start = System.nanoTime();
    String t = Vidave.simulate(LOGIN + "PASV\nLIST /tree\nSIZE /tree/a.txt\nMDTM /tree/a.txt\n"
        + "CWD /tree/sub\nPASV\nRETR /tree/a.txt\nMLST /tree/sub\n");
    assumeTrue(System.nanoTime() - start < TimeUnit.MILLISECONDS.toNanos(CACHE_MS));
    assertTrue(t, t.contains("> SIZE /tree/a.txt\n213 6\n"));
    assertTrue(t, t.contains("150 Opening BINARY mode data connection for a.txt (6 bytes).\n"));
    assertEquals(1, tree.lists.get());
    assertEquals(1, tree.opens.get());
    assertEquals("a.txt", Vidave.listLine("tree", "a.txt", Vidave.Format.NAME));
    assertEquals(1, tree.lists.get());
  }

  // A real client reads the same listings from the tree as from the same
  // folder as a path root, but for the facts a tree lacks: the unique fact
  // hashes the document id in place of the host file's identity, and a
  // folder has no size (so neither counts in "total").
  @Test
  public void listingsEqualThoseOfTheSameFolderAsAPathRoot() throws Exception {
    publish("treeroot");
    Vidave.addRoot("pathroot", top.toString());
    roots.add("pathroot");
    Vidave.start(0);
    String files = "/a.txt,\u00fc.txt,\ud83d\ude00 smile.txt";
    Process p = new ProcessBuilder("python3", System.getProperty("vidave.test.listings"),
        Integer.toString(Vidave.port()), "/pathroot:" + files.substring(1),
        "/pathroot/sub:b.txt", "/treeroot:" + files.substring(1), "/treeroot/sub:b.txt")
        .redirectError(ProcessBuilder.Redirect.INHERIT)
        .start();
    String out = read(p.getInputStream());
    assertTrue("python3 ended", p.waitFor(Fixture.WAIT_MS, TimeUnit.MILLISECONDS));
    assertEquals(out, 0, p.exitValue());
    String withoutUnique = out.replaceAll("unique=[0-9a-fA-Fg]+;", "")
        .replaceAll("sizd=\\d+;", "sizd=;")
        .replaceAll("(dr-xr-xr-x +\\d+ ftp +ftp) +\\d+ ", "$1 - ")
        .replaceAll("total \\d+", "total");
    int split = withoutUnique.indexOf("\"/treeroot\"");
    String asPath = withoutUnique.substring(0, split).replace("pathroot", "treeroot");
    String asTree = withoutUnique.substring(split);
    assertTrue(out, asPath.contains("\\ud83d\\ude00 smile.txt"));  // as JSON escapes it
    assertEquals("{" + asTree.trim(), asPath.replaceFirst(", $", "}"));
  }

  // A session's thread, which is no Java thread, is attached to the JVM when
  // it first calls the tree, stays attached for its later calls, and is
  // detached when the session ends.
  @Test
  public void aSessionThreadIsAttachedOnceAndDetachedWhenItEnds() throws Exception {
    DeskTree tree = publish("tree");
    Vidave.start(0);
    assertEquals(0, sessionThreads());
    try (Fixture.Control c = login()) {
      for (String folder : new String[] {"/tree", "/tree/sub"}) {
        try (Socket data = passive(c)) {
          c.send("NLST " + folder);
          assertEquals("150 Here comes the directory listing.", c.line());
          read(data.getInputStream());
          assertEquals("226 Directory send OK.", c.line());
        }
        assertEquals(1, sessionThreads());
      }
      assertEquals(2, tree.lists.get());
    }
    Fixture.await("the session's thread detached", () -> sessionThreads() == 0);
  }

  // ----- Faults --------------------------------------------------------------------

  // A tree that throws refuses the one command that called it, with the
  // texts of a failing host call, on the caller's thread and on a session's.
  @Test
  public void aThrowingTreeRefusesTheOneCommand() throws Exception {
    DeskTree tree = publish("tree");
    Vidave.simulate(LOGIN + "PASV\nNLST /tree\n");
    tree.throwing = true;
    Stats before = Vidave.stats();
    String t = Vidave.simulate(LOGIN + "PASV\nRETR /tree/a.txt\nPASV\nLIST /tree/sub\nPWD\n");
    assertTrue(t, t.contains("> RETR /tree/a.txt\n550 Failed to open file.\n"));
    assertTrue(t, t.contains("> LIST /tree/sub\n" + NO_SUCH + "\n> PWD\n257 \"/\""));
    // Counted as a failing host call is: neither as a file nor as a listing sent.
    Stats after = Vidave.stats();
    assertEquals(before.filesSent, after.filesSent);
    assertEquals(before.listingsSent, after.listingsSent);

    publish("thrower").throwing = true;
    Vidave.start(0);
    try (Fixture.Control c = login()) {
      for (int i = 0; i < 2; i++) {
        c.send("CWD /thrower/sub");
        assertEquals(NO_SUCH, c.line());
      }
      c.send("CWD /tree");
      assertEquals("250 Directory successfully changed.", c.line());
    }
  }

  // Rows the library cannot show are left out by the rules of every listing;
  // names cross as UTF-8, also outside the Basic Multilingual Plane; of two
  // equal names the first in listing order is reached.
  @Test
  public void oddRowsAreShownByTheRulesOfEveryListing() {
    Map<String, byte[]> content = new LinkedHashMap<>();
    DocumentTree odd = new DocumentTree() {
      @Override
      public String rootId(Cancel cancel) {
        return "top";
      }

      @Override
      public void children(String folderId, Rows rows, Cancel cancel) {
        rows.add("id-a", "a.txt", false, 3, 1600000000000L);
        rows.add("id-notime", "notime.txt", false, 5, Rows.UNKNOWN);
        rows.add("id-slash", "x/y", false, 1, 0);
        rows.add("id-lf", "x\ny", false, 1, 0);
        rows.add("id-surrogate", "bad\ud800", false, 1, 0);
        rows.add("id-nul", "n\0ul", false, 1, 0);
        rows.add(null, "noid", false, 1, 0);
        rows.add("id-noname", null, false, 1, 0);
        rows.add("id-virtual", "virtual.txt", false, Rows.UNKNOWN, 0);
        rows.add("id-dup1", "dup", false, 4, 0);
        rows.add("id-dup2", "dup", false, 7, 0);
        rows.add("id-\ud83d\ude00", "\ud83d\ude00", false, 2, 0);
      }

      @Override
      public int open(String documentId, Cancel cancel) {
        return TestFds.pipe(content.get(documentId));
      }
    };
    content.put("id-dup1", "one\n".getBytes(StandardCharsets.UTF_8));
    content.put("id-\ud83d\ude00", "ok".getBytes(StandardCharsets.UTF_8));
    Vidave.addTreeRoot("odd", odd);
    roots.add("odd");
    String t = Vidave.simulate(LOGIN + "PASV\nNLST /odd\n");
    assertTrue(t, t.contains("a.txt\ndup\ndup\nnotime.txt\n\ud83d\ude00\n226 Directory send OK.\n"));
    assertEquals(
        "> MDTM /odd/notime.txt\n213 19700101000000\n> SIZE /odd/dup\n213 4\n"
            + "> MDTM /odd/a.txt\n213 20200913122640\n"
            + "> SIZE /odd/virtual.txt\n" + NO_SUCH + "\n",
        after(Vidave.simulate(LOGIN + "MDTM /odd/notime.txt\nSIZE /odd/dup\nMDTM /odd/a.txt\n"
            + "SIZE /odd/virtual.txt\n"), "> MDTM /odd/notime.txt"));
    String retr = Vidave.simulate(LOGIN + "PASV\nRETR /odd/dup\nPASV\nRETR /odd/\ud83d\ude00\n");
    assertTrue(retr, retr.contains("for dup (4 bytes).\n[data 4 bytes"));
    assertTrue(retr, retr.contains("for \ud83d\ude00 (2 bytes).\n[data 2 bytes"));
  }

  // A document that opens as a pipe downloads by reads in order; REST reads
  // and discards up to its offset; the replies are those of any file.
  @Test
  public void pipeDocumentsDownloadOverARealSession() throws Exception {
    byte[] big = new byte[3 << 20];
    new Random(7).nextBytes(big);
    Files.write(top.resolve("sub/big.bin"), big);
    DeskTree tree = publish("tree");
    tree.pipes = true;
    Vidave.start(0);
    try (Fixture.Control c = login()) {
      assertArrayEquals(big, retr(c, "/tree/sub/big.bin", 0, big.length));
      int offset = 123456;
      c.send("REST " + offset);
      assertEquals("350 Restart position accepted (" + offset + ").", c.line());
      byte[] rest = retr(c, "/tree/sub/big.bin", offset, big.length);
      assertEquals(big.length - offset, rest.length);
      for (int i = 0; i < rest.length; i++) {
        if (rest[i] != big[offset + i]) throw new AssertionError("byte " + (offset + i) + " differs");
      }
    }
    assertEquals(2, tree.opens.get());
  }

  // A stop cancels the tree calls first: a call that honours its cancel
  // signal lets the stop end at once; one that ignores it holds the stop,
  // which returns only when the call has returned.
  @Test
  public void aStopCancelsTreeCallsFirst() throws Exception {
    for (boolean honours : new boolean[] {true, false}) {
      DeskTree tree = publish("tree");
      tree.hangAt = top.resolve("sub");
      tree.honoursCancel = honours;
      Vidave.start(0);
      try (Fixture.Control c = login(); Socket data = passive(c)) {
        c.send("NLST /tree/sub");
        assertTrue(tree.reached.await(Fixture.WAIT_MS, TimeUnit.MILLISECONDS));
        Thread stopper = new Thread(Vidave::stop);
        stopper.start();
        if (!honours) {
          stopper.join(200);
          assertTrue("the stop waits for the call that ignores it", stopper.isAlive());
          tree.letGo.countDown();
        }
        stopper.join(Fixture.WAIT_MS);
        assertFalse(honours ? "the cancelled call let the stop end" : "the stop ended",
            stopper.isAlive());
        assertFalse(Vidave.isRunning());
        read(data.getInputStream());  // the stop has closed the data connection too
      }
      unpublish("tree");
    }
  }

  // Removing the root while a session downloads from it lets the download
  // finish; the document's descriptor is closed after it.
  @Test
  public void removalDuringADownloadLetsItFinish() throws Exception {
    byte[] big = new byte[16 << 20];
    new Random(11).nextBytes(big);
    Files.write(top.resolve("big.bin"), big);
    publish("tree");
    Vidave.start(0);
    try (Fixture.Control c = login(); Socket data = passive(c)) {
      c.send("RETR /tree/big.bin");
      assertEquals(
          "150 Opening BINARY mode data connection for big.bin (" + big.length + " bytes).",
          c.line());
      InputStream in = data.getInputStream();
      byte[] first = new byte[1 << 16];
      int got = 0;
      while (got < first.length) got += Math.max(0, in.read(first, got, first.length - got));
      unpublish("tree");
      byte[] all = concat(first, read(in).getBytes(StandardCharsets.ISO_8859_1));
      assertArrayEquals(big, all);
      assertEquals("226 Transfer complete.", c.line());
      c.send("CWD /tree");
      assertEquals(NO_SUCH, c.line());
    }
    Fixture.await("the document's descriptor closed", () -> !opened("big.bin"));
  }

  // ----- Helpers -------------------------------------------------------------------

  private static Fixture.Control login() throws IOException {
    Fixture.Control c = new Fixture.Control(Vidave.port());
    assertTrue(c.line().startsWith("220 "));
    c.send("USER ftp");
    c.line();
    c.send("PASS x");
    assertTrue(c.line().startsWith("230 "));
    return c;
  }

  private static Socket passive(Fixture.Control c) throws IOException {
    c.send("PASV");
    String reply = c.line();
    Matcher m = Pattern.compile("\\(127,0,0,1,(\\d+),(\\d+)\\)").matcher(reply);
    assertTrue(reply, m.find());
    Socket s = new Socket("127.0.0.1", Integer.parseInt(m.group(1)) * 256 + Integer.parseInt(m.group(2)));
    s.setSoTimeout((int) Fixture.WAIT_MS);
    return s;
  }

  // Downloads PATH from OFFSET (a REST before it) of a file of SIZE bytes.
  private static byte[] retr(Fixture.Control c, String path, int offset, int size)
      throws IOException {
    try (Socket data = passive(c)) {
      c.send("RETR " + path);
      String name = Paths.get(path).getFileName().toString();
      assertEquals("150 Opening BINARY mode data connection for " + name + " (" + size
          + " bytes).", c.line());
      byte[] got = read(data.getInputStream()).getBytes(StandardCharsets.ISO_8859_1);
      assertEquals("226 Transfer complete.", c.line());
      assertEquals(size - offset, got.length);
      return got;
    }
  }

  // The bytes of IN to its end, one char per byte.
  private static String read(InputStream in) throws IOException {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    byte[] buf = new byte[1 << 16];
    for (int n; (n = in.read(buf)) > 0; ) out.write(buf, 0, n);
    return new String(out.toByteArray(), StandardCharsets.ISO_8859_1);
  }

  private static byte[] concat(byte[] a, byte[] b) {
    byte[] out = new byte[a.length + b.length];
    System.arraycopy(a, 0, out, 0, a.length);
    System.arraycopy(b, 0, out, a.length, b.length);
    return out;
  }

  // T from the line that starts with FROM.
  private static String after(String t, String from) {
    int at = t.indexOf(from);
    assertTrue(t, at >= 0);
    return t.substring(at);
  }

  // The live threads that the library attached for its sessions.
  private static long sessionThreads() {
    return Thread.getAllStackTraces().keySet().stream()
        .filter(t -> t.getName().equals("vidave-session") && t.isAlive())
        .count();
  }

  // Whether a descriptor of this process is open on a file called NAME.
  private static boolean opened(String name) {
    try (Stream<Path> fds = Files.list(Paths.get("/proc/self/fd"))) {
      return fds.anyMatch(fd -> {
        try {
          return Files.readSymbolicLink(fd).endsWith(name);
        } catch (IOException gone) {
          return false;  // closed while listed
        }
      });
    } catch (IOException e) {
      throw new AssertionError(e);
    }
  }
}
