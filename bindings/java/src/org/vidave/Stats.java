package org.vidave;

import java.util.HashMap;
import java.util.Map;
import org.jetbrains.annotations.NotNull;

/**
 * The server state and statistics counters at one moment, parsed from
 * {@link Vidave#statsJson()}. Immutable. The counters count from the loading
 * of the library and only grow; stopping the server keeps them. The fields
 * are read one after another, so a start or stop during the read can show
 * in some of them and not in others.
 */
public final class Stats {
  /** Whether the server is serving. */
  public final boolean running;
  /** The bound control port while serving, else 0. */
  public final int port;
  /** The number of live sessions. */
  public final int clients;
  /** Control connections accepted, each with its session thread started. */
  public final long accepted;
  /** Clients turned away because their address is not allowed. */
  public final long refusedAllow;
  /** Clients turned away because {@code max_clients} sessions were live. */
  public final long refusedFull;
  /** PASS commands that logged a user in. */
  public final long loginOk;
  /** PASS commands that failed. */
  public final long loginFailed;
  /** Commands refused because they would change storage. */
  public final long writeRefused;
  /** PORT or EPRT requests refused because they named an address other than the client's. */
  public final long bounceRefused;
  /** Passive data connections closed because they came from an address other than the client's. */
  public final long dataPeerRefused;
  /** Client paths refused by normalisation or because they led outside their root. */
  public final long pathRefused;
  /** RETR commands that sent their file to the end. */
  public final long filesSent;
  /** LIST, NLST and MLSD listings sent completely. */
  public final long listingsSent;
  /** File bytes written by RETR, also by one that was aborted or failed. */
  public final long bytesSent;
  /** Transfers ended by the client's ABOR. */
  public final long aborts;
  /**
   * Sessions closed because {@code idle_timeout_ms} passed without a command,
   * or {@code login_timeout_ms} passed without a login.
   */
  public final long idleTimeouts;
  /**
   * The SHA-256 fingerprint of the TLS certificate served (lower-case hex
   * pairs joined by colons, as FTP clients show it); "" while the option
   * {@code tls} is off or before the first start with it on.
   */
  public final @NotNull String tlsFingerprint;
  /** The PEM text of that certificate, "" likewise; public data a host may store. */
  public final @NotNull String tlsCert;
  /** TLS handshakes completed, on control and data connections. */
  public final long tlsHandshakes;
  /** TLS handshakes that failed or were cut off. */
  public final long tlsHandshakeFailures;
  // The HTTP keys: absent, and so 0, while the option http_port is 0.
  /** The bound HTTP port while serving with {@code http_port} set, else 0. */
  public final int httpPort;
  /** The number of live HTTP connections. */
  public final int httpClients;
  /** HTTP connections accepted, each with its thread started. */
  public final long httpConnections;
  /** HTTP requests read. */
  public final long httpRequests;
  /** HTTP responses with a 2xx status. */
  public final long httpResponses2xx;
  /** HTTP responses with a 3xx status. */
  public final long httpResponses3xx;
  /** HTTP responses with a 4xx status. */
  public final long httpResponses4xx;
  /** HTTP responses with a 5xx status. */
  public final long httpResponses5xx;
  /** File bytes sent over HTTP. */
  public final long httpBytesSent;
  /** HTTP clients closed because their address is not allowed. */
  public final long httpRefusedAllow;
  /** HTTP clients turned away with 503 past {@code http_max_clients}. */
  public final long httpRefusedFull;
  /** HTTP requests refused because their Host names no name of this server. */
  public final long httpRefusedHost;
  /** HTTP paths refused by the path rules or because they led outside their root. */
  public final long httpPathRefused;
  /** Malformed HTTP requests, answered 400 (or 431) and closed. */
  public final long httpBadRequests;
  /** HTTP connections closed because a request head did not arrive in time. */
  public final long httpHeaderTimeouts;
  /** Basic credentials accepted, once per connection and credentials. */
  public final long httpLoginOk;
  /** Basic credentials refused. */
  public final long httpLoginFailed;

  private Stats(Map<String, String> f) {
    running = flag(f, "running");
    port = (int) number(f, "port");
    clients = (int) number(f, "clients");
    accepted = number(f, "accepted");
    refusedAllow = number(f, "refused_allow");
    refusedFull = number(f, "refused_full");
    loginOk = number(f, "login_ok");
    loginFailed = number(f, "login_failed");
    writeRefused = number(f, "write_refused");
    bounceRefused = number(f, "bounce_refused");
    dataPeerRefused = number(f, "data_peer_refused");
    pathRefused = number(f, "path_refused");
    filesSent = number(f, "files_sent");
    listingsSent = number(f, "listings_sent");
    bytesSent = number(f, "bytes_sent");
    aborts = number(f, "aborts");
    idleTimeouts = number(f, "idle_timeouts");
    tlsFingerprint = text(f, "tls_fingerprint");
    tlsCert = text(f, "tls_cert");
    tlsHandshakes = number(f, "tls_handshakes");
    tlsHandshakeFailures = number(f, "tls_handshake_failures");
    httpPort = (int) number(f, "http_port");
    httpClients = (int) number(f, "http_clients");
    httpConnections = number(f, "http_connections");
    httpRequests = number(f, "http_requests");
    httpResponses2xx = number(f, "http_responses_2xx");
    httpResponses3xx = number(f, "http_responses_3xx");
    httpResponses4xx = number(f, "http_responses_4xx");
    httpResponses5xx = number(f, "http_responses_5xx");
    httpBytesSent = number(f, "http_bytes_sent");
    httpRefusedAllow = number(f, "http_refused_allow");
    httpRefusedFull = number(f, "http_refused_full");
    httpRefusedHost = number(f, "http_refused_host");
    httpPathRefused = number(f, "http_path_refused");
    httpBadRequests = number(f, "http_bad_requests");
    httpHeaderTimeouts = number(f, "http_header_timeouts");
    httpLoginOk = number(f, "http_login_ok");
    httpLoginFailed = number(f, "http_login_failed");
  }

  /**
   * Parses the library's statistics JSON: one flat object whose values are
   * {@code true}, {@code false}, decimal integers or strings. A key that is absent
   * reads as 0 or false (the library answers "{}" when it runs out of
   * memory); keys this class does not know are ignored.
   *
   * @throws IllegalArgumentException if the text is not such an object
   */
  static Stats parse(String json) {
    return new Stats(fields(json));
  }

  /** The keys and raw value texts of a flat JSON object without blanks. */
  private static Map<String, String> fields(String json) {
    Map<String, String> out = new HashMap<>();
    int i = expect(json, 0, '{');
    if (json.equals("{}")) return out;
    while (true) {
      i = expect(json, i, '"');
      int close = json.indexOf('"', i);
      if (close < 0) throw malformed(json);
      String key = json.substring(i, close);
      i = expect(json, close + 1, ':');
      int end = i < json.length() && json.charAt(i) == '"' ? stringEnd(json, i) : i;
      while (end < json.length() && json.charAt(end) != ',' && json.charAt(end) != '}') end++;
      out.put(key, json.substring(i, end));
      i = end + 1;
      if (end == json.length()) throw malformed(json);
      if (json.charAt(end) == '}') {
        if (i != json.length()) throw malformed(json);
        return out;
      }
    }
  }

  /** The index after the string that opens with the quote at index I. */
  private static int stringEnd(String json, int i) {
    for (int j = i + 1; j < json.length(); j++) {
      if (json.charAt(j) == '\\') j++;
      else if (json.charAt(j) == '"') return j + 1;
    }
    throw malformed(json);
  }

  /** The index after the character C, which must stand at index I. */
  private static int expect(String json, int i, char c) {
    if (i >= json.length() || json.charAt(i) != c) throw malformed(json);
    return i + 1;
  }

  private static IllegalArgumentException malformed(String json) {
    return new IllegalArgumentException("not a statistics object: " + json);
  }

  private static boolean flag(Map<String, String> f, String key) {
    String v = f.get(key);
    if (v == null || v.equals("false")) return false;
    if (v.equals("true")) return true;
    throw new IllegalArgumentException(key + " is not a boolean: " + v);
  }

  /** A string value without its quotes, its escapes resolved; "" when absent. */
  private static String text(Map<String, String> f, String key) {
    String v = f.get(key);
    if (v == null) return "";
    if (v.length() < 2 || v.charAt(0) != '"') {
      throw new IllegalArgumentException(key + " is not a string: " + v);
    }
    StringBuilder out = new StringBuilder();
    for (int i = 1; i < v.length() - 1; i++) {
      char c = v.charAt(i);
      if (c == '\\') {
        c = v.charAt(++i);
        out.append(c == 'n' ? '\n' : c == 'r' ? '\r' : c);
      } else {
        out.append(c);
      }
    }
    return out.toString();
  }

  private static long number(Map<String, String> f, String key) {
    String v = f.get(key);
    return v == null ? 0 : Long.parseLong(v);
  }

  @Override
  public @NotNull String toString() {
    return "Stats{running=" + running + ", port=" + port + ", clients=" + clients
        + ", accepted=" + accepted + ", refusedAllow=" + refusedAllow
        + ", refusedFull=" + refusedFull + ", loginOk=" + loginOk
        + ", loginFailed=" + loginFailed + ", writeRefused=" + writeRefused
        + ", bounceRefused=" + bounceRefused + ", dataPeerRefused=" + dataPeerRefused
        + ", pathRefused=" + pathRefused + ", filesSent=" + filesSent
        + ", listingsSent=" + listingsSent + ", bytesSent=" + bytesSent
        + ", aborts=" + aborts + ", idleTimeouts=" + idleTimeouts
        + ", tlsFingerprint=" + tlsFingerprint + ", tlsHandshakes=" + tlsHandshakes
        + ", tlsHandshakeFailures=" + tlsHandshakeFailures + ", httpPort=" + httpPort
        + ", httpClients=" + httpClients + ", httpRequests=" + httpRequests
        + ", httpBytesSent=" + httpBytesSent + "}";
  }
}
