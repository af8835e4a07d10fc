package org.vidave;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/**
 * Many native calls in a row. The suite runs under -Xcheck:jni and fails on
 * any JNI warning, so a native call that kept or leaked local references
 * would show here.
 */
public class LocalRefsTest {
  private static final int ENTRIES = 3000;
  private static final int STATS_CALLS = 20000;

  private Path dir;

  @Before
  public void makeFolder() throws Exception {
    dir = Fixture.folder("vidave-many");
    for (int i = 0; i < ENTRIES; i++) Files.createFile(dir.resolve(String.format("entry-%05d", i)));
    Vidave.addRoot("many", dir.toString());
  }

  @After
  public void cleanUp() throws Exception {
    Vidave.removeRoot("many");
    Fixture.delete(dir);
  }

  @Test
  public void listLineOverAFolderOfThousandsOfEntries() {
    String[] names = new File(dir.toString()).list();
    assertEquals(ENTRIES, names.length);
    for (String name : names) {
      assertEquals(name, Vidave.listLine("many", name, Vidave.Format.NAME));
      assertTrue(Vidave.listLine("many", name, Vidave.Format.FACTS).endsWith("; " + name));
    }
  }

  @Test
  public void statsJsonManyTimes() {
    for (int i = 0; i < STATS_CALLS; i++) assertTrue(Vidave.statsJson().startsWith("{\"running\":"));
  }

  @Test
  public void refusalsManyTimes() {
    for (int i = 0; i < ENTRIES; i++) {
      String missing = "missing-" + i;
      Fixture.refused(Vidave.ERR_NO_CODE, "No such file or directory.",
          () -> Vidave.listLine("many", missing, Vidave.Format.NAME));
    }
  }
}
