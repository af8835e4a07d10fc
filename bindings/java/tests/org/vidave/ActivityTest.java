package org.vidave;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeNoException;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Predicate;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * The typed views over the real library's activity: a client's session, its
 * download and its end, and a client turned away, as Vidave.stats() shows
 * them. Skipped where the library has no activity option.
 */
public class ActivityTest {
  private static final int EVENTS = 16;
  private static final int DEFAULT_MAX_CLIENTS = 16;
  private static final byte[] FILE = "0123456789abcdef".getBytes(StandardCharsets.US_ASCII);

  private Path dir;

  @Before
  public void turnActivityOn() throws Exception {
    try {
      Vidave.setOption("activity_events", EVENTS);
    } catch (VidaveException e) {
      assumeNoException("this library shows no activity", e);
    }
    dir = Fixture.folder("vidave-activity");
    Files.write(dir.resolve("a.bin"), FILE);
    Vidave.addRoot("act", dir.toString());
  }

  @After
  public void turnActivityOff() throws Exception {
    if (dir == null) return;
    Vidave.stop();
    Vidave.setOption("activity_events", 0);
    Vidave.setOption("max_clients", DEFAULT_MAX_CLIENTS);
    Vidave.removeRoot("act");
    Fixture.delete(dir);
  }

  @Test
  public void showsASessionItsDownloadAndItsEnd() throws Exception {
    Vidave.start(0);
    assertEquals(-1, Vidave.stats().idleMs);
    long seq = lastSeq(Vidave.stats());
    Stats.Session session;
    try (Fixture.Control c = new Fixture.Control(Vidave.port())) {
      c.login();
      session = awaitSession("a logged-in session", s -> s.user != null);
      assertEquals("anonymous", session.user);
      assertEquals("127.0.0.1", session.address);
      assertEquals(c.socket.getLocalPort(), session.port);
      assertEquals("FTP", session.protocol);
      assertNull(session.transfer);
      assertEquals(0, Vidave.stats().idleMs);

      assertEquals(FILE.length, download(c, "/act/a.bin").length);
      c.send("QUIT");
      c.expect("221");
    }
    long id = session.id;
    List<Stats.Event> events = awaitEvents(seq, Stats.Event.SESSION_END, id);
    List<String> names = new ArrayList<>();
    for (Stats.Event e : events) {
      assertEquals(e.toString(), ++seq, e.seq);
      assertEquals(e.toString(), id, e.session);
      names.add(e.event);
    }
    assertEquals(names.toString(), 3, names.size());
    Stats.Event login = events.get(0);
    assertEquals(Stats.Event.LOGIN, login.event);
    assertEquals("anonymous", login.user);
    Stats.Event done = events.get(1);
    assertEquals(Stats.Event.TRANSFER_DONE, done.event);
    assertEquals(Stats.Transfer.FILE, done.kind);
    assertEquals("/act/a.bin", done.path);
    assertEquals(FILE.length, done.bytes);
    Stats.Event end = events.get(2);
    assertEquals("quit", end.why);
    assertEquals("127.0.0.1", end.address);
    Fixture.await("no session", () -> Vidave.stats().sessions.isEmpty());
    assertTrue(Vidave.stats().idleMs >= 0);
  }

  @Test
  public void showsAClientTurnedAwayAtTheLimit() throws Exception {
    Vidave.setOption("max_clients", 1);
    Vidave.start(0);
    long seq = lastSeq(Vidave.stats());
    try (Fixture.Control first = new Fixture.Control(Vidave.port())) {
      first.expect("220");
      try (Fixture.Control second = new Fixture.Control(Vidave.port())) {
        List<Stats.Event> events = awaitEvents(seq, Stats.Event.REFUSED_FULL, 0);
        Stats.Event refused = events.get(events.size() - 1);
        assertEquals("127.0.0.1", refused.address);
        assertEquals(second.socket.getLocalPort(), refused.port);
        assertNull(refused.user);
      }
    }
  }

  // A name tried at login that is not UTF-8 and holds a quote and a
  // backslash reaches the event with its exact bytes. The client doubles
  // the byte 0xFF, which is the Telnet IAC on a control connection.
  @Test
  public void keepsTheExactBytesOfANameTried() throws Exception {
    Vidave.start(0);
    long seq = lastSeq(Vidave.stats());
    byte[] name = {(byte) 0xff, '\\', '"', 'x'};
    try (Fixture.Control c = new Fixture.Control(Vidave.port())) {
      c.expect("220");
      c.send(new byte[] {'U', 'S', 'E', 'R', ' ', (byte) 0xff, (byte) 0xff, '\\', '"', 'x'});
      c.expect("331");
      c.send("PASS not-this");
      c.expect("530");
      Stats.Session session = awaitSession("the session", s -> true);
      List<Stats.Event> events = awaitEvents(seq, Stats.Event.LOGIN_FAILED, session.id);
      Stats.Event failed = events.get(events.size() - 1);
      assertArrayEquals(name, failed.userBytes());
      assertEquals("\ufffd\\\"x", failed.user);
    }
  }

  /** The file PATH, fetched over a passive data connection. */
  private static byte[] download(Fixture.Control c, String path) throws Exception {
    int port = c.passive();
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    try (Socket data = new Socket("127.0.0.1", port)) {
      data.setSoTimeout((int) Fixture.WAIT_MS);
      c.send("RETR " + path);
      c.expect("150");
      InputStream in = data.getInputStream();
      byte[] buf = new byte[4096];
      for (int n; (n = in.read(buf)) > 0; ) out.write(buf, 0, n);
    }
    c.expect("226");
    return out.toByteArray();
  }

  /** The one live session that satisfies COND, once there is one. */
  private static Stats.Session awaitSession(String what, Predicate<Stats.Session> cond)
      throws InterruptedException {
    AtomicReference<Stats.Session> found = new AtomicReference<>();
    Fixture.await(what, () -> {
      for (Stats.Session s : Vidave.stats().sessions) {
        if (cond.test(s)) found.set(s);
      }
      return found.get() != null;
    });
    return found.get();
  }

  /**
   * The events after number SEQ, up to the first named NAME of session
   * SESSION, once that one is there.
   */
  private static List<Stats.Event> awaitEvents(long seq, String name, long session)
      throws InterruptedException {
    List<Stats.Event> events = new ArrayList<>();
    Fixture.await(name, () -> {
      events.clear();
      for (Stats.Event e : Vidave.stats().recent) {
        if (e.seq <= seq) continue;
        events.add(e);
        if (e.event.equals(name) && e.session == session) return true;
      }
      return false;
    });
    return events;
  }

  private static long lastSeq(Stats s) {
    return s.recent.isEmpty() ? 0 : s.recent.get(s.recent.size() - 1).seq;
  }
}
