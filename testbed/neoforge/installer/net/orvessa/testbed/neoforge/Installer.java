package net.orvessa.testbed.neoforge;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

// A stand-in for NeoForge's installer run with "--install-client DIR": it prints output shaped like the
// real one, checks that the libraries its profiles list are already in place (the launcher fetches them
// first), and writes the NeoForge profile. The test world steers it through a control file named in
// install_profile.json ("ovlControl"): fail the next runs with or without a network error, or hang.
public final class Installer {
  public static void main(String[] args) throws Exception {
    if (args.length != 2 || !args[0].equals("--install-client")) {
      System.err.println("usage: --install-client DIR");
      System.exit(2);
    }
    Path dir = Paths.get(args[1]);
    Map<String, Object> profile = Json.object(resource("/install_profile.json"));
    String versionName = (String) profile.get("json");
    byte[] versionBytes = resource(versionName);
    Map<String, Object> version = Json.object(versionBytes);

    String control = (String) profile.get("ovlControl");
    Map<String, String> steer = new LinkedHashMap<>();
    if (control != null) {
      Path c = Paths.get(control);
      Files.writeString(Paths.get(control + ".runs"), "run\n", StandardOpenOption.CREATE, StandardOpenOption.APPEND);
      Files.writeString(Paths.get(control + ".pid"), Long.toString(ProcessHandle.current().pid()));
      if (Files.exists(c))
        for (String line : Files.readAllLines(c)) {
          int eq = line.indexOf('=');
          if (eq > 0) steer.put(line.substring(0, eq), line.substring(eq + 1));
        }
    }

    System.out.println("JVM info: " + System.getProperty("java.vendor") + " - " + System.getProperty("java.version"));
    System.out.println("java.net.preferIPv4Stack=true");
    System.out.println("Current Time: 16.12.2026 21:00:00");
    System.out.println("Target Directory: " + dir);
    System.out.println("Extracting main jar:");
    System.out.println("  Extracting: /maven/net/neoforged/neoforge/" + version.get("id"));
    System.out.println("\tExtracted: " + dir.resolve("libraries"));

    if (steer.getOrDefault("hang", "0").equals("1")) {
      System.out.println("Waiting for the network");
      System.out.flush();
      for (;;) Thread.sleep(60_000);
    }
    int fail = Integer.parseInt(steer.getOrDefault("fail", "0"));
    if (fail > 0) {
      boolean network = steer.getOrDefault("network", "0").equals("1");
      steer.put("fail", Integer.toString(fail - 1));
      StringBuilder sb = new StringBuilder();
      for (Map.Entry<String, String> e : steer.entrySet()) sb.append(e.getKey()).append('=').append(e.getValue()).append('\n');
      Files.writeString(Paths.get(control), sb.toString());
      if (network) {
        System.out.println("Downloading library from https://maven.neoforged.net/releases/net/neoforged/bus/8.0.2/bus-8.0.2.jar");
        System.out.println("java.net.UnknownHostException: maven.neoforged.net");
        System.out.println("\tat java.base/java.net.InetAddress$CachedLookup.get(InetAddress.java:988)");
        System.out.println("Failed to install NeoForge");
      } else {
        for (int i = 1; i <= 40; i++) System.out.println("Processor output line " + i);
        System.out.println("There was an error during installation");
      }
      System.exit(1);
    }

    if (!Files.exists(dir.resolve("launcher_profiles.json"))) {
      System.out.println("There is no minecraft launcher profile in " + dir + ", you need to run the launcher first!");
      System.exit(1);
    }

    System.out.println("Can't Find Class net.minecraftforge.installer.SimpleInstaller, using defaults");
    System.out.println("Considering minecraft client jar");
    System.out.println("Downloading libraries");
    List<String> missing = new ArrayList<>();
    List<Object> libraries = new ArrayList<>();
    libraries.addAll(list(profile.get("libraries")));
    libraries.addAll(list(version.get("libraries")));
    for (Object o : libraries) {
      @SuppressWarnings("unchecked")
      Map<String, Object> lib = (Map<String, Object>) o;
      @SuppressWarnings("unchecked")
      Map<String, Object> downloads = (Map<String, Object>) lib.get("downloads");
      if (downloads == null) continue;
      @SuppressWarnings("unchecked")
      Map<String, Object> artifact = (Map<String, Object>) downloads.get("artifact");
      String path = (String) artifact.get("path");
      String url = (String) artifact.get("url");
      Path file = dir.resolve("libraries").resolve(path);
      if (url == null || url.isEmpty()) {
        // Built by the installer itself, as the real one's processors do.
        Files.createDirectories(file.getParent());
        Files.writeString(file, "built by the installer: " + lib.get("name") + "\n");
        System.out.println("  Built " + lib.get("name"));
        continue;
      }
      String sha1 = (String) artifact.get("sha1");
      long size = ((Number) artifact.get("size")).longValue();
      if (Files.isRegularFile(file) && Files.size(file) == size && sha1Of(file).equalsIgnoreCase(sha1)) {
        System.out.println("File exists: Checksum validated: " + file);
      } else {
        missing.add((String) lib.get("name"));
      }
    }
    if (!missing.isEmpty()) {
      System.out.println("These libraries failed to download. Try again.");
      for (String m : missing) System.out.println(m);
      System.exit(1);
    }
    Path out = dir.resolve("versions").resolve((String) version.get("id"));
    Files.createDirectories(out);
    Files.write(out.resolve(version.get("id") + ".json"), versionBytes);
    System.out.println("Successfully installed client into launcher.");
  }

  static List<Object> list(Object o) {
    @SuppressWarnings("unchecked")
    List<Object> l = (List<Object>) o;
    return l == null ? List.of() : l;
  }

  static byte[] resource(String name) throws IOException {
    try (InputStream in = Installer.class.getResourceAsStream(name.startsWith("/") ? name : "/" + name)) {
      if (in == null) throw new IOException("no " + name + " in the installer");
      return in.readAllBytes();
    }
  }

  static String sha1Of(Path file) throws Exception {
    MessageDigest md = MessageDigest.getInstance("SHA-1");
    byte[] d = md.digest(Files.readAllBytes(file));
    StringBuilder sb = new StringBuilder();
    for (byte b : d) sb.append(String.format("%02x", b));
    return sb.toString();
  }

  // Just enough JSON for the installer's own profiles.
  static final class Json {
    private final String s;
    private int i;

    private Json(String s) { this.s = s; }

    @SuppressWarnings("unchecked")
    static Map<String, Object> object(byte[] data) {
      Json j = new Json(new String(data, StandardCharsets.UTF_8));
      return (Map<String, Object>) j.value();
    }

    private void space() {
      while (i < s.length() && Character.isWhitespace(s.charAt(i))) i++;
    }

    private Object value() {
      space();
      char c = s.charAt(i);
      if (c == '{') {
        Map<String, Object> m = new LinkedHashMap<>();
        i++;
        space();
        if (s.charAt(i) == '}') { i++; return m; }
        for (;;) {
          space();
          String k = string();
          space();
          i++;  // ':'
          m.put(k, value());
          space();
          if (s.charAt(i++) == '}') return m;
        }
      }
      if (c == '[') {
        List<Object> l = new ArrayList<>();
        i++;
        space();
        if (s.charAt(i) == ']') { i++; return l; }
        for (;;) {
          l.add(value());
          space();
          if (s.charAt(i++) == ']') return l;
        }
      }
      if (c == '"') return string();
      if (s.startsWith("true", i)) { i += 4; return Boolean.TRUE; }
      if (s.startsWith("false", i)) { i += 5; return Boolean.FALSE; }
      if (s.startsWith("null", i)) { i += 4; return null; }
      int start = i;
      while (i < s.length() && "+-0123456789.eE".indexOf(s.charAt(i)) >= 0) i++;
      return Double.parseDouble(s.substring(start, i));
    }

    private String string() {
      StringBuilder sb = new StringBuilder();
      i++;  // '"'
      for (;;) {
        char c = s.charAt(i++);
        if (c == '"') return sb.toString();
        if (c == '\\') {
          char e = s.charAt(i++);
          switch (e) {
            case 'n': sb.append('\n'); break;
            case 't': sb.append('\t'); break;
            case 'r': sb.append('\r'); break;
            case 'b': sb.append('\b'); break;
            case 'f': sb.append('\f'); break;
            case 'u': sb.append((char) Integer.parseInt(s.substring(i, i + 4), 16)); i += 4; break;
            default: sb.append(e);
          }
        } else {
          sb.append(c);
        }
      }
    }
  }

  private Installer() {}
}
