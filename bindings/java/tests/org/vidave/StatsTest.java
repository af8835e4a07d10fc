package org.vidave;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import java.nio.file.Files;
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
        + "\"tls_handshakes\":7,\"tls_handshake_failures\":2}");
    assertEquals("ab:01", s.tlsFingerprint);
    assertEquals("-----BEGIN CERTIFICATE-----\nMII,}x\n", s.tlsCert);
    assertEquals(7, s.tlsHandshakes);
    assertEquals(2, s.tlsHandshakeFailures);
    assertEquals("", Stats.parse("{}").tlsCert);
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
}
