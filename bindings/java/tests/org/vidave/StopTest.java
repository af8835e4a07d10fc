package org.vidave;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import java.util.ArrayList;
import java.util.List;
import org.junit.After;
import org.junit.Test;

/** stop() from another thread ends the server while clients are connected. */
public class StopTest {
  private static final int CLIENTS = 3;

  @After
  public void stop() {
    Vidave.stop();
  }

  @Test
  public void stopFromASecondThreadClosesLiveSessions() throws Exception {
    Vidave.start(0);
    List<Fixture.Control> clients = new ArrayList<>();
    try {
      for (int i = 0; i < CLIENTS; i++) {
        Fixture.Control c = new Fixture.Control(Vidave.port());
        clients.add(c);
        assertTrue(c.line().startsWith("220 "));
      }
      Fixture.await(CLIENTS + " clients", () -> Vidave.clientCount() == CLIENTS);

      Thread stopper = new Thread(Vidave::stop, "vidave-stop");
      stopper.start();
      stopper.join(Fixture.WAIT_MS);
      assertFalse("stop() did not return", stopper.isAlive());

      for (Fixture.Control c : clients) assertEquals("421 Server shutting down.", c.line());
      assertEquals(0, Vidave.port());
      assertEquals(0, Vidave.clientCount());
      assertFalse(Vidave.stats().running);
    } finally {
      for (Fixture.Control c : clients) c.close();
    }
  }
}
