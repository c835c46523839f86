package net.orvessa.testbed.neoforge;

import java.lang.reflect.Method;

// The NeoForge profile's main class: names itself, then hands over to the game with the same arguments,
// so the game's output shows that the merged profile was started.
public final class Bootstrap {
  public static void main(String[] args) throws Throwable {
    System.out.println("[neoforge-bootstrap] NeoForge " + System.getProperty("ovl.neoforge", "?")
        + " starting net.minecraft.client.main.Main");
    System.out.flush();
    Class<?> game = Class.forName("net.minecraft.client.main.Main");
    Method main = game.getMethod("main", String[].class);
    try {
      main.invoke(null, (Object) args);
    } catch (java.lang.reflect.InvocationTargetException e) {
      throw e.getCause();
    }
  }
}
