import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.net.URL;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import org.vidave.Stats;
import org.vidave.Vidave;

/**
 * The smallest app: publishes FOLDER, serves it, downloads FILE from it with
 * the JDK's own FTP client, reads the statistics and stops. Run shrunk and
 * obfuscated, it shows that the binding's consumer rules keep everything the
 * native glue binds.
 */
public final class ShrinkApp {
  public static void main(String[] args) throws Exception {
    String folder = args[0];
    String file = args[1];
    Vidave.addRoot("app", folder);
    Vidave.start(0);
    try {
      byte[] served = download("ftp://127.0.0.1:" + Vidave.port() + "/app/" + file);
      if (!Arrays.equals(served, Files.readAllBytes(Paths.get(folder, file)))) {
        throw new AssertionError("the downloaded bytes differ from " + file);
      }
      // The statistics parser, shrunk and renamed with the rest, still reads them.
      Stats stats = Vidave.stats();
      if (!stats.running || stats.filesSent < 1 || stats.bytesSent < served.length) {
        throw new AssertionError("the statistics do not show the download: " + stats);
      }
      System.out.println("served " + served.length + " bytes of " + file);
    } finally {
      Vidave.stop();
    }
  }

  private static byte[] download(String url) throws Exception {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    try (InputStream in = new URL(url).openStream()) {
      byte[] buf = new byte[8192];
      for (int n; (n = in.read(buf)) > 0; ) out.write(buf, 0, n);
    }
    return out.toByteArray();
  }
}
