package android.content;

import android.database.Cursor;
import android.net.Uri;
import android.os.CancellationSignal;
import android.os.ParcelFileDescriptor;
import java.io.FileNotFoundException;

public abstract class ContentResolver {
  ContentResolver() {}

  public final Cursor query(Uri uri, String[] projection, String selection,
      String[] selectionArgs, String sortOrder, CancellationSignal cancellationSignal) {
    throw new RuntimeException("Stub!");
  }

  public final ParcelFileDescriptor openFileDescriptor(Uri uri, String mode,
      CancellationSignal cancellationSignal) throws FileNotFoundException {
    throw new RuntimeException("Stub!");
  }
}
