package org.vidave;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.nio.file.Path;
import java.nio.charset.StandardCharsets;
import org.junit.Test;

/** The Stats value and its parser, against the library's own JSON. */
public class StatsTest {
  @Test
  public void parsesTheLibrarysOutputWhileServing() throws Exception {
    Path dir = Fixture.folder("vidave-stats");
    Files.write(dir.resolve("f"), "12345".getBytes(StandardCharsets.US_ASCII));
    Vidave.addRoot("stats", dir.toString());
    try {
      Stats before = Vidave.stats();
      Vidave.simulate("USER ftp\nPASS x\nPASV\nRETR /stats/f\nPASV\nLIST /stats\nSTOR x\n");
      Vidave.start(0);
      String json = Vidave.statsJson();
      Stats after = Stats.parse(json);
      assertTrue(json, after.running);
      assertEquals(json, Vidave.port(), after.port);
      assertEquals(json, 0, after.clients);
      assertEquals(json, before.loginOk + 1, after.loginOk);
      assertEquals(json, before.filesSent + 1, after.filesSent);
      assertEquals(json, before.bytesSent + 5, after.bytesSent);
      assertEquals(json, before.listingsSent + 1, after.listingsSent);
      assertEquals(json, before.writeRefused + 1, after.writeRefused);
      assertTrue(after.toString(), after.toString().contains("filesSent=" + after.filesSent));
      // Activity is off by default: its keys are absent.
      assertEquals(json, -1, after.idleMs);
      assertTrue(json, after.sessions.isEmpty());
      assertTrue(json, after.recent.isEmpty());
    } finally {
      Vidave.stop();
      Vidave.removeRoot("stats");
      Fixture.delete(dir);
    }
    assertFalse(Vidave.stats().running);
    assertEquals(0, Vidave.stats().port);
  }

  @Test
  public void readsEveryKeyOfTheFixedShape() {
    Stats s = Stats.parse("{\"running\":true,\"port\":2121,\"clients\":3,\"accepted\":1,"
        + "\"refused_allow\":2,\"refused_full\":3,\"login_ok\":4,\"login_failed\":5,"
        + "\"write_refused\":6,\"bounce_refused\":7,\"data_peer_refused\":8,\"path_refused\":9,"
        + "\"files_sent\":10,\"listings_sent\":11,\"bytes_sent\":125829120,\"aborts\":13,"
        + "\"idle_timeouts\":9223372036854775807}");
    assertTrue(s.running);
    assertEquals(2121, s.port);
    assertEquals(3, s.clients);
    long[] counters = {s.accepted, s.refusedAllow, s.refusedFull, s.loginOk, s.loginFailed,
        s.writeRefused, s.bounceRefused, s.dataPeerRefused, s.pathRefused, s.filesSent,
        s.listingsSent, s.bytesSent, s.aborts, s.idleTimeouts};
    long[] expected = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 125829120, 13, Long.MAX_VALUE};
    for (int i = 0; i < expected.length; i++) assertEquals("counter " + i, expected[i], counters[i]);
  }

  @Test
  public void readsTheTlsKeys() {
    Stats s = Stats.parse("{\"running\":true,\"port\":21,\"idle_timeouts\":0,"
        + "\"tls_fingerprint\":\"ab:01\",\"tls_cert\":\"-----BEGIN CERTIFICATE-----\\nMII,}x\\n\","
        + "\"tls_handshakes\":7,\"tls_handshake_failures\":2,"
        + "\"tls_pin_sha256\":\"sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\","
        + "\"tls_fingerprint_sha1\":\"da:39:a3:ee\"}");
    assertEquals("ab:01", s.tlsFingerprint);
    assertEquals("-----BEGIN CERTIFICATE-----\nMII,}x\n", s.tlsCert);
    assertEquals(7, s.tlsHandshakes);
    assertEquals(2, s.tlsHandshakeFailures);
    assertEquals("sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=", s.tlsPinSha256);
    assertEquals("da:39:a3:ee", s.tlsFingerprintSha1);
    Stats empty = Stats.parse("{}");
    assertEquals("", empty.tlsCert);
    assertEquals("", empty.tlsPinSha256);
    assertEquals("", empty.tlsFingerprintSha1);
  }

  @Test
  public void readsTheHttpKeys() {
    Stats s = Stats.parse("{\"running\":true,\"port\":21,\"http_port\":8080,\"http_clients\":2,"
        + "\"http_connections\":3,\"http_requests\":4,\"http_responses_2xx\":5,"
        + "\"http_responses_3xx\":6,\"http_responses_4xx\":7,\"http_responses_5xx\":8,"
        + "\"http_bytes_sent\":125829120,\"http_refused_allow\":10,\"http_refused_full\":11,"
        + "\"http_refused_host\":12,\"http_path_refused\":13,\"http_bad_requests\":14,"
        + "\"http_header_timeouts\":15,\"http_login_ok\":16,\"http_login_failed\":17}");
    assertEquals(8080, s.httpPort);
    assertEquals(2, s.httpClients);
    long[] counters = {s.httpConnections, s.httpRequests, s.httpResponses2xx, s.httpResponses3xx,
        s.httpResponses4xx, s.httpResponses5xx, s.httpBytesSent, s.httpRefusedAllow,
        s.httpRefusedFull, s.httpRefusedHost, s.httpPathRefused, s.httpBadRequests,
        s.httpHeaderTimeouts, s.httpLoginOk, s.httpLoginFailed};
    long[] expected = {3, 4, 5, 6, 7, 8, 125829120, 10, 11, 12, 13, 14, 15, 16, 17};
    for (int i = 0; i < expected.length; i++) assertEquals("counter " + i, expected[i], counters[i]);
    assertEquals(0, Stats.parse("{}").httpPort);
  }

  // The library answers "{}" when it runs out of memory.
  @Test
  public void theEmptyObjectReadsAsStoppedAndZero() {
    Stats s = Stats.parse("{}");
    assertFalse(s.running);
    assertEquals(0, s.port);
    assertEquals(0, s.bytesSent);
  }

  @Test
  public void refusesTextsOfAnotherShape() {
    String[] bad = {"", "{", "}", "{\"running\":true", "{\"running\":yes}", "{\"port\":x}",
        "{\"port\":1}x", "{port:1}", "{\"port\"1}", "[]"};
    for (String json : bad) {
      assertThrows(json, IllegalArgumentException.class, () -> Stats.parse(json));
    }
  }

  /**
   * The statistics of a server with activity on, in the library's form
   * (single quotes stand for double ones): a session downloading a file whose
   * name has quotes, a backslash, a control byte and an accented letter; one
   * not logged in yet; one whose user name and listed path are not UTF-8; an
   * event of each kind, with a gap in the numbers before an event of a name
   * and a field this binding does not know.
   */
  private static final String ACTIVITY = quotes("{'running':true,'port':2121,'clients':3,"
      + "'accepted':9,'idle_timeouts':0,'idle_ms':0,'sessions':["
      + "{'id':3,'addr':'::1','port':50001,'proto':'FTPS','user':'anna','connected_ms':61000,"
      + "'idle_ms':20,'transfer':{'kind':'file','path':'/music/\\'q\\' \\\\ a\\u0001b\\u007f é.mp3',"
      + "'bytes':4718592,'size':10485760,'ms':1500}},"
      + "{'id':4,'addr':'192.168.1.20','port':50002,'proto':'FTP','user':null,'connected_ms':5,"
      + "'idle_ms':5,'transfer':null},"
      + "{'id':5,'addr':'127.0.0.1','port':50003,'proto':'FTP','user_hex':'ff41','connected_ms':7,"
      + "'idle_ms':1,'transfer':{'kind':'listing','path_hex':'2fff','bytes':120,'ms':3}}],"
      + "'recent':["
      + "{'seq':41,'time_ms':1767225600000,'event':'refused_allow','session':0,'addr':'10.0.0.9',"
      + "'port':40000},"
      + "{'seq':42,'time_ms':1767225600001,'event':'refused_full','session':0,'addr':'127.0.0.1',"
      + "'port':40001},"
      + "{'seq':43,'time_ms':1767225600002,'event':'login','session':3,'addr':'::1','port':50001,"
      + "'user':'anna'},"
      + "{'seq':44,'time_ms':1767225600003,'event':'login_failed','session':5,'addr':'127.0.0.1',"
      + "'port':50003,'user_hex':'ff22'},"
      + "{'seq':45,'time_ms':1767225600004,'event':'transfer_done','session':3,'addr':'::1',"
      + "'port':50001,'user':'anna','kind':'file','path':'/music/ÿ.mp3','bytes':5,'ms':2},"
      + "{'seq':46,'time_ms':1767225600005,'event':'transfer_aborted','session':5,"
      + "'addr':'127.0.0.1','port':50003,'user':'anonymous','kind':'listing','path':'/','bytes':0,"
      + "'ms':9},"
      + "{'seq':47,'time_ms':1767225600006,'event':'transfer_cut','session':3,'addr':'::1',"
      + "'port':50001,'user':'anna','kind':'file','path_hex':'2f6dff2e6d7033','bytes':65536,"
      + "'ms':30000,'why':'client_gone'},"
      + "{'seq':48,'time_ms':1767225600007,'event':'session_end','session':4,"
      + "'addr':'192.168.1.20','port':50002,'user':null,'why':'quit'},"
      + "{'seq':50,'time_ms':1767225600008,'event':'someday','session':4,'addr':'192.168.1.20',"
      + "'port':50002,'more':[1,{'x':null}]}]}");

  @Test
  public void readsTheSessionsAndTheirTransfers() {
    Stats s = Stats.parse(ACTIVITY);
    assertEquals(0, s.idleMs);
    assertEquals(3, s.sessions.size());

    Stats.Session anna = s.sessions.get(0);
    assertEquals(3, anna.id);
    assertEquals("::1", anna.address);
    assertEquals(50001, anna.port);
    assertEquals("FTPS", anna.protocol);
    assertEquals("anna", anna.user);
    assertEquals(61000, anna.connectedMs);
    assertEquals(20, anna.idleMs);
    Stats.Transfer file = anna.transfer;
    assertEquals(Stats.Transfer.FILE, file.kind);
    String name = "/music/'q' \\ a\u0001b\u007f é.mp3".replace('\'', '"');
    assertEquals(name, file.path);
    assertArrayEquals(name.getBytes(StandardCharsets.UTF_8), file.pathBytes());
    assertEquals(4718592, file.bytes);
    assertEquals(10485760, file.size);
    assertEquals(1500, file.ms);

    Stats.Session before = s.sessions.get(1);
    assertEquals("192.168.1.20", before.address);
    assertEquals("FTP", before.protocol);
    assertNull(before.user);
    assertNull(before.userBytes());
    assertNull(before.transfer);

    Stats.Session hex = s.sessions.get(2);
    assertEquals("\ufffdA", hex.user);
    assertArrayEquals(new byte[] {(byte) 0xff, 'A'}, hex.userBytes());
    Stats.Transfer listing = hex.transfer;
    assertEquals(Stats.Transfer.LISTING, listing.kind);
    assertEquals(-1, listing.size);
    assertEquals("/\ufffd", listing.path);
    assertArrayEquals(new byte[] {'/', (byte) 0xff}, listing.pathBytes());
  }

  @Test
  public void readsAnEventOfEachKind() {
    String[] expected = {
        "41 refused_allow session 0 10.0.0.9:40000 user=null kind=null path=null 0 B 0 ms why=null",
        "42 refused_full session 0 127.0.0.1:40001 user=null kind=null path=null 0 B 0 ms why=null",
        "43 login session 3 ::1:50001 user=anna kind=null path=null 0 B 0 ms why=null",
        "44 login_failed session 5 127.0.0.1:50003 user=\ufffd\" kind=null path=null 0 B 0 ms why=null",
        "45 transfer_done session 3 ::1:50001 user=anna kind=file path=/music/ÿ.mp3 5 B 2 ms "
            + "why=null",
        "46 transfer_aborted session 5 127.0.0.1:50003 user=anonymous kind=listing path=/ 0 B 9 ms "
            + "why=null",
        "47 transfer_cut session 3 ::1:50001 user=anna kind=file path=/m\ufffd.mp3 65536 B 30000 ms "
            + "why=client_gone",
        "48 session_end session 4 192.168.1.20:50002 user=null kind=null path=null 0 B 0 ms why=quit",
        "50 someday session 4 192.168.1.20:50002 user=null kind=null path=null 0 B 0 ms why=null",
    };
    List<Stats.Event> recent = Stats.parse(ACTIVITY).recent;
    List<String> read = new ArrayList<>();
    for (Stats.Event e : recent) read.add(summary(e));
    assertEquals(Arrays.asList(expected), read);
    String[] names = {Stats.Event.REFUSED_ALLOW, Stats.Event.REFUSED_FULL, Stats.Event.LOGIN,
        Stats.Event.LOGIN_FAILED, Stats.Event.TRANSFER_DONE, Stats.Event.TRANSFER_ABORTED,
        Stats.Event.TRANSFER_CUT, Stats.Event.SESSION_END};
    for (int i = 0; i < names.length; i++) assertEquals(names[i], recent.get(i).event);
    assertEquals(1767225600000L, recent.get(0).timeMs);
  }

  // 0xFF and the character U+00FF read as different bytes, so no two names collide.
  @Test
  public void namesThatAreNotUtf8KeepTheirExactBytes() {
    List<Stats.Event> recent = Stats.parse(ACTIVITY).recent;
    assertArrayEquals(new byte[] {(byte) 0xff, '"'}, recent.get(3).userBytes());
    assertArrayEquals("/music/ÿ.mp3".getBytes(StandardCharsets.UTF_8), recent.get(4).pathBytes());
    assertArrayEquals(new byte[] {'/', 'm', (byte) 0xff, '.', 'm', 'p', '3'},
        recent.get(6).pathBytes());
    assertArrayEquals("anna".getBytes(StandardCharsets.US_ASCII), recent.get(2).userBytes());
    assertNull(recent.get(0).userBytes());
    assertNull(recent.get(0).pathBytes());
  }

  @Test
  public void theViewsCannotBeChanged() {
    Stats s = Stats.parse(ACTIVITY);
    assertThrows(UnsupportedOperationException.class, () -> s.sessions.clear());
    assertThrows(UnsupportedOperationException.class, () -> s.recent.remove(0));
    byte[] path = s.sessions.get(2).transfer.pathBytes();
    path[1] = 'x';
    assertArrayEquals(new byte[] {'/', (byte) 0xff}, s.sessions.get(2).transfer.pathBytes());
    byte[] user = s.sessions.get(2).userBytes();
    user[0] = 'x';
    assertArrayEquals(new byte[] {(byte) 0xff, 'A'}, s.sessions.get(2).userBytes());
    byte[] eventPath = s.recent.get(6).pathBytes();
    eventPath[0] = 'x';
    assertEquals('/', s.recent.get(6).pathBytes()[0]);
  }

  @Test
  public void activityOffLeavesTheViewsEmpty() {
    Stats s = Stats.parse("{\"running\":true,\"port\":21,\"clients\":2}");
    assertEquals(-1, s.idleMs);
    assertEquals(Collections.emptyList(), s.sessions);
    assertEquals(Collections.emptyList(), s.recent);
    assertThrows(UnsupportedOperationException.class, () -> s.sessions.add(null));
    Stats stopped = Stats.parse(quotes("{'running':false,'idle_ms':-1,'sessions':[],'recent':[]}"));
    assertEquals(-1, stopped.idleMs);
    assertTrue(stopped.sessions.isEmpty());
  }

  /** A statistics text of a wrong shape, and the refusal's text. */
  private static final String[][] WRONG_SHAPES = {
      {"{'running':null}", "statistics.running is not true or false"},
      {"{'idle_ms':'0'}", "statistics.idle_ms is not an integer"},
      {"{'tls_pin_sha256':1}", "statistics.tls_pin_sha256 is not a string"},
      {"{'sessions':{}}", "statistics.sessions is not an array"},
      {"{'sessions':[{},1]}", "statistics.sessions[1] is not an object"},
      {"{'sessions':[{'port':'21'}]}", "statistics.sessions[0].port is not an integer"},
      {"{'sessions':[{'user':'a','user_hex':'61'}]}",
          "statistics.sessions[0].user is given twice, also as user_hex"},
      {"{'sessions':[{'user_hex':'f'}]}", "statistics.sessions[0].user_hex is not hex pairs"},
      {"{'sessions':[{'user_hex':'zz'}]}", "statistics.sessions[0].user_hex is not hex pairs"},
      {"{'sessions':[{'user_hex':null}]}", "statistics.sessions[0].user_hex is not a string"},
      {"{'sessions':[{'transfer':'file'}]}", "statistics.sessions[0].transfer is not an object"},
      {"{'sessions':[{'transfer':{'size':true}}]}",
          "statistics.sessions[0].transfer.size is not an integer"},
      {"{'recent':[{'why':7}]}", "statistics.recent[0].why is not a string"},
      {"{'recent':[{'path_hex':'2g'}]}", "statistics.recent[0].path_hex is not hex pairs"},
  };

  @Test
  public void refusesActivityOfAnotherShape() {
    for (String[] row : WRONG_SHAPES) {
      String json = quotes(row[0]);
      IllegalArgumentException e =
          assertThrows(json, IllegalArgumentException.class, () -> Stats.parse(json));
      assertEquals(json, row[1], e.getMessage());
    }
  }

  /** What a test compares of an event, in one line. */
  private static String summary(Stats.Event e) {
    return e.seq + " " + e.event + " session " + e.session + " " + e.address + ":" + e.port
        + " user=" + e.user + " kind=" + e.kind + " path=" + e.path + " " + e.bytes + " B " + e.ms
        + " ms why=" + e.why;
  }

  /** JSON written with single quotes for legibility, as the library writes it. */
  private static String quotes(String json) {
    return json.replace('\'', '"');
  }
}
