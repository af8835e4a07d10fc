package android.os;

public class Build {
  public Build() {
    throw new RuntimeException("Stub!");
  }

  public static class VERSION {
    // Not a compile-time constant: a device gives its own when the app runs.
    public static final int SDK_INT = stub();

    public VERSION() {
      throw new RuntimeException("Stub!");
    }

    private static int stub() {
      throw new RuntimeException("Stub!");
    }
  }

  public static class VERSION_CODES {
    public static final int O = 26;
    public static final int Q = 29;

    public VERSION_CODES() {
      throw new RuntimeException("Stub!");
    }
  }
}
