// A stand-in for the game's client: prints lines shaped like the game's, checks the arguments a
// launcher must pass, records what it received for tests, and ends as its test arguments say.
//
// Test arguments (the real game has none of these):
//   --fakeExit N | run      exit with N (default 0), or run until killed
//   --fakeBigLine BYTES     write one line of BYTES characters to standard output
//   --fakeSpam LINES        write LINES long lines to each of standard output and standard error at once
//   --fakeNoFinalNewline    end the output without a final line feed
// Other unknown arguments are accepted, as the real game's many are. Tests that start the game
// through a launcher put more test arguments, one per line, in "fakegame-args.txt" of the game
// directory; they win over the command line's.
package net.minecraft.client.main;

import java.io.File;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.time.LocalTime;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

public final class Main {
  /** Exit code of a start whose arguments are wrong: not one the test world picks. */
  static final int BAD_ARGUMENTS = 86;

  static final String RECEIVED = "fakegame-received.json";
  static final String EXTRA_ARGS = "fakegame-args.txt";

  public static void main(String[] args) throws Exception {
    Map<String, String> opts = parse(args);
    String gameDir = opts.getOrDefault("gameDir", "");
    File extra = new File(gameDir, EXTRA_ARGS);
    if (!gameDir.isEmpty() && extra.isFile()) {
      opts.putAll(parse(Files.readAllLines(extra.toPath(), StandardCharsets.UTF_8).toArray(new String[0])));
    }
    if (!gameDir.isEmpty()) writeReceived(new File(gameDir, RECEIVED), args);

    log(System.out, "main", "INFO", "Setting user: " + opts.getOrDefault("username", ""));
    List<String> problems = check(opts);
    if (!problems.isEmpty()) {
      for (String p : problems) log(System.err, "main", "ERROR", p);
      System.out.flush();
      System.exit(BAD_ARGUMENTS);
    }
    log(System.out, "Render thread", "INFO", "Backend library: LWJGL version 3.3.3 (fake)");
    log(System.out, "Render thread", "WARN", "Missing sound for event: minecraft:fake.sound");
    log(System.err, "Render thread", "ERROR", "Failed to load a resource (this is a test)");
    new IllegalStateException("fake failure for the launcher's tests").printStackTrace(System.err);
    System.err.flush();

    if (opts.containsKey("fakeBigLine")) bigLine(Long.parseLong(opts.get("fakeBigLine")));
    if (opts.containsKey("fakeSpam")) spam(Integer.parseInt(opts.get("fakeSpam")));

    String exit = opts.getOrDefault("fakeExit", "0");
    if (exit.equals("run")) {
      log(System.out, "Render thread", "INFO", "Running until killed");
      System.out.flush();
      while (true) Thread.sleep(60_000);
    }
    String last = "[" + now() + "] [Render thread/INFO]: Stopping!";
    if (opts.containsKey("fakeNoFinalNewline")) {
      System.out.print(last);
    } else {
      System.out.println(last);
    }
    System.out.flush();
    System.exit(Integer.parseInt(exit));
  }

  // "--key value" pairs; a "--key" followed by another "--key" (or nothing) is a flag.
  static Map<String, String> parse(String[] args) {
    Map<String, String> opts = new LinkedHashMap<>();
    for (int i = 0; i < args.length; i++) {
      if (!args[i].startsWith("--")) continue;
      String key = args[i].substring(2);
      if (i + 1 < args.length && !args[i + 1].startsWith("--")) {
        opts.put(key, args[++i]);
      } else {
        opts.put(key, "");
      }
    }
    return opts;
  }

  static List<String> check(Map<String, String> opts) {
    List<String> problems = new ArrayList<>();
    for (String key : new String[] {"username", "uuid", "accessToken", "gameDir"}) {
      if (opts.getOrDefault(key, "").isEmpty()) problems.add("Missing argument --" + key);
    }
    boolean clientJar = false;
    for (String entry : classPath()) {
      String e = entry.replace('\\', '/');
      if (e.contains("/versions/") && e.endsWith(".jar") && new File(entry).isFile()) clientJar = true;
    }
    if (!clientJar) problems.add("No client jar under versions/ in the class path");
    return problems;
  }

  static List<String> classPath() {
    List<String> out = new ArrayList<>();
    for (String e : System.getProperty("java.class.path", "").split(File.pathSeparator)) {
      if (!e.isEmpty()) out.add(e);
    }
    return out;
  }

  static void writeReceived(File f, String[] args) throws IOException {
    Map<String, String> props = new TreeMap<>();
    for (String name : System.getProperties().stringPropertyNames()) {
      if (name.startsWith("java.") || name.startsWith("sun.") || name.startsWith("jdk.")
          || name.startsWith("os.") || name.startsWith("file.") || name.startsWith("line.")
          || name.startsWith("path.") || name.startsWith("user.") || name.startsWith("native.")
          || name.startsWith("stdout.") || name.startsWith("stderr.")) {
        continue;
      }
      props.put(name, System.getProperty(name));
    }
    for (String name : new String[] {"java.library.path", "java.home", "java.version", "user.dir",
                                     "java.net.preferIPv6Addresses", "java.net.preferIPv4Stack"}) {
      String v = System.getProperty(name);
      if (v != null) props.put(name, v);
    }
    StringBuilder b = new StringBuilder();
    b.append("{\n  \"mainClass\": ").append(quote(Main.class.getName())).append(",\n  \"args\": ");
    list(b, List.of(args));
    b.append(",\n  \"classPath\": ");
    list(b, classPath());
    b.append(",\n  \"maxMemory\": ").append(Runtime.getRuntime().maxMemory());
    b.append(",\n  \"pid\": ").append(ProcessHandle.current().pid());
    b.append(",\n  \"processGroup\": ").append(processGroup());
    b.append(",\n  \"properties\": {");
    String sep = "\n    ";
    for (Map.Entry<String, String> e : props.entrySet()) {
      b.append(sep).append(quote(e.getKey())).append(": ").append(quote(e.getValue()));
      sep = ",\n    ";
    }
    b.append("\n  }\n}\n");
    Files.writeString(f.toPath(), b.toString(), StandardCharsets.UTF_8);
  }

  // From /proc where there is one: the fifth field of stat, after the parenthesised name; else -1.
  static long processGroup() {
    try {
      String stat = Files.readString(new File("/proc/self/stat").toPath());
      String[] rest = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
      return Long.parseLong(rest[2]);
    } catch (IOException | RuntimeException e) {
      return -1;
    }
  }

  static void list(StringBuilder b, List<String> items) {
    b.append('[');
    for (int i = 0; i < items.size(); i++) {
      if (i > 0) b.append(", ");
      b.append(quote(items.get(i)));
    }
    b.append(']');
  }

  static String quote(String s) {
    StringBuilder b = new StringBuilder("\"");
    for (char c : s.toCharArray()) {
      switch (c) {
        case '"': b.append("\\\""); break;
        case '\\': b.append("\\\\"); break;
        case '\n': b.append("\\n"); break;
        case '\r': b.append("\\r"); break;
        case '\t': b.append("\\t"); break;
        default:
          if (c < 0x20) {
            b.append(String.format("\\u%04x", (int) c));
          } else {
            b.append(c);
          }
      }
    }
    return b.append('"').toString();
  }

  static String now() {
    return LocalTime.now().format(DateTimeFormatter.ofPattern("HH:mm:ss"));
  }

  static void log(PrintStream out, String thread, String level, String text) {
    out.println("[" + now() + "] [" + thread + "/" + level + "]: " + text);
  }

  // One line of n characters, a repeating alphabet, so that a test sees where it was cut.
  static void bigLine(long n) throws IOException {
    System.out.flush();
    OutputStream o = System.out;
    byte[] chunk = new byte[64 * 1024];
    for (int i = 0; i < chunk.length; i++) chunk[i] = (byte) ('a' + i % 26);
    long left = n;
    while (left > 0) {
      int k = (int) Math.min(left, chunk.length);
      o.write(chunk, 0, k);
      left -= k;
    }
    o.write('\n');
    o.flush();
    log(System.out, "Render thread", "INFO", "After the big line");
  }

  // Long lines on both streams at the same time, each saying which stream and which line it is.
  static void spam(int lines) throws Exception {
    System.out.flush();
    System.err.flush();
    Thread err = new Thread(() -> spamTo(System.err, "err", lines));
    err.start();
    spamTo(System.out, "out", lines);
    err.join();
  }

  static void spamTo(PrintStream s, String name, int lines) {
    String filler = "0123456789".repeat(10_000);
    for (int i = 0; i < lines; i++) {
      s.print(name + " " + i + " ");
      s.print(filler);
      s.println(" end " + name + " " + i);
    }
    s.flush();
  }
}
