package org.vidave;

import java.io.FileNotFoundException;
import java.io.InterruptedIOException;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

/**
 * A document tree over a desktop folder that behaves as the Storage Access
 * Framework does: documents are named by opaque ids handed out in listings,
 * nothing is found by name, and every call is counted. It can throw, give
 * pipes for documents, and hang in a listing until it is let go or, when it
 * honours cancellation, cancelled. With remembering on, it answers a folder
 * it has listed once from the rows it kept, as a store that lists from an
 * index of its own does, so that its calls cost little beside the library's.
 */
final class DeskTree implements DocumentTree {
  final AtomicInteger roots = new AtomicInteger();
  final AtomicInteger lists = new AtomicInteger();
  final AtomicInteger opens = new AtomicInteger();
  // Time spent in this tree's calls, as its own share of a command's time.
  final AtomicLong callNanos = new AtomicLong();
  volatile boolean pipes;
  volatile boolean throwing;
  volatile boolean honoursCancel;
  volatile boolean remembering;
  // A listing of the folder hangAt waits at the gate.
  volatile Path hangAt;
  final CountDownLatch reached = new CountDownLatch(1);
  final CountDownLatch letGo = new CountDownLatch(1);

  private final Path top;
  private final Map<String, Path> byId = new ConcurrentHashMap<>();
  private final Map<Path, String> ids = new ConcurrentHashMap<>();
  private final AtomicInteger nextId = new AtomicInteger();
  private final Map<String, List<Row>> remembered = new ConcurrentHashMap<>();

  /** One child as a listing reports it. */
  private static final class Row {
    final String id;
    final String name;
    final boolean folder;
    final long size;
    final long lastModified;

    Row(String id, String name, boolean folder, long size, long lastModified) {
      this.id = id;
      this.name = name;
      this.folder = folder;
      this.size = size;
      this.lastModified = lastModified;
    }
  }

  DeskTree(Path top) {
    this.top = top;
  }

  @Override
  public String rootId(Cancel cancel) throws Exception {
    roots.incrementAndGet();
    if (throwing) throw new IllegalStateException("the provider failed");
    return idOf(top);
  }

  @Override
  public void children(String folderId, Rows rows, Cancel cancel) throws Exception {
    final long start = System.nanoTime();
    try {
      addChildren(folderId, rows, cancel);
    } finally {
      callNanos.addAndGet(System.nanoTime() - start);
    }
  }

  private void addChildren(String folderId, Rows rows, Cancel cancel) throws Exception {
    lists.incrementAndGet();
    if (throwing) throw new IllegalStateException("the provider failed");
    final Path folder = pathOf(folderId);
    if (folder.equals(hangAt)) hang(cancel);
    List<Row> kept = remembering ? remembered.get(folderId) : null;
    if (kept == null) {
      kept = read(folder);
      if (remembering) remembered.put(folderId, kept);
    }
    for (Row r : kept) rows.add(r.id, r.name, r.folder, r.size, r.lastModified);
  }

  private List<Row> read(Path folder) throws Exception {
    final List<Row> out = new ArrayList<>();
    try (DirectoryStream<Path> all = Files.newDirectoryStream(folder)) {
      for (Path p : all) {
        final BasicFileAttributes a = Files.readAttributes(p, BasicFileAttributes.class);
        out.add(new Row(idOf(p), p.getFileName().toString(), a.isDirectory(),
            a.isDirectory() ? Rows.UNKNOWN : a.size(), a.lastModifiedTime().toMillis()));
      }
    }
    return out;
  }

  @Override
  public int open(String documentId, Cancel cancel) throws Exception {
    opens.incrementAndGet();
    if (throwing) throw new IllegalStateException("the provider failed");
    final Path p = pathOf(documentId);
    return pipes ? TestFds.pipe(Files.readAllBytes(p)) : TestFds.open(p.toString());
  }

  private void hang(Cancel cancel) throws InterruptedException, InterruptedIOException {
    if (honoursCancel) cancel.setOnCancel(letGo::countDown);
    reached.countDown();
    letGo.await(Fixture.WAIT_MS, TimeUnit.MILLISECONDS);
    if (cancel.isCancelled() && honoursCancel) throw new InterruptedIOException("cancelled");
  }

  private String idOf(Path p) {
    return ids.computeIfAbsent(p, q -> {
      final String id = "doc:" + Integer.toHexString(0x5a17 * nextId.incrementAndGet());
      byId.put(id, q);
      return id;
    });
  }

  private Path pathOf(String id) throws FileNotFoundException {
    final Path p = byId.get(id);
    if (p == null) throw new FileNotFoundException(id);
    return p;
  }
}
