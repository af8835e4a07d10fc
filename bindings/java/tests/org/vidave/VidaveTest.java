package org.vidave;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;
import static org.vidave.Fixture.refused;

import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** Every method of Vidave, its successes and each of its refusals. */
public class VidaveTest {
  private Path dir;
  private final List<String> roots = new ArrayList<>();

  @Before
  public void makeFolder() throws Exception {
    dir = Fixture.folder("vidave-api");
    Files.write(dir.resolve("a.txt"), "hello\n".getBytes(StandardCharsets.US_ASCII));
  }

  @After
  public void cleanUp() throws Exception {
    Fixture.end(roots, dir);
  }

  private void addRoot(String name) {
    Vidave.addRoot(name, dir.toString());
    roots.add(name);
  }

  @Test
  public void versionIsTheLibraryVersion() {
    assertEquals("1.0.0", Vidave.version());
  }

  @Test
  public void setOptionTakesTextAndNumbersAndRefusesBadOnes() {
    Vidave.setOption("banner", "java test banner");
    Vidave.setOption("max_clients", 16);
    try {
      assertTrue(Vidave.simulate("").startsWith("220 java test banner"));
    } finally {
      Vidave.setOption("banner", "tarnwell-ftp-file-server ready (read-only)");
    }
    refused(Vidave.ERR_INVALID, "unknown option nope", () -> Vidave.setOption("nope", "1"));
    refused(Vidave.ERR_INVALID, "max_clients: 1..1024", () -> Vidave.setOption("max_clients", 0));
    assertThrows(NullPointerException.class, () -> Vidave.setOption(null, "1"));
    assertThrows(NullPointerException.class, () -> Vidave.setOption("banner", null));
  }

  @Test
  public void addRootPublishesAndRemoveRootUnpublishes() {
    addRoot("pub");
    assertEquals("pub", Vidave.listLine("pub", null, Vidave.Format.NAME));
    assertEquals("a.txt", Vidave.listLine("pub", "a.txt", Vidave.Format.NAME));
    Vidave.removeRoot("pub");
    roots.remove("pub");
    refused(Vidave.ERR_NO_CODE, "No such file or directory.",
        () -> Vidave.listLine("pub", null, Vidave.Format.NAME));
  }

  @Test
  public void addRootWithoutANameTakesTheFolderName() {
    String name = dir.getFileName().toString();
    Vidave.addRoot(dir.toString());
    roots.add(name);
    assertEquals(name, Vidave.listLine(name, null, Vidave.Format.NAME));
    refused(Vidave.ERR_EXISTS, "add_root: " + name + " exists",
        () -> Vidave.addRoot(null, dir.toString()));
  }

  @Test
  public void addRootRefusals() {
    addRoot("twice");
    String missing = dir.resolve("missing").toString();
    refused(Vidave.ERR_NOT_FOUND, "add_root: " + missing + " does not exist",
        () -> Vidave.addRoot("m", missing));
    refused(Vidave.ERR_EXISTS, "add_root: twice exists", () -> Vidave.addRoot("twice", dir.toString()));
    refused(Vidave.ERR_INVALID, "add_root: invalid root name", () -> Vidave.addRoot("a/b", dir.toString()));
    refused(Vidave.ERR_INVALID, "add_root: empty path", () -> Vidave.addRoot("e", ""));
    refused(Vidave.ERR_INVALID, "add_root: /dev/null is neither a folder nor a regular file",
        () -> Vidave.addRoot("dev", "/dev/null"));
    assertThrows(NullPointerException.class, () -> Vidave.addRoot("n", null));
  }

  @Test
  public void addRootRefusesTheRootAfterTheTableIsFull() {
    VidaveException full = null;
    for (int i = 0; i <= 256 && full == null; i++) {
      try {
        addRoot("full" + i);
      } catch (VidaveException e) {
        full = e;
      }
    }
    assertTrue("the roots table never filled", full != null);
    assertEquals(Vidave.ERR_FULL, full.code());
    assertEquals("add_root: 256 roots", full.getMessage());
  }

  @Test
  public void removeRootRefusesAnUnknownRoot() {
    refused(Vidave.ERR_NOT_FOUND, "remove_root: no root nope", () -> Vidave.removeRoot("nope"));
    assertThrows(NullPointerException.class, () -> Vidave.removeRoot(null));
  }

  @Test
  public void usersLogInAndAreRemoved() {
    addRoot("u");
    Vidave.addUser("anna", "s3cret");
    try {
      String t = Vidave.simulate("USER anna\nPASS s3cret\nQUIT\n");
      assertTrue(t, t.contains("230 "));
      assertTrue("the password reaches the transcript: " + t, !t.contains("s3cret"));
    } finally {
      Vidave.removeUser("anna");
    }
    refused(Vidave.ERR_NOT_FOUND, "remove_user: no such user", () -> Vidave.removeUser("anna"));
    refused(Vidave.ERR_INVALID, "add_user: user must be 1..128 printable bytes",
        () -> Vidave.addUser("", "x"));
    assertThrows(NullPointerException.class, () -> Vidave.addUser("x", null));
    assertThrows(NullPointerException.class, () -> Vidave.removeUser(null));
  }

  @Test
  public void addUserRefusesTheUserAfterTheTableIsFull() {
    List<String> added = new ArrayList<>();
    VidaveException full = null;
    try {
      for (int i = 0; i <= 256 && full == null; i++) {
        try {
          Vidave.addUser("user" + i, "pw");
          added.add("user" + i);
        } catch (VidaveException e) {
          full = e;
        }
      }
    } finally {
      for (String u : added) Vidave.removeUser(u);
    }
    assertTrue("the users table never filled", full != null);
    assertEquals(Vidave.ERR_FULL, full.code());
    assertEquals("add_user: 256 users", full.getMessage());
  }

  // The allow list has no removal, so this test fills it with networks that
  // no test client comes from; loopback stays allowed whatever the list holds.
  @Test
  public void allowCidrTakesNetworksUntilTheListIsFull() {
    refused(Vidave.ERR_INVALID, "allow_cidr: not an address or a network",
        () -> Vidave.allowCidr("10.0.0.0/33"));
    VidaveException full = null;
    for (int i = 0; i <= 64 && full == null; i++) {
      try {
        Vidave.allowCidr("10." + i + ".0.0/16");
      } catch (VidaveException e) {
        full = e;
      }
    }
    assertTrue("the allow list never filled", full != null);
    assertEquals(Vidave.ERR_FULL, full.code());
    assertEquals("allow_cidr: 64 networks", full.getMessage());
    assertEquals("421 Client address not allowed.\n", Vidave.simulate("", "203.0.113.9"));
    assertTrue(Vidave.simulate("", "10.3.2.1").startsWith("220 "));
    assertThrows(NullPointerException.class, () -> Vidave.allowCidr(null));
  }

  @Test
  public void startServesUntilStop() throws Exception {
    addRoot("srv");
    assertEquals(0, Vidave.port());
    assertFalse(Vidave.isRunning());
    Vidave.start(0);
    int port = Vidave.port();
    assertTrue(port > 0);
    assertTrue(Vidave.isRunning());
    Stats s = Vidave.stats();
    assertTrue(s.running);
    assertEquals(port, s.port);
    try (Fixture.Control c = new Fixture.Control(port)) {
      assertTrue(c.line().startsWith("220 "));
      Fixture.await("one client", () -> Vidave.clientCount() == 1);
      c.send("QUIT");
      assertTrue(c.line().startsWith("221"));
    }
    Fixture.await("no clients", () -> Vidave.clientCount() == 0);
    Vidave.stop();
    assertEquals(0, Vidave.port());
    assertFalse(Vidave.isRunning());
    assertFalse(Vidave.stats().running);
    Vidave.stop();
  }

  // The server takes its passive ports from the range it was started with.
  @Test
  public void startWithAnAddressAndPassiveRange() throws Exception {
    int low = 50100;
    int high = 50109;
    Vidave.start("127.0.0.1", 0, low, high);
    try (Fixture.Control c = new Fixture.Control(Vidave.port())) {
      c.login();
      int passive = c.passive();
      assertTrue("passive port " + passive, passive >= low && passive <= high);
    }
  }

  @Test
  public void startRefusals() throws Exception {
    refused(Vidave.ERR_INVALID, "start: nope is not an IP address", () -> Vidave.start("nope", 0, 0, 0));
    refused(Vidave.ERR_INVALID, "start: port out of range", () -> Vidave.start(70000));
    refused(Vidave.ERR_INVALID, "start: passive range must be 1..65535 and lo <= hi (or 0,0)",
        () -> Vidave.start(null, 0, 5, 4));
    try (ServerSocket taken = new ServerSocket(0, 1, InetAddress.getByName("127.0.0.1"))) {
      int p = taken.getLocalPort();
      refused(Vidave.ERR_SYSTEM, "start: cannot listen on 127.0.0.1:" + p + " (Address already in use)",
          () -> Vidave.start(p));
    }
    Vidave.start(0);
    int port = Vidave.port();
    refused(Vidave.ERR_RUNNING, "start: already running on port " + port, () -> Vidave.start(0));
  }

  @Test
  public void vpathNormalisesAndRefuses() {
    assertEquals("/x/z", Vidave.vpath("/x/y", "../z"));
    assertEquals("/c", Vidave.vpath("/a/b", "./../../../c"));
    assertEquals("/a", Vidave.vpath("a"));
    refused(Vidave.ERR_PATH, "control or reserved byte in path", () -> Vidave.vpath("/", "a\u0001"));
    StringBuilder longPath = new StringBuilder();
    for (int i = 0; i < 4097; i++) longPath.append('a');
    refused(Vidave.ERR_PATH, "path too long", () -> Vidave.vpath("/", longPath.toString()));
    assertThrows(NullPointerException.class, () -> Vidave.vpath(null, "a"));
    assertThrows(NullPointerException.class, () -> Vidave.vpath(null));
  }

  @Test
  public void listLineInEveryFormat() {
    addRoot("ll");
    Vidave.setOption("clock", 1_700_000_000L);
    try {
      String list = Vidave.listLine("ll", "a.txt", Vidave.Format.LIST);
      assertTrue(list, list.startsWith("-r"));
      assertTrue(list, list.endsWith(" a.txt"));
      String facts = Vidave.listLine("ll", "a.txt", Vidave.Format.FACTS);
      assertTrue(facts, facts.startsWith("type=file;size=6;"));
      assertTrue(facts, facts.endsWith("; a.txt"));
      assertEquals("a.txt", Vidave.listLine("ll", "x/../a.txt", Vidave.Format.NAME));
      assertEquals("ll", Vidave.listLine("ll", "", Vidave.Format.NAME));
    } finally {
      Vidave.setOption("clock", 0);
    }
  }

  @Test
  public void listLineRefusals() {
    addRoot("lr");
    refused(Vidave.ERR_NO_CODE, "list_line: bad argument", () -> Vidave.listLine("", null, Vidave.Format.NAME));
    refused(Vidave.ERR_NO_CODE, "list_line: bad argument", () -> Vidave.listLine("a/b", null, Vidave.Format.NAME));
    refused(Vidave.ERR_NO_CODE, "list_line: relpath leaves the root",
        () -> Vidave.listLine("lr", "..", Vidave.Format.NAME));
    refused(Vidave.ERR_NO_CODE, "No such file or directory.",
        () -> Vidave.listLine("lr", "missing", Vidave.Format.NAME));
    assertThrows(NullPointerException.class, () -> Vidave.listLine(null, "a", Vidave.Format.NAME));
    assertThrows(NullPointerException.class, () -> Vidave.listLine("lr", "a.txt", null));
  }

  @Test
  public void simulateRunsADialogue() {
    addRoot("sim");
    String t = Vidave.simulate("USER ftp\nPASS x\nPASV\nRETR /sim/a.txt\nQUIT", "127.0.0.1");
    assertTrue(t, t.contains("> PASS ***\n"));
    assertTrue(t, t.contains("227 Entering Passive Mode (127,0,0,1,195,80)"));
    assertTrue(t, t.contains("[data 6 bytes fnv1a64="));
    assertTrue(t, t.endsWith("221 Goodbye.\n"));
    assertTrue(Vidave.simulate("", "").startsWith("220 "));
    refused(Vidave.ERR_NO_CODE, "simulate: nope is not an IP address", () -> Vidave.simulate("", "nope"));
    assertThrows(NullPointerException.class, () -> Vidave.simulate(null));
  }

  // Two threads fail at once with different texts: each exception carries its
  // own thread's text, read inside the failing native call.
  @Test
  public void errorTextsStayWithTheirThread() throws Exception {
    AtomicReference<String> wrong = new AtomicReference<>();
    Thread[] threads = new Thread[2];
    for (int t = 0; t < threads.length; t++) {
      String name = "missing" + t;
      threads[t] = new Thread(() -> {
        for (int i = 0; i < 2000 && wrong.get() == null; i++) {
          try {
            Vidave.removeRoot(name);
          } catch (VidaveException e) {
            if (!e.getMessage().equals("remove_root: no root " + name)) wrong.set(e.getMessage());
          }
        }
      });
      threads[t].start();
    }
    for (Thread t : threads) t.join(Fixture.WAIT_MS);
    assertEquals(null, wrong.get());
  }
}
