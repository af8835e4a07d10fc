package android.database;

import android.os.Bundle;
import java.io.Closeable;

public interface Cursor extends Closeable {
  boolean moveToNext();

  String getString(int columnIndex);

  long getLong(int columnIndex);

  boolean isNull(int columnIndex);

  Bundle getExtras();

  void registerContentObserver(ContentObserver observer);

  void unregisterContentObserver(ContentObserver observer);

  @Override
  void close();
}
