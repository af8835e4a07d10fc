package org.vidave;

import org.jetbrains.annotations.Nullable;

/**
 * The cancel signal of one {@link DocumentTree} call. The library cancels it
 * when the server stops ({@link Vidave#stop()}), so that a call waiting for
 * its storage (a cloud provider, a slow device) returns soon: a call that
 * sees it cancelled may throw. A call that keeps running holds the stop
 * until it returns. {@link SafDocumentTree} passes it on as an
 * {@code android.os.CancellationSignal}.
 */
public final class Cancel {
  private boolean cancelled;
  private @Nullable Runnable onCancel;

  Cancel() {}

  /** Whether the call is asked to end. */
  public synchronized boolean isCancelled() {
    return cancelled;
  }

  /**
   * Sets the action that runs once, on the stopping thread, when the call is
   * cancelled; it replaces an earlier one, and null removes it. When the call
   * is cancelled already, ACTION runs at once on this thread.
   */
  public void setOnCancel(@Nullable Runnable action) {
    synchronized (this) {
      if (!cancelled) {
        onCancel = action;
        return;
      }
    }
    if (action != null) action.run();
  }

  /** Cancels the call and runs its action, once. */
  void cancel() {
    Runnable action;
    synchronized (this) {
      if (cancelled) return;
      cancelled = true;
      action = onCancel;
      onCancel = null;
    }
    if (action != null) action.run();
  }
}
