package org.vidave;

import java.io.File;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.Objects;
import org.jetbrains.annotations.NotNull;
import org.jetbrains.annotations.Nullable;

/**
 * The vidave FTP server of this process: a small, read-only FTP server that
 * publishes host folders and files as the top-level entries ("roots") of one
 * virtual tree. The library holds one server per process, so every method is
 * static.
 *
 * <p>Every method may be called from any thread at any time, also while the
 * server runs and from several threads at once; configuration changes reach
 * live sessions with their next command. The library never writes to
 * storage and keeps all of its state in memory.
 *
 * <p>A refused call throws {@link VidaveException} with the library's error
 * code, one of the {@code ERR_} constants of this class, and its error text.
 * A {@code null} is accepted only where a parameter is {@link Nullable};
 * elsewhere it throws {@link NullPointerException}. No method returns
 * {@code null}. Texts cross to
 * the library as UTF-8 bytes, so file names outside the Basic Multilingual
 * Plane (emoji, CJK extension characters) reach it unchanged. A text holding
 * a NUL character or an unpaired surrogate cannot name anything in the
 * library and is refused with {@link #ERR_INVALID}. Texts from the
 * library are decoded as UTF-8; bytes that are not UTF-8 (a host file name
 * in another encoding) read as U+FFFD.
 *
 * <p>Loading: the class loads {@code libvidave_jni.so}, which holds the
 * whole library, by name from {@code java.library.path} (on Android, from
 * the app's library folder). When the system property
 * {@value #LIBRARY_DIR_PROPERTY} names a folder, it is loaded from that
 * folder by absolute path instead. An app loads no {@code libvidave.so}
 * beside it: that would be a second server.
 *
 * <p>Lifetime: roots, users, options and allowed networks belong to the
 * process, not to one start. They stay across {@link #stop()} and the next
 * {@link #start}, until the process ends. Android re-creates an Activity or
 * a Service many times in one process, so set up once per process, from
 * {@code Application.onCreate()} or behind a static guard:
 * <pre>{@code
 * private static boolean configured;
 *
 * static synchronized void configureOnce(String folder) {
 *   if (configured) return;
 *   Vidave.addRoot("shared", folder);
 *   Vidave.allowCidr("192.168.1.0/24");
 *   configured = true;
 * }
 * }</pre>
 * A root or a user can also be removed and added again
 * ({@link #removeRoot}, {@link #removeUser}); an allowed network cannot be
 * removed, and adding the same network again takes another of the 64 places
 * of the allow list.
 */
public final class Vidave {
  /** System property naming the folder that holds the native library. */
  public static final @NotNull String LIBRARY_DIR_PROPERTY = "org.vidave.library.dir";

  // The error codes of VidaveException#code(), with the values of the C
  // library's VIDAVE_ERR_* constants.

  /** An argument is malformed or out of range. */
  public static final int ERR_INVALID = -1;
  /** The named host path, root or user does not exist. */
  public static final int ERR_NOT_FOUND = -2;
  /** A root of that name is already published. */
  public static final int ERR_EXISTS = -3;
  /** The server is already running. */
  public static final int ERR_RUNNING = -4;
  /** The system refused to listen on the address, or to start a thread. */
  public static final int ERR_SYSTEM = -5;
  /** A fixed table is full: 256 roots of both kinds, 256 users or 64 networks. */
  public static final int ERR_FULL = -6;
  /** A path was refused by the normalisation rules. */
  public static final int ERR_PATH = -7;
  /** An output buffer was too small for the result. */
  public static final int ERR_SPACE = -8;
  /**
   * The refused call reports failure by a null result and no code:
   * {@link #listLine} and {@link #simulate}.
   */
  public static final int ERR_NO_CODE = 0;

  /** The formats of {@link #listLine}. */
  public enum Format {
    /** The long line of LIST, as {@code ls -l} shows it. */
    LIST(0),
    /** The facts line of MLSD and MLST, with every fact. */
    FACTS(1),
    /** The bare name, as NLST sends it. */
    NAME(2);

    final int code;

    Format(int code) {
      this.code = code;
    }
  }

  static {
    final String name = "vidave_jni";
    final String dir = System.getProperty(LIBRARY_DIR_PROPERTY);
    if (dir == null || dir.isEmpty()) {
      System.loadLibrary(name);
    } else {
      System.load(new File(dir, System.mapLibraryName(name)).getAbsolutePath());
    }
  }

  private Vidave() {}

  // ----- Configuration -----

  /**
   * Sets one option by key and value text. Keys: {@code anonymous}
   * (auto|on|off|1|0), {@code active} (0|1), {@code max_clients},
   * {@code idle_timeout_ms}, {@code login_timeout_ms},
   * {@code data_timeout_ms}, {@code max_login_failures}, {@code clock},
   * {@code pasv_address}, {@code banner}, {@code activity_events} (the
   * recent events kept for {@link Stats#recent}; 0, the default, shows no
   * activity); and, in a library built with TLS, {@code tls}
   * (off|on|required), {@code tls_key} and {@code tls_cert} (PEM text or a
   * file path) and {@code tls_require_reuse} (0|1). A library without TLS
   * takes {@code tls} off only. A refused value changes nothing.
   *
   * @throws VidaveException {@link #ERR_INVALID} for an unknown key or a
   *     refused value
   */
  public static void setOption(@NotNull String key, @NotNull String value) {
    nativeSetOption(text(key, "set_option", "key"), text(value, "set_option", "value"));
  }

  /** Sets a numeric option, as {@link #setOption(String, String)} does. */
  public static void setOption(@NotNull String key, long value) {
    setOption(key, Long.toString(value));
  }

  /**
   * Publishes a host folder or regular file as the top-level entry NAME of
   * the virtual tree. The root stays published, across {@link #stop()},
   * until {@link #removeRoot} or the end of the process; adding it again
   * without removing it is refused with {@link #ERR_EXISTS}.
   *
   * @param name the root's name; null or empty takes the last segment of
   *     the canonical host path
   * @param path the host path of the folder or file
   * @throws VidaveException {@link #ERR_NOT_FOUND} when the path does not
   *     exist, {@link #ERR_EXISTS} when a root of that name is published,
   *     {@link #ERR_FULL} at 256 roots, {@link #ERR_INVALID} for a path that
   *     is neither a folder nor a regular file or an invalid name
   */
  public static void addRoot(@Nullable String name, @NotNull String path) {
    nativeAddRoot(
        name == null ? null : text(name, "add_root", "name"), text(path, "add_root", "path"));
  }

  /** Publishes PATH under the last segment of its canonical host path. */
  public static void addRoot(@NotNull String path) {
    addRoot(null, path);
  }

  /**
   * Publishes the document tree TREE as the top-level entry NAME of the
   * virtual tree, served with the rules and texts of a folder root; it asks
   * the tree for its root id once, on this thread. The root stays published,
   * across {@link #stop()}, until {@link #removeRoot} or the end of the
   * process; the library holds TREE until then. Where two children of a
   * folder share a name, listings show both and the other commands reach the
   * first in listing order.
   *
   * @throws VidaveException {@link #ERR_EXISTS} when a root of that name is
   *     published, {@link #ERR_FULL} at 256 roots, {@link #ERR_INVALID} for
   *     an invalid name, {@link #ERR_NOT_FOUND} when the tree gives no root
   *     id (it threw)
   */
  public static void addTreeRoot(@NotNull String name, @NotNull DocumentTree tree) {
    Objects.requireNonNull(tree, "tree");
    nativeAddTreeRoot(text(name, "add_root", "name"), new TreeRoot(tree));
  }

  /**
   * Unpublishes the root called NAME, of either kind. A session that is
   * sending from it finishes what it sends; a document tree is let go when
   * no call of it runs any more.
   *
   * @throws VidaveException {@link #ERR_NOT_FOUND} when there is no such
   *     root
   */
  public static void removeRoot(@NotNull String name) {
    nativeRemoveRoot(text(name, "remove_root", "name"));
  }

  /**
   * Declares USER with password PASS, or replaces the password of USER.
   * The user stays, across {@link #stop()}, until {@link #removeUser} or the
   * end of the process.
   *
   * @throws VidaveException {@link #ERR_INVALID} for a name or password the
   *     library refuses, {@link #ERR_FULL} at 256 users
   */
  public static void addUser(@NotNull String user, @NotNull String pass) {
    nativeAddUser(text(user, "add_user", "user"), text(pass, "add_user", "pass"));
  }

  /**
   * Removes USER; no copy of its password stays in the library's memory.
   *
   * @throws VidaveException {@link #ERR_NOT_FOUND} when there is no such
   *     user
   */
  public static void removeUser(@NotNull String user) {
    nativeRemoveUser(text(user, "remove_user", "user"));
  }

  /**
   * Allows clients from an address or network ("10.0.0.0/8", "fe80::/10").
   * Loopback clients are always allowed; with an empty list only they are.
   * The list lives for the whole process, across {@link #stop()}, and has
   * no removal: each call takes one of its 64 places, also for a network
   * the list already holds, so allow each network once per process.
   *
   * @throws VidaveException {@link #ERR_INVALID} for a text that is not an
   *     address or network, {@link #ERR_FULL} at 64 networks
   */
  public static void allowCidr(@NotNull String cidr) {
    nativeAllowCidr(text(cidr, "allow_cidr", "cidr"));
  }

  // ----- Server control -----

  /**
   * Starts serving.
   *
   * @param bindAddress the address to listen on; null or empty means
   *     127.0.0.1, and "::" serves IPv6 and IPv4 clients
   * @param port the control port; 0 takes any free port (see {@link #port()})
   * @param passiveLow first port of the passive data port range
   * @param passiveHigh last port of the range; 0,0 lets the system choose
   * @throws VidaveException {@link #ERR_RUNNING} while the server runs,
   *     {@link #ERR_SYSTEM} when the system refuses to listen,
   *     {@link #ERR_INVALID} for a bad address or port
   */
  public static void start(
      @Nullable String bindAddress, int port, int passiveLow, int passiveHigh) {
    nativeStart(
        bindAddress == null ? null : text(bindAddress, "start", "bindAddress"),
        port, passiveLow, passiveHigh);
  }

  /** Starts serving on 127.0.0.1 and PORT, with passive ports the system chooses. */
  public static void start(int port) {
    start(null, port, 0, 0);
  }

  /**
   * Stops the server; returns when every thread of it has ended. It first
   * cancels every running {@link DocumentTree} call ({@link Cancel}); a
   * tree call that ignores its cancel signal holds the stop until it
   * returns. A session notices within 100 ms, but a transfer whose client
   * keeps reading runs to its end first, so this can block for long: never
   * call it on Android's main thread. Stopping a server that is not running
   * does nothing. Roots, users, options and allowed networks stay for the
   * next start.
   */
  public static native void stop();

  /** The bound control port while serving, else 0. */
  public static native int port();

  /**
   * Whether the server is serving: true from the return of a successful
   * {@link #start} until {@link #stop()} has returned, as
   * {@link Stats#running} reports it.
   */
  public static boolean isRunning() {
    return port() != 0;
  }

  /** The number of live sessions. */
  public static native int clientCount();

  // ----- Queries -----

  /** The constant version text, "1.0.0". */
  public static @NotNull String version() {
    return decode(nativeVersion());
  }

  /**
   * Normalises the virtual path ARG relative to the folder CWD: an absolute
   * path of the virtual tree, with no ".", ".." or empty segments, that never
   * climbs above "/".
   *
   * @throws VidaveException {@link #ERR_PATH} for a path the normalisation
   *     rules refuse (control bytes, too long, too deep)
   */
  public static @NotNull String vpath(@NotNull String cwd, @NotNull String arg) {
    return decode(nativeVpath(text(cwd, "vpath", "cwd"), text(arg, "vpath", "arg")));
  }

  /** Normalises ARG relative to the root of the virtual tree. */
  public static @NotNull String vpath(@NotNull String arg) {
    return vpath("/", arg);
  }

  /**
   * The listing line, without its line end, of the entry RELPATH of the root
   * ROOT, as a client would see it in a listing.
   *
   * <p>On a document tree root ({@link #addTreeRoot}) this calls the tree
   * on this thread, once per folder on the way that was not listed
   * recently: never call it on Android's main thread.
   *
   * @param relpath the entry's path inside the root; null or empty means the
   *     root itself
   * @throws VidaveException {@link #ERR_NO_CODE} with the reason for a bad
   *     argument, a path that leaves the root, or no such entry
   */
  public static @NotNull String listLine(
      @NotNull String root, @Nullable String relpath, @NotNull Format format) {
    Objects.requireNonNull(format, "format");
    return decode(nativeListLine(
        text(root, "list_line", "root"),
        relpath == null ? null : text(relpath, "list_line", "relpath"),
        format.code));
  }

  /** Server state and statistics as one line of JSON. */
  public static @NotNull String statsJson() {
    return decode(nativeStatsJson());
  }

  /** Server state and statistics, parsed from {@link #statsJson()}. */
  public static @NotNull Stats stats() {
    return Stats.parse(statsJson());
  }

  /**
   * Runs the LF-separated command lines of SCRIPT through a session with no
   * sockets, with the real roots, users, options and allow list, and
   * returns the transcript: replies, the commands ("PASS ***" for
   * passwords) and a summary of each data transfer.
   *
   * @param clientAddress the simulated client's address; null or empty
   *     means 127.0.0.1
   * @throws VidaveException {@link #ERR_NO_CODE} with the reason when the
   *     address does not parse or memory runs out
   */
  public static @NotNull String simulate(@NotNull String script, @Nullable String clientAddress) {
    return decode(nativeSimulate(
        text(script, "simulate", "script"),
        clientAddress == null ? null : text(clientAddress, "simulate", "clientAddress")));
  }

  /** Runs SCRIPT as a client at 127.0.0.1; see {@link #simulate(String, String)}. */
  public static @NotNull String simulate(@NotNull String script) {
    return simulate(script, null);
  }

  // ----- Strings as bytes -----

  /**
   * S as the NUL-terminated UTF-8 bytes the library takes. Refuses what no
   * byte string can carry unchanged: a NUL would cut the name short, and an
   * unpaired surrogate has no UTF-8 form.
   */
  static byte[] text(String s, String function, String parameter) {
    Objects.requireNonNull(s, parameter);
    if (s.indexOf('\0') >= 0) {
      throw new VidaveException(
          ERR_INVALID, function + ": " + parameter + " holds a NUL character");
    }
    CharsetEncoder encoder = StandardCharsets.UTF_8.newEncoder()
        .onMalformedInput(CodingErrorAction.REPORT)
        .onUnmappableCharacter(CodingErrorAction.REPORT);
    ByteBuffer bytes;
    try {
      bytes = encoder.encode(CharBuffer.wrap(s));
    } catch (CharacterCodingException e) {
      throw new VidaveException(
          ERR_INVALID, function + ": " + parameter + " holds an unpaired surrogate");
    }
    byte[] out = new byte[bytes.remaining() + 1];
    bytes.get(out, 0, bytes.remaining());
    return out;
  }

  private static String decode(byte[] bytes) {
    return new String(bytes, StandardCharsets.UTF_8);
  }

  // Each native method throws VidaveException when the library refuses.
  private static native void nativeSetOption(byte[] key, byte[] value);
  private static native void nativeAddRoot(byte[] name, byte[] path);
  private static native void nativeAddTreeRoot(byte[] name, TreeRoot tree);
  private static native void nativeRemoveRoot(byte[] name);
  private static native void nativeAddUser(byte[] user, byte[] pass);
  private static native void nativeRemoveUser(byte[] user);
  private static native void nativeAllowCidr(byte[] cidr);
  private static native void nativeStart(byte[] bindAddress, int port, int passiveLow, int passiveHigh);
  private static native byte[] nativeVersion();
  private static native byte[] nativeVpath(byte[] cwd, byte[] arg);
  private static native byte[] nativeListLine(byte[] root, byte[] relpath, int format);
  private static native byte[] nativeStatsJson();
  private static native byte[] nativeSimulate(byte[] script, byte[] clientAddress);
}
