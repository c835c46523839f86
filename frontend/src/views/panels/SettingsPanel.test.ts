import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import SettingsPanel from "./SettingsPanel.svelte";
import { button, byText, click, mountPanel, type, unmountAll } from "./testing";
import { bootstrap, deferred, fail, noUpdate, pack, settings, settle } from "../../lib/testing/fake-backend";
import type { InstallState, Settings } from "../../lib/types";

afterEach(unmountAll);

async function opened(overrides: Parameters<typeof mountPanel>[1] = {}) {
  const m = await mountPanel(SettingsPanel, { GetInstallState: () => ({ supported: false }), ...overrides });
  m.store.openPanel("settings");
  flushSync();
  await m.settled();
  return m;
}

const slider = (root: HTMLElement) =>
  root.querySelector<HTMLInputElement>('input[type="range"][aria-label="Maximum memory"]')!;
const radio = (root: HTMLElement, label: string) =>
  Array.from(root.querySelectorAll("label")).find((l) => l.textContent?.trim() === label)!.querySelector("input")!;
const saved = (be: Awaited<ReturnType<typeof opened>>["be"]) =>
  be.calls.filter((c) => c.name === "SaveSettings").map((c) => c.args[0] as Settings);

describe("settings panel", () => {
  it.each([
    [8192, "6144", "of 8 GB installed · 6–10 GB suits this pack", "6 GB"],
    [65536, "32768", "of 64 GB installed · 6–10 GB suits this pack", "32 GB"],
    [4096, "4096", "of 4 GB installed · 6–10 GB suits this pack", "4 GB"],
  ])("on a machine with %i MiB the slider stops at %s", async (system, max, installed, maxLabel) => {
    const { root } = await opened({ GetBootstrap: () => bootstrap({ systemMemoryMB: system }) });
    const s = slider(root);
    expect([s.min, s.max, s.step]).toEqual(["2048", max, "512"]);
    expect(root.textContent).toContain(installed);
    expect(Array.from(root.querySelectorAll(".ends span")).map((e) => e.textContent)).toEqual(["2 GB", maxLabel]);
  });

  it("discards changes when the scrim is clicked, and starts from the stored settings next time", async () => {
    const { be, store, root } = await opened({ GetBootstrap: () => bootstrap({ systemMemoryMB: 32768 }) });
    const s = slider(root);
    s.value = "8192";
    s.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    expect(root.textContent).toContain("8 GB");
    click(root.querySelector('[role="switch"][aria-label="Close on launch"]'));
    click(root.querySelector(".scrim"));

    expect(store.panel).toBe("none");
    expect(root.querySelector('[role="dialog"]')).toBeNull();
    expect(be.count("SaveSettings")).toBe(0);
    expect(store.settings).toEqual(settings);

    store.openPanel("settings");
    flushSync();
    expect(slider(root).value).toBe("6144");
    expect(root.querySelector('[aria-label="Close on launch"]')?.getAttribute("aria-checked")).toBe("false");
  });

  it("reads the installation state on every opening", async () => {
    const { be, store } = await opened();
    expect(be.count("GetInstallState")).toBe(1);
    store.openPanel("settings");
    flushSync();
    store.openPanel("settings");
    flushSync();
    await settle();
    expect(be.count("GetInstallState")).toBe(2);
  });

  it("reports a Java 17 executable as too old, and saving with the bundled choice stores no Java path", async () => {
    const { be, store, root, settled } = await opened({ ProbeJava: (path: string) => (path.includes("17") ? 17 : 21) });
    click(radio(root, "My own Java"));
    const path = root.querySelector<HTMLInputElement>('input[aria-label="Java executable"]')!;
    expect(path.placeholder).toBe("/usr/lib/jvm/java-21-openjdk/bin/java");
    type(path, "/opt/jdk-17/bin/java");
    await new Promise((r) => setTimeout(r, 400));
    await settled();
    expect(be.calls.filter((c) => c.name === "ProbeJava").map((c) => c.args[0])).toEqual(["/opt/jdk-17/bin/java"]);
    expect(root.textContent).toContain("Java 17: version 21 or newer is required");

    type(path, "/opt/jdk-21/bin/java");
    await new Promise((r) => setTimeout(r, 400));
    await settled();
    expect(root.querySelector(".result")?.textContent?.trim()).toBe("Java 21");

    click(radio(root, "Bundled Java 21"));
    expect(root.textContent).toContain("The launcher downloads Mojang's Java 21 runtime into the game directory");
    click(button(root, "Save"));
    await settled();
    expect(saved(be).map((s) => s.javaPath)).toEqual([""]);
    expect(store.panel).toBe("none");
    expect(store.toasts.map((t) => t.text)).toContain("Settings saved.");
  });

  it.each([
    [17, "linux/amd64", 17, "Java 17", "/usr/lib/jvm/java-17-openjdk/bin/java"],
    [17, "windows/amd64", 16, "Java 16: version 17 or newer is required", "C:\\Program Files\\Java\\jdk-17\\bin\\java.exe"],
    [21, "darwin/arm64", 17, "Java 17: version 21 or newer is required", "/Library/Java/JavaVirtualMachines/jdk-21.jdk/Contents/Home/bin/java"],
    [0, "linux/amd64", 21, "Java 21", "/usr/lib/jvm/java-21-openjdk/bin/java"],
  ])("checks the player's Java against the Java %i the pack needs (%s, Java %i)", async (needed, platform, found, result, placeholder) => {
    const { root, settled } = await opened({
      GetBootstrap: () => bootstrap({ platform, settings: { ...settings, javaPath: "/opt/jdk/bin/java" } }),
      LoadPack: () => pack({ java: needed }),
      ProbeJava: () => found,
    });
    await settled();
    expect(root.querySelector(".result")?.textContent?.trim()).toBe(result);
    expect(root.querySelector<HTMLInputElement>('input[aria-label="Java executable"]')!.placeholder).toBe(placeholder);
    const bundled = `Bundled Java ${needed || 21}`;
    click(radio(root, bundled));
    expect(root.textContent).toContain(`The launcher downloads Mojang's Java ${needed || 21} runtime into the game directory`);
  });

  it("shows a failed Java check with its message", async () => {
    const { root, settled } = await opened({
      GetBootstrap: () => bootstrap({ settings: { ...settings, javaPath: "/nowhere/java" } }),
      ProbeJava: fail("Java not found at /nowhere/java"),
    });
    await settled();
    expect(radio(root, "My own Java").checked).toBe(true);
    expect(root.querySelector(".result")?.textContent?.trim()).toBe("Java not found at /nowhere/java");
  });

  it("switches optional mods by their pack path and saves the disabled list", async () => {
    const optional = [
      { path: "mods/distant-horizons.jar", name: "distant-horizons.jar", enabled: true },
      { path: "shaderpacks/ember.zip", name: "ember.zip", enabled: false },
    ];
    const { be, root, settled } = await opened({
      GetBootstrap: () => bootstrap({ settings: { ...settings, disabledFiles: ["shaderpacks/ember.zip"] } }),
      LoadPack: () => pack({ optional }),
    });
    const sw = (name: string) => root.querySelector<HTMLElement>(`[role="switch"][aria-label="${name}"]`)!;
    expect(sw("distant-horizons.jar").getAttribute("aria-checked")).toBe("true");
    expect(sw("ember.zip").getAttribute("aria-checked")).toBe("false");
    click(sw("distant-horizons.jar"));
    click(sw("ember.zip"));
    click(button(root, "Save"));
    await settled();
    expect(saved(be).map((s) => s.disabledFiles)).toEqual([["mods/distant-horizons.jar"]]);
  });

  it("hides the optional mods group when the pack has none", async () => {
    const { root } = await opened();
    expect(root.textContent).not.toContain("Optional mods");
  });

  it("keeps the panel open and says why when saving fails", async () => {
    const { store, root, settled } = await opened({ SaveSettings: fail("Java not found at /x") });
    const save = button(root, "Save")!;
    click(save);
    await settled();
    expect(store.panel).toBe("settings");
    expect(store.toasts.map((t) => `${t.kind}: ${t.text}`)).toContain("error: Java not found at /x");
    expect(save.disabled).toBe(false);
  });

  it("disables Save while saving", async () => {
    const answer = deferred<Settings>();
    const { store, root, settled } = await opened({ SaveSettings: () => answer.promise });
    click(button(root, "Save"));
    expect(button(root, "Save")!.disabled).toBe(true);
    answer.resolve(settings);
    await settled();
    expect(store.panel).toBe("none");
  });

  it("browses for the game directory and offers the way back to the default", async () => {
    const { be, root, settled } = await opened({
      BrowseDirectory: (title: string) => (title === "Choose the game directory" ? "/srv/elsewhere" : ""),
    });
    const dir = root.querySelector<HTMLInputElement>('input[aria-label="Game directory"]')!;
    expect(byText(root, "button", "Reset to the default location")).toBeUndefined();
    click(byText(root, ".group button", "Browse"));
    await settled();
    expect(be.calls.find((c) => c.name === "BrowseDirectory")?.args).toEqual([
      "Choose the game directory",
      "/games/orvessa",
    ]);
    expect(dir.value).toBe("/srv/elsewhere");
    click(byText(root, "button", "Reset to the default location"));
    expect(dir.value).toBe("/games/orvessa");
  });

  it("names the server address in the join switch's description", async () => {
    const { root } = await opened({ LoadPack: () => pack({ serverAddress: "" }) });
    expect(root.textContent).toContain("Connect straight to the server once the game has loaded.");
  });

  it("opens the servers only when asked, with the pack's login server as the placeholder", async () => {
    const { root } = await opened();
    const head = root.querySelector<HTMLButtonElement>("button[aria-expanded]")!;
    expect(head.getAttribute("aria-expanded")).toBe("false");
    expect(root.textContent).not.toContain("Pack manifest URL");
    click(head);
    expect(root.textContent).toContain("Leave the login server empty to use the one named by the pack manifest.");
    const auth = Array.from(root.querySelectorAll("label.field")).find((l) => l.textContent?.includes("Login server"))!;
    expect(auth.querySelector("input")!.placeholder).toBe("https://auth.test");
  });

  describe("launcher group", () => {
    const install = (over: Partial<InstallState> = {}): InstallState => ({
      supported: true,
      installed: false,
      running: false,
      dir: "/home/p/Programs/Orvessa Launcher",
      exe: "/tmp/orvessa-launcher.exe",
      reason: "",
      ...over,
    });

    it("shows the version and runs a requested check, reporting its error", async () => {
      const { be, store, root, settled } = await opened();
      const facts = root.querySelector(".facts")?.textContent?.replace(/\s+/g, " ").trim();
      expect(facts).toBe("Version 1.3.1 · linux/amd64");
      expect(root.textContent).toContain("This is the newest launcher");

      const answer = deferred<typeof noUpdate>();
      be.handlers.CheckLauncherUpdate = () => answer.promise;
      click(button(root, "Check for updates"));
      expect(root.textContent).toContain("Asking the pack server");
      expect(button(root, "Check for updates")!.disabled).toBe(true);
      answer.resolve({ ...noUpdate, error: "pack server unreachable" });
      await settled();
      expect(root.querySelector(".update .err")?.textContent).toBe("pack server unreachable");
      expect(store.toasts.map((t) => `${t.kind}: ${t.text}`)).toContain(
        "error: Could not check for a launcher update: pack server unreachable",
      );
    });

    it("offers an available update and opens the update dialog", async () => {
      const { store, root } = await opened({
        CheckLauncherUpdate: () => ({
          ...noUpdate,
          available: true,
          version: "1.4.0",
          size: 12_345_678,
          canApply: true,
        }),
      });
      store.updatePrompt = false;
      flushSync();
      expect(root.querySelector(".badge")?.textContent).toBe("New");
      expect(root.querySelector(".update .state")?.textContent).toBe("New Version 1.4.0 is available (12 MB)");
      click(button(root, "Update"));
      expect(store.updatePrompt).toBe(true);
    });

    it.each([
      ["windows/amd64", "the Start menu"],
      ["linux/amd64", "the applications menu"],
    ])("on %s names %s as where the installed launcher appears", async (platform, menu) => {
      const { root } = await opened({ GetBootstrap: () => bootstrap({ platform }), GetInstallState: () => install() });
      expect(root.textContent).toContain(`Copies the launcher to /home/p/Programs/Orvessa Launcher and adds it to ${menu}. `);
    });

    it("installs for this user and says the launcher restarts", async () => {
      const { be, root, settled } = await opened({
        GetInstallState: () => install({ installed: true }),
        InstallForUser: () => install({ installed: true }),
      });
      expect(root.textContent).toContain(
        "Copies the launcher to /home/p/Programs/Orvessa Launcher and adds it to the applications menu. " +
          "No administrator rights needed; it updates itself there. An installed copy already exists and is replaced.",
      );
      click(root.querySelector('input[type="checkbox"]'));
      click(button(root, "Install and restart"));
      await settled();
      expect(be.calls.find((c) => c.name === "InstallForUser")?.args).toEqual([true, true]);
      expect(root.textContent).toContain("Installed. The launcher is restarting from its new home.");
    });

    it("does not claim success when the installation fails", async () => {
      const { store, root, settled } = await opened({
        GetInstallState: () => install(),
        InstallForUser: fail("Access is denied."),
      });
      expect(root.textContent).not.toContain("An installed copy already exists");
      click(button(root, "Install and restart"));
      await settled();
      expect(root.textContent).not.toContain("Installed. The launcher is restarting");
      expect(store.toasts.map((t) => t.text)).toContain("Access is denied.");
    });

    it.each([
      [
        install({ running: true, installed: true }),
        "Installed for this user in /home/p/Programs/Orvessa Launcher. Remove it from Windows' Installed apps.",
      ],
      [install({ supported: false }), null],
    ])("shows the installation as the state says", async (state, text) => {
      const { root } = await opened({ GetInstallState: () => state });
      if (text) expect(root.textContent).toContain(text);
      else expect(root.textContent).not.toContain("for this user");
      expect(button(root, "Install and restart")).toBeUndefined();
    });
  });
});
