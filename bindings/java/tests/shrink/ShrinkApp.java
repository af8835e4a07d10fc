import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.net.URL;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import org.vidave.Cancel;
import org.vidave.DocumentTree;
import org.vidave.Stats;
import org.vidave.Vidave;

/**
 * The smallest app: publishes FOLDER, serves it, downloads FILE from it with
 * the JDK's own FTP client, finds FILE in a document tree's listing, reads
 * the statistics and stops. Run shrunk and obfuscated, it shows that the
 * binding's consumer rules keep everything the native library binds or calls.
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
      Vidave.addTreeRoot("tree", new OneFileTree(file, served.length));
      String line = Vidave.listLine("tree", file, Vidave.Format.NAME);
      if (!line.equals(file)) throw new AssertionError("the tree lists " + line);
      System.out.println("the tree lists " + line);
    } finally {
      Vidave.stop();
    }
  }

  /** A root folder that holds one document, which it never opens. */
  private static final class OneFileTree implements DocumentTree {
    private final String name;
    private final long size;

    OneFileTree(String name, long size) {
      this.name = name;
      this.size = size;
    }

    @Override
    public String rootId(Cancel cancel) {
      return "root";
    }

    @Override
    public void children(String folderId, Rows rows, Cancel cancel) {
      rows.add("file", name, false, size, Rows.UNKNOWN);
    }

    @Override
    public int open(String documentId, Cancel cancel) {
      return -1;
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
