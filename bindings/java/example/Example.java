import java.util.concurrent.atomic.AtomicBoolean;
import org.vidave.Stats;
import org.vidave.Vidave;
import org.vidave.VidaveException;

/**
 * Publishes FOLDER as /shared and serves it on 127.0.0.1:2121 (or PORT) until Enter, the end of
 * the input or Ctrl-C; then stops and shows the statistics.
 */
public final class Example {
  private static final AtomicBoolean stopped = new AtomicBoolean();

  public static void main(String[] args) throws Exception {
    String folder = args[0];
    int port = args.length > 1 ? Integer.parseInt(args[1]) : 2121;
    try {
      Vidave.addRoot("shared", folder);
      Vidave.setOption("max_clients", 8);
      // On the LAN: Vidave.allowCidr("192.168.1.0/24"); Vidave.start("0.0.0.0", 2121, 50000, 50009);
      Vidave.start(port);
    } catch (VidaveException e) {
      System.err.println("vidave: " + e.getMessage() + " (code " + e.code() + ")");
      System.exit(1);
    }
    System.out.println("vidave " + Vidave.version() + " on ftp://127.0.0.1:" + Vidave.port() + "/shared/");
    System.out.println(Vidave.listLine("shared", null, Vidave.Format.LIST));

    // Ctrl-C ends the JVM through its shutdown hooks: the server stops there.
    Runtime.getRuntime().addShutdownHook(new Thread(Example::stopOnce, "vidave-stop-on-exit"));
    System.out.println("serving; Enter or Ctrl-C stops");
    for (int c = System.in.read(); c != -1 && c != '\n'; c = System.in.read()) {}

    // stop() blocks until every session has ended: never on Android's main thread.
    Thread stopper = new Thread(Example::stopOnce, "vidave-stop");
    stopper.start();
    stopper.join();
  }

  /** Stops the server and shows the final statistics, the first time it is called. */
  private static void stopOnce() {
    if (!stopped.compareAndSet(false, true)) return;
    Vidave.stop();
    Stats s = Vidave.stats();
    System.out.println(s.clients + " clients, " + s.filesSent + " files, " + (s.bytesSent >> 20) + " MiB sent");
    System.out.println("stopped, running=" + s.running);
  }
}
