package org.vidave;

import java.nio.charset.StandardCharsets;
import java.util.HashSet;
import java.util.Set;

/**
 * A published {@link DocumentTree} as the native library calls it: ids
 * cross as UTF-8 bytes, and each call gets its own {@link Cancel}, which a
 * stop cancels. The native library finds these methods by name.
 */
final class TreeRoot {
  private final DocumentTree tree;
  private final Set<Cancel> running = new HashSet<>();
  private boolean stopping;

  TreeRoot(DocumentTree tree) {
    this.tree = tree;
  }

  /** The root's document id as UTF-8 bytes ended by a NUL. */
  byte[] root() throws Exception {
    final Cancel cancel = begin();
    try {
      return Vidave.text(tree.rootId(cancel), "add_tree_root", "rootId");
    } finally {
      end(cancel);
    }
  }

  DocumentTree.Rows list(byte[] id) throws Exception {
    final Cancel cancel = begin();
    try {
      final DocumentTree.Rows rows = new DocumentTree.Rows();
      tree.children(decode(id), rows, cancel);
      return rows;
    } finally {
      end(cancel);
    }
  }

  int open(byte[] id) throws Exception {
    final Cancel cancel = begin();
    try {
      return tree.open(decode(id), cancel);
    } finally {
      end(cancel);
    }
  }

  /**
   * With ON, cancels every running call and each one that starts until the
   * next call with ON false.
   */
  void cancel(boolean on) {
    final Cancel[] now;
    synchronized (this) {
      stopping = on;
      now = on ? running.toArray(new Cancel[0]) : new Cancel[0];
    }
    for (Cancel c : now) c.cancel();
  }

  private Cancel begin() {
    final Cancel cancel = new Cancel();
    final boolean cancelNow;
    synchronized (this) {
      running.add(cancel);
      cancelNow = stopping;
    }
    if (cancelNow) cancel.cancel();
    return cancel;
  }

  private synchronized void end(Cancel cancel) {
    running.remove(cancel);
  }

  private static String decode(byte[] id) {
    return new String(id, StandardCharsets.UTF_8);
  }
}
