package org.vidave;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * The server state and statistics counters at one moment, parsed from
 * {@link Vidave#statsJson()}. Immutable. The counters count from the loading
 * of the library and only grow; stopping the server keeps them. The fields
 * are read one after another, so a start or stop during the read can show
 * in some of them and not in others.
 *
 * <p>With the option {@code activity_events} above 0 the statistics also show
 * the live sessions ({@link #sessions}), the most recent events
 * ({@link #recent}) and the server's idle time ({@link #idleMs}). Names in
 * them (user names, virtual paths) are bytes, not always UTF-8: each reads as
 * a String decoded from its bytes as UTF-8, with U+FFFD for every byte that
 * is not part of valid UTF-8, so two names can read as the same String; the
 * {@code ...Bytes()} method beside it returns a copy of the exact bytes,
 * which tell every two names apart. (The library sends a name that is not
 * valid UTF-8 as hex pairs under its key with "_hex" appended.)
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

  /**
   * The SHA-256 hash of the certificate's public key as curl's
   * {@code --pinnedpubkey} takes it ("sha256//" and Base64); "" likewise.
   */
  public final @NotNull String tlsPinSha256;
  /**
   * The SHA-1 fingerprint of the certificate (lower-case hex pairs joined by
   * colons), for clients that show only that one; "" likewise.
   */
  public final @NotNull String tlsFingerprintSha1;
  /**
   * Milliseconds since the last network session ended; 0 while one is live;
   * -1 before the first session since the start, while stopped, and while
   * the option {@code activity_events} is 0 (the library then leaves the key
   * out). A host that stops serving after a while without clients compares
   * this with its limit.
   */
  public final long idleMs;
  /**
   * The live sessions of the network server in id order (simulated ones are
   * never shown); empty while the option {@code activity_events} is 0.
   * Unmodifiable.
   */
  public final @NotNull List<Session> sessions;
  /**
   * The most recent events, oldest first, at most {@code activity_events} of
   * them; empty while that option is 0. Unmodifiable. A host that polls keeps
   * the last {@link Event#seq} it has seen and skips events up to it; a gap
   * in the numbers means events it missed.
   */
  public final @NotNull List<Event> recent;

  private Stats(Fields f) {
    running = f.flag("running");
    port = (int) f.number("port", 0);
    clients = (int) f.number("clients", 0);
    accepted = f.number("accepted", 0);
    refusedAllow = f.number("refused_allow", 0);
    refusedFull = f.number("refused_full", 0);
    loginOk = f.number("login_ok", 0);
    loginFailed = f.number("login_failed", 0);
    writeRefused = f.number("write_refused", 0);
    bounceRefused = f.number("bounce_refused", 0);
    dataPeerRefused = f.number("data_peer_refused", 0);
    pathRefused = f.number("path_refused", 0);
    filesSent = f.number("files_sent", 0);
    listingsSent = f.number("listings_sent", 0);
    bytesSent = f.number("bytes_sent", 0);
    aborts = f.number("aborts", 0);
    idleTimeouts = f.number("idle_timeouts", 0);
    tlsFingerprint = f.text("tls_fingerprint");
    tlsCert = f.text("tls_cert");
    tlsHandshakes = f.number("tls_handshakes", 0);
    tlsHandshakeFailures = f.number("tls_handshake_failures", 0);
    tlsPinSha256 = f.text("tls_pin_sha256");
    tlsFingerprintSha1 = f.text("tls_fingerprint_sha1");
    httpPort = (int) f.number("http_port", 0);
    httpClients = (int) f.number("http_clients", 0);
    httpConnections = f.number("http_connections", 0);
    httpRequests = f.number("http_requests", 0);
    httpResponses2xx = f.number("http_responses_2xx", 0);
    httpResponses3xx = f.number("http_responses_3xx", 0);
    httpResponses4xx = f.number("http_responses_4xx", 0);
    httpResponses5xx = f.number("http_responses_5xx", 0);
    httpBytesSent = f.number("http_bytes_sent", 0);
    httpRefusedAllow = f.number("http_refused_allow", 0);
    httpRefusedFull = f.number("http_refused_full", 0);
    httpRefusedHost = f.number("http_refused_host", 0);
    httpPathRefused = f.number("http_path_refused", 0);
    httpBadRequests = f.number("http_bad_requests", 0);
    httpHeaderTimeouts = f.number("http_header_timeouts", 0);
    httpLoginOk = f.number("http_login_ok", 0);
    httpLoginFailed = f.number("http_login_failed", 0);
    idleMs = f.number("idle_ms", UNKNOWN);
    List<Session> s = new ArrayList<>();
    for (Fields item : f.objects("sessions")) s.add(new Session(item));
    sessions = Collections.unmodifiableList(s);
    List<Event> r = new ArrayList<>();
    for (Fields item : f.objects("recent")) r.add(new Event(item));
    recent = Collections.unmodifiableList(r);
  }

  /**
   * Parses the library's statistics JSON, one object. A key that is absent
   * reads as 0, false, "", null or an empty list (-1 for {@link #idleMs} and
   * the sizes; the library answers "{}" when it runs out of memory); keys
   * this class does not know are ignored; a key whose value has another type
   * is refused.
   *
   * @throws IllegalArgumentException if the text is not JSON, or not such an object
   */
  static Stats parse(String json) {
    Object top = Json.parse(json);
    if (!(top instanceof Map)) {
      throw new IllegalArgumentException("the statistics are not an object");
    }
    return new Stats(new Fields((Map<?, ?>) top, "statistics"));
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
        + ", tlsHandshakeFailures=" + tlsHandshakeFailures + ", tlsPinSha256=" + tlsPinSha256
        + ", tlsFingerprintSha1=" + tlsFingerprintSha1 + ", httpPort=" + httpPort
        + ", httpClients=" + httpClients + ", httpRequests=" + httpRequests
        + ", httpBytesSent=" + httpBytesSent + ", idleMs=" + idleMs
        + ", sessions=" + sessions + ", recent=" + recent + "}";
  }

  /** The transfer under way on a session's data connection. Immutable. */
  public static final class Transfer {
    /** The {@link #kind} of a file download (RETR). */
    public static final @NotNull String FILE = "file";
    /** The {@link #kind} of a listing (LIST, NLST, MLSD). */
    public static final @NotNull String LISTING = "listing";

    /** {@link #FILE} or {@link #LISTING}; a later library may add kinds. */
    public final @NotNull String kind;
    /** The virtual path, decoded as {@link Stats} says; see {@link #pathBytes()}. */
    public final @NotNull String path;
    /** The bytes sent so far. */
    public final long bytes;
    /** The size of the file in bytes; -1 for a listing. */
    public final long size;
    /** Milliseconds since the transfer began. */
    public final long ms;

    private final byte[] pathBytes;

    private Transfer(Fields f) {
      kind = f.text("kind");
      pathBytes = f.nameOrEmpty("path");
      path = decode(pathBytes);
      bytes = f.number("bytes", 0);
      size = f.number("size", UNKNOWN);
      ms = f.number("ms", 0);
    }

    /** A copy of the exact bytes of {@link #path}. */
    public @NotNull byte[] pathBytes() {
      return pathBytes.clone();
    }

    @Override
    public @NotNull String toString() {
      return "Transfer{kind=" + kind + ", path=" + path + ", bytes=" + bytes + ", size=" + size
          + ", ms=" + ms + "}";
    }
  }

  /** A live session of the network server. Immutable. */
  public static final class Session {
    /** The session's number, also in {@link Event#session}. */
    public final long id;
    /** The client's address ("192.168.1.20", "fe80::1"). */
    public final @NotNull String address;
    /** The client's port. */
    public final int port;
    /**
     * "FTP", or "FTPS" once the control connection is protected; "HTTP" or
     * "HTTPS" for a connection to the HTTP port.
     */
    public final @NotNull String protocol;
    /**
     * The user logged in, "anonymous" for an anonymous login; null before a
     * login. Decoded as {@link Stats} says; see {@link #userBytes()}.
     */
    public final @Nullable String user;
    /** Milliseconds since the client connected. */
    public final long connectedMs;
    /** Milliseconds since the client's last command. */
    public final long idleMs;
    /** The transfer under way, or null between transfers. */
    public final @Nullable Transfer transfer;

    private final @Nullable byte[] userBytes;

    private Session(Fields f) {
      id = f.number("id", 0);
      address = f.text("addr");
      port = (int) f.number("port", 0);
      protocol = f.text("proto");
      userBytes = f.name("user");
      user = decode(userBytes);
      connectedMs = f.number("connected_ms", 0);
      idleMs = f.number("idle_ms", 0);
      Fields t = f.object("transfer");
      transfer = t == null ? null : new Transfer(t);
    }

    /** A copy of the exact bytes of {@link #user}, or null when it is null. */
    public @Nullable byte[] userBytes() {
      return copy(userBytes);
    }

    @Override
    public @NotNull String toString() {
      return "Session{id=" + id + ", address=" + address + ", port=" + port + ", protocol="
          + protocol + ", user=" + user + ", connectedMs=" + connectedMs + ", idleMs=" + idleMs
          + ", transfer=" + transfer + "}";
    }
  }

  /**
   * One event of the ring of recent events. Immutable. Which fields an event
   * has depends on its name: a refusal has only the address; a login or a
   * failed login the user name (the one tried, never a password); the end
   * of a transfer the user, the kind, the path, the bytes and the
   * milliseconds, and a cut transfer the reason; the end of a session the
   * user and the reason. The others are null, or 0 for numbers.
   */
  public static final class Event {
    /** A client turned away because its address is not allowed. */
    public static final @NotNull String REFUSED_ALLOW = "refused_allow";
    /** A client turned away because {@code max_clients} sessions were live. */
    public static final @NotNull String REFUSED_FULL = "refused_full";
    /** A user logged in. */
    public static final @NotNull String LOGIN = "login";
    /** A PASS command failed. */
    public static final @NotNull String LOGIN_FAILED = "login_failed";
    /** A transfer sent everything. */
    public static final @NotNull String TRANSFER_DONE = "transfer_done";
    /** A transfer ended by the client's ABOR. */
    public static final @NotNull String TRANSFER_ABORTED = "transfer_aborted";
    /** A transfer cut short; {@link #why} says by what. */
    public static final @NotNull String TRANSFER_CUT = "transfer_cut";
    /** A session ended; {@link #why} says why. */
    public static final @NotNull String SESSION_END = "session_end";

    /** The event's number: 1 for the first since the library loaded, one more for each. */
    public final long seq;
    /** When it happened, in milliseconds since 1970 (UTC). */
    public final long timeMs;
    /** What happened: one of the constants of this class; a later library may add names. */
    public final @NotNull String event;
    /** The {@link Session#id} of the session; 0 for a refusal. */
    public final long session;
    /** The client's address. */
    public final @NotNull String address;
    /** The client's port. */
    public final int port;
    /** The user name, decoded as {@link Stats} says; see {@link #userBytes()}. */
    public final @Nullable String user;
    /** The transfer's {@link Transfer#kind}. */
    public final @Nullable String kind;
    /** The transfer's virtual path, decoded likewise; see {@link #pathBytes()}. */
    public final @Nullable String path;
    /** The bytes the transfer sent. */
    public final long bytes;
    /** How many milliseconds the transfer took. */
    public final long ms;
    /**
     * Why a transfer was cut ("data_timeout", "stop", "client_gone") or a
     * session ended ("quit", "idle", "login_limit", "login_failures",
     * "client_closed", "broken", "stop").
     */
    public final @Nullable String why;

    private final @Nullable byte[] userBytes;
    private final @Nullable byte[] pathBytes;

    private Event(Fields f) {
      seq = f.number("seq", 0);
      timeMs = f.number("time_ms", 0);
      event = f.text("event");
      session = f.number("session", 0);
      address = f.text("addr");
      port = (int) f.number("port", 0);
      userBytes = f.name("user");
      user = decode(userBytes);
      kind = f.optionalText("kind");
      pathBytes = f.name("path");
      path = decode(pathBytes);
      bytes = f.number("bytes", 0);
      ms = f.number("ms", 0);
      why = f.optionalText("why");
    }

    /** A copy of the exact bytes of {@link #user}, or null when it is null. */
    public @Nullable byte[] userBytes() {
      return copy(userBytes);
    }

    /** A copy of the exact bytes of {@link #path}, or null when it is null. */
    public @Nullable byte[] pathBytes() {
      return copy(pathBytes);
    }

    @Override
    public @NotNull String toString() {
      return "Event{seq=" + seq + ", timeMs=" + timeMs + ", event=" + event + ", session="
          + session + ", address=" + address + ", port=" + port + ", user=" + user + ", kind="
          + kind + ", path=" + path + ", bytes=" + bytes + ", ms=" + ms + ", why=" + why + "}";
    }
  }

  /**
   * The members of one object of the statistics, read by the rule of
   * {@link #parse}; a refusal names the member by its place.
   */
  private static final class Fields {
    private final Map<?, ?> members;
    private final String where;

    Fields(Map<?, ?> members, String where) {
      this.members = members;
      this.where = where;
    }

    boolean flag(String key) {
      Boolean b = present(key, Boolean.class, "true or false");
      return b != null && b;
    }

    long number(String key, long absent) {
      Long n = present(key, Long.class, "an integer");
      return n == null ? absent : n;
    }

    String text(String key) {
      String t = present(key, String.class, "a string");
      return t == null ? "" : t;
    }

    @Nullable String optionalText(String key) {
      return nullable(key, String.class, "a string");
    }

    /**
     * The bytes of a name: the UTF-8 bytes of the member KEY, or those its
     * hex pairs in KEY_hex give; null when neither is there or KEY is null.
     */
    @Nullable byte[] name(String key) {
      String hexKey = key + HEX_SUFFIX;
      String hex = present(hexKey, String.class, "a string");
      if (hex == null) {
        String t = optionalText(key);
        return t == null ? null : t.getBytes(StandardCharsets.UTF_8);
      }
      if (members.containsKey(key)) throw refusal(key, "given twice, also as " + hexKey);
      return bytesOfHex(hexKey, hex);
    }

    byte[] nameOrEmpty(String key) {
      byte[] b = name(key);
      return b == null ? new byte[0] : b;
    }

    /** The objects of the array KEY; empty when it is absent. */
    List<Fields> objects(String key) {
      List<?> items = present(key, List.class, "an array");
      List<Fields> out = new ArrayList<>();
      if (items == null) return out;
      for (int i = 0; i < items.size(); i++) {
        Object item = items.get(i);
        String place = key + "[" + i + "]";
        if (!(item instanceof Map)) throw refusal(place, "not an object");
        out.add(new Fields((Map<?, ?>) item, where + "." + place));
      }
      return out;
    }

    /** The object KEY; null when it is absent or null. */
    @Nullable Fields object(String key) {
      Map<?, ?> m = nullable(key, Map.class, "an object");
      return m == null ? null : new Fields(m, where + "." + key);
    }

    /** The value of KEY, which must be of TYPE; null when it is absent. */
    private <T> @Nullable T present(String key, Class<T> type, String typeName) {
      if (!members.containsKey(key)) return null;
      Object v = members.get(key);
      if (!type.isInstance(v)) throw refusal(key, "not " + typeName);
      return type.cast(v);
    }

    /** The value of KEY, which must be of TYPE or null; null also when it is absent. */
    private <T> @Nullable T nullable(String key, Class<T> type, String typeName) {
      return members.get(key) == null ? null : present(key, type, typeName);
    }

    private byte[] bytesOfHex(String key, String hex) {
      byte[] out = new byte[hex.length() / 2];
      for (int i = 0; i < out.length; i++) {
        int high = Json.hexDigit(hex.charAt(2 * i));
        int low = Json.hexDigit(hex.charAt(2 * i + 1));
        if (high < 0 || low < 0) throw refusal(key, "not hex pairs");
        out[i] = (byte) (high << BITS_PER_HEX_DIGIT | low);
      }
      if (hex.length() % 2 != 0) throw refusal(key, "not hex pairs");
      return out;
    }

    private IllegalArgumentException refusal(String key, String reason) {
      return new IllegalArgumentException(where + "." + key + " is " + reason);
    }
  }

  /** The value a size or a time reads as when the library does not give it. */
  private static final long UNKNOWN = -1;
  /** What the library appends to the key of a name whose bytes are not UTF-8. */
  private static final String HEX_SUFFIX = "_hex";
  private static final int BITS_PER_HEX_DIGIT = 4;

  /** BYTES as UTF-8, each byte that is not part of valid UTF-8 read as U+FFFD. */
  private static @Nullable String decode(@Nullable byte[] bytes) {
    return bytes == null ? null : new String(bytes, StandardCharsets.UTF_8);
  }

  private static @Nullable byte[] copy(@Nullable byte[] bytes) {
    return bytes == null ? null : bytes.clone();
  }
}
