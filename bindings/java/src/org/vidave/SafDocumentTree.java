package org.vidave;

import android.content.ContentResolver;
import android.database.ContentObserver;
import android.database.Cursor;
import android.net.Uri;
import android.os.Bundle;
import android.os.CancellationSignal;
import android.os.ParcelFileDescriptor;
import android.provider.DocumentsContract;
import android.provider.DocumentsContract.Document;
import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.InterruptedIOException;
import java.util.Objects;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.jetbrains.annotations.NotNull;

/**
 * The document tree of a tree URI of the Android Storage Access Framework,
 * as {@code ACTION_OPEN_DOCUMENT_TREE} grants it (Android 5.0, API 21, and
 * later): one {@code query} per folder for exactly the columns a listing
 * shows, and {@code openFileDescriptor} for each download. A provider's
 * cursor that says it is still loading (cloud providers fetch first) is
 * waited for (the provider notes when more has loaded, and the folder is
 * asked again at least every second), at most {@link #LOADING_WAIT_MS} per
 * folder; a folder still loading then is refused, never listed in part. Every call passes a
 * {@code CancellationSignal} that a stop cancels.
 *
 * <p>The app keeps its access across restarts with
 * {@code takePersistableUriPermission}; see the README.
 */
public final class SafDocumentTree implements DocumentTree {
  /** How long a listing waits for a provider that is still loading. */
  public static final long LOADING_WAIT_MS = 30_000;
  // How often a folder still loading is asked again without a change noted.
  private static final long LOADING_POLL_MS = 1_000;

  private static final String[] COLUMNS = {
    Document.COLUMN_DOCUMENT_ID,
    Document.COLUMN_DISPLAY_NAME,
    Document.COLUMN_MIME_TYPE,
    Document.COLUMN_SIZE,
    Document.COLUMN_LAST_MODIFIED,
  };
  private static final int ID = 0, NAME = 1, MIME_TYPE = 2, SIZE = 3, LAST_MODIFIED = 4;

  private final ContentResolver resolver;
  private final Uri treeUri;

  /**
   * @param resolver the app's content resolver
   * @param treeUri a tree URI the app holds a grant for
   */
  public SafDocumentTree(@NotNull ContentResolver resolver, @NotNull Uri treeUri) {
    this.resolver = Objects.requireNonNull(resolver, "resolver");
    this.treeUri = Objects.requireNonNull(treeUri, "treeUri");
  }

  @Override
  public @NotNull String rootId(@NotNull Cancel cancel) {
    return DocumentsContract.getTreeDocumentId(treeUri);
  }

  @Override
  public void children(@NotNull String folderId, @NotNull Rows rows, @NotNull Cancel cancel)
      throws IOException, InterruptedException {
    final Uri uri = DocumentsContract.buildChildDocumentsUriUsingTree(treeUri, folderId);
    try (Cursor cursor = loaded(uri, cancel)) {
      while (cursor.moveToNext()) {
        rows.add(
            cursor.getString(ID),
            cursor.getString(NAME),
            Document.MIME_TYPE_DIR.equals(cursor.getString(MIME_TYPE)),
            cursor.isNull(SIZE) ? Rows.UNKNOWN : cursor.getLong(SIZE),
            cursor.isNull(LAST_MODIFIED) ? Rows.UNKNOWN : cursor.getLong(LAST_MODIFIED));
      }
    }
  }

  @Override
  public int open(@NotNull String documentId, @NotNull Cancel cancel)
      throws FileNotFoundException {
    final Uri uri = DocumentsContract.buildDocumentUriUsingTree(treeUri, documentId);
    final ParcelFileDescriptor pfd = resolver.openFileDescriptor(uri, "r", signal(cancel, null));
    if (pfd == null) throw new FileNotFoundException(uri.toString());
    return pfd.detachFd();
  }

  /** The cursor of URI's children once it has loaded, within the bound. */
  private Cursor loaded(Uri uri, Cancel cancel) throws IOException, InterruptedException {
    final long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(LOADING_WAIT_MS);
    while (true) {
      final Change change = new Change();
      final Cursor cursor = resolver.query(uri, COLUMNS, null, null, null, signal(cancel, change));
      if (cursor == null) throw new FileNotFoundException(uri.toString());
      if (!stillLoading(cursor)) return cursor;
      try {
        waitForChange(cursor, change, deadline - System.nanoTime());
      } finally {
        cursor.close();
      }
      if (cancel.isCancelled()) throw new InterruptedIOException("cancelled: " + uri);
      if (deadline - System.nanoTime() <= 0) throw new IOException("still loading: " + uri);
    }
  }

  /**
   * Waits until the provider notes a change of what CURSOR shows, at most
   * LEFT nanoseconds and one poll's time: a note that came before the
   * observer was registered is lost, and the next query shows it anyway.
   */
  private static void waitForChange(Cursor cursor, Change change, long left)
      throws InterruptedException {
    if (left <= 0) return;
    cursor.registerContentObserver(change);
    try {
      change.seen.await(Math.min(left, TimeUnit.MILLISECONDS.toNanos(LOADING_POLL_MS)),
          TimeUnit.NANOSECONDS);
    } finally {
      cursor.unregisterContentObserver(change);
    }
  }

  private static boolean stillLoading(Cursor cursor) {
    final Bundle extras = cursor.getExtras();
    return extras != null && extras.getBoolean(DocumentsContract.EXTRA_LOADING);
  }

  /** A signal that CANCEL cancels, and that also ends the wait for CHANGE. */
  private static CancellationSignal signal(Cancel cancel, Change change) {
    final CancellationSignal signal = new CancellationSignal();
    cancel.setOnCancel(
        () -> {
          signal.cancel();
          if (change != null) change.seen.countDown();
        });
    return signal;
  }

  /** Notes that the provider has changed what a cursor shows. */
  private static final class Change extends ContentObserver {
    final CountDownLatch seen = new CountDownLatch(1);

    Change() {
      super(null);
    }

    @Override
    public void onChange(boolean selfChange) {
      seen.countDown();
    }
  }
}
