package org.vidave;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;
import static org.vidave.Fixture.refused;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Names outside the Basic Multilingual Plane reach the library and come back
 * byte for byte, and texts that no C string can carry are refused.
 */
public class ByteExactTest {
  // U+1F3B5 MUSICAL NOTE and U+20000, the first CJK extension B ideograph:
  // four UTF-8 bytes each, a surrogate pair each in Java.
  private static final String ROOT = "songs-\uD83C\uDFB5-\uD840\uDC00";
  // U+1F600 GRINNING FACE and U+2000B, a CJK extension B ideograph.
  private static final String FILE = "a-\uD83D\uDE00-\uD840\uDC0B.txt";
  private static final byte[] CONTENT = "content of the file\n".getBytes(StandardCharsets.US_ASCII);

  private Path dir;
  private Path served;
  private boolean published;

  // Only Java's own file functions here: a broken conversion must fail each
  // test's own round trip, not every test before it starts.
  @Before
  public void makeFiles() throws Exception {
    dir = Fixture.folder("vidave-bytes");
    served = Files.createDirectory(dir.resolve("served"));
    Files.write(served.resolve(FILE), CONTENT);
  }

  @After
  public void unpublish() throws Exception {
    Vidave.stop();
    if (published) Vidave.removeRoot(ROOT);
    Fixture.delete(dir);
  }

  /** Publishes the folder of FILE as ROOT. */
  private void publish() {
    Vidave.addRoot(ROOT, served.toString());
    published = true;
  }

  @Test
  public void namesComeBackFromListLine() {
    publish();
    assertEquals(ROOT, Vidave.listLine(ROOT, null, Vidave.Format.NAME));
    assertEquals(FILE, Vidave.listLine(ROOT, FILE, Vidave.Format.NAME));
    assertTrue(Vidave.listLine(ROOT, FILE, Vidave.Format.LIST).endsWith(" " + FILE));
    assertTrue(Vidave.listLine(ROOT, FILE, Vidave.Format.FACTS).endsWith("; " + FILE));
  }

  @Test
  public void aRootNamedAfterItsFolderKeepsTheFolderName() throws Exception {
    Path folder = Files.createDirectory(dir.resolve("folder-\uD83D\uDE00-\uD840\uDC00"));
    String name = folder.getFileName().toString();
    Vidave.addRoot(folder.toString());
    try {
      assertEquals(name, Vidave.listLine(name, null, Vidave.Format.NAME));
      refused(Vidave.ERR_EXISTS, "add_root: " + name + " exists", () -> Vidave.addRoot(folder.toString()));
    } finally {
      Vidave.removeRoot(name);
    }
  }

  @Test
  public void namesComeBackFromVpath() {
    assertEquals("/" + ROOT + "/" + FILE, Vidave.vpath("/" + ROOT, "x/../" + FILE));
  }

  // The library limits a segment to 255 bytes: 63 four-byte characters fit,
  // 64 do not. Surrogates in modified UTF-8 would take six bytes each.
  @Test
  public void vpathCountsTheUtf8BytesOfASegment() {
    StringBuilder segment = new StringBuilder();
    for (int i = 0; i < 63; i++) segment.append("\uD83D\uDE00");
    assertEquals("/" + segment, Vidave.vpath(segment.toString()));
    segment.append("\uD840\uDC00");
    refused(Vidave.ERR_PATH, "path segment longer than 255 bytes", () -> Vidave.vpath(segment.toString()));
  }

  @Test
  public void namesReachTheSimulatedClient() {
    publish();
    String t = Vidave.simulate("USER ftp\nPASS x\nCWD /" + ROOT + "\nPASV\nNLST\nQUIT\n");
    assertTrue(t, t.contains("> CWD /" + ROOT + "\n"));
    assertTrue(t, t.contains("\n" + FILE + "\n"));
  }

  @Test
  public void curlDownloadsTheFileByItsName() throws Exception {
    publish();
    Vidave.start(0);
    String base = "ftp://127.0.0.1:" + Vidave.port() + "/" + percentEncoded(ROOT) + "/";
    assertArrayEquals(CONTENT, curl(base + percentEncoded(FILE)));
    String listed = new String(curl("--list-only", base), StandardCharsets.UTF_8);
    assertEquals(FILE, listed.replaceFirst("\r?\n$", ""));
  }

  @Test
  public void aNulIsRefusedNotTruncated() {
    publish();
    refused(Vidave.ERR_INVALID, "add_root: name holds a NUL character",
        () -> Vidave.addRoot("a\0b", served.toString()));
    refused(Vidave.ERR_NO_CODE, "No such file or directory.", () -> Vidave.listLine("a", null, Vidave.Format.NAME));
    refused(Vidave.ERR_INVALID, "add_root: path holds a NUL character",
        () -> Vidave.addRoot("x", served + "\0/etc"));
    refused(Vidave.ERR_INVALID, "list_line: relpath holds a NUL character",
        () -> Vidave.listLine(ROOT, FILE + "\0.gone", Vidave.Format.NAME));
    refused(Vidave.ERR_INVALID, "vpath: arg holds a NUL character", () -> Vidave.vpath("/a\0b"));
    refused(Vidave.ERR_INVALID, "simulate: script holds a NUL character",
        () -> Vidave.simulate("USER ftp\0PASS x\n"));
  }

  @Test
  public void anUnpairedSurrogateIsRefused() {
    refused(Vidave.ERR_INVALID, "add_root: name holds an unpaired surrogate",
        () -> Vidave.addRoot("a\uD83D", served.toString()));
    refused(Vidave.ERR_INVALID, "remove_root: name holds an unpaired surrogate",
        () -> Vidave.removeRoot("\uDE00"));
  }

  @Test
  public void errorTextsKeepTheirNames() {
    publish();
    refused(Vidave.ERR_EXISTS, "add_root: " + ROOT + " exists", () -> Vidave.addRoot(ROOT, served.toString()));
  }

  /** S as the percent-encoded UTF-8 bytes of a URL path segment. */
  private static String percentEncoded(String s) {
    StringBuilder out = new StringBuilder();
    for (byte b : s.getBytes(StandardCharsets.UTF_8)) out.append(String.format("%%%02X", b & 0xff));
    return out.toString();
  }

  /** What curl writes to its standard output for ARGS; fails unless it exits 0. */
  private static byte[] curl(String... args) throws Exception {
    String[] command = new String[args.length + 3];
    command[0] = "curl";
    command[1] = "--silent";
    command[2] = "--show-error";
    System.arraycopy(args, 0, command, 3, args.length);
    ProcessBuilder pb = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT);
    // curl hangs with the sanitizer runtime that an ASan run preloads into the JVM.
    pb.environment().remove("LD_PRELOAD");
    Process p = pb.start();
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    try (InputStream in = p.getInputStream()) {
      byte[] buf = new byte[8192];
      for (int n; (n = in.read(buf)) > 0; ) out.write(buf, 0, n);
    }
    assertTrue("curl did not end", p.waitFor(Fixture.WAIT_MS, TimeUnit.MILLISECONDS));
    assertEquals("curl exit status", 0, p.exitValue());
    return out.toByteArray();
  }
}
