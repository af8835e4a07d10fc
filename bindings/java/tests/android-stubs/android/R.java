package android;

public final class R {
  public R() {
    throw new RuntimeException("Stub!");
  }

  public static final class drawable {
    // A stand-in value: the example only names the resource.
    public static final int stat_sys_upload = 0x01080089;

    public drawable() {
      throw new RuntimeException("Stub!");
    }
  }
}
