// A stand-in for authlib-injector: a Java agent that only says which login server it was given, so
// that the game's output proves the agent was loaded with the right argument.
package ovl.testbed.agent;

import java.lang.instrument.Instrumentation;

public final class Agent {
  private Agent() {}

  public static void premain(String args, Instrumentation inst) {
    System.out.println("[authlib-injector] login server: " + (args == null ? "" : args));
    System.out.flush();
  }
}
