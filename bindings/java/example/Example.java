import org.vidave.Stats;
import org.vidave.Vidave;
import org.vidave.VidaveException;

/** Publishes FOLDER as /shared, serves it on 127.0.0.1:2121 (or PORT), shows the statistics, stops. */
public final class Example {
  public static void main(String[] args) throws InterruptedException {
    String folder = args[0];
    int port = args.length > 1 ? Integer.parseInt(args[1]) : 2121;
    try {
      Vidave.addRoot("shared", folder);
      Vidave.setOption("max_clients", 8);
      Vidave.start(port); // on the LAN: Vidave.start("0.0.0.0", 2121, 50000, 50009)
    } catch (VidaveException e) {
      System.err.println("vidave: " + e.getMessage() + " (code " + e.code() + ")");
      System.exit(1);
    }
    System.out.println("vidave " + Vidave.version() + " on ftp://127.0.0.1:" + Vidave.port() + "/shared/");
    System.out.println(Vidave.listLine("shared", null, Vidave.Format.LIST));

    Stats s = Vidave.stats();
    System.out.println(s.clients + " clients, " + s.filesSent + " files, " + (s.bytesSent >> 20) + " MiB sent");

    // stop() blocks until every session has ended: never on Android's main thread.
    Thread stopper = new Thread(Vidave::stop, "vidave-stop");
    stopper.start();
    stopper.join();
    System.out.println("stopped, running=" + Vidave.stats().running);
  }
}
