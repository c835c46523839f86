import { afterEach, describe, expect, it, vi } from "vitest";
import { previewTransport } from "./preview";
import { PageStore } from "../store.svelte";
import type { Account, Progress } from "../types";

const settings = {
  gameDir: "/g",
  memoryMB: 4096,
  javaPath: "",
  closeOnLaunch: false,
  manifestURL: "https://pack.orvessa.example/pack/manifest.json",
  authURL: "",
  autoConnect: true,
  disabledFiles: null,
};

afterEach(() => {
  vi.useRealTimers();
});

describe("preview back end", () => {
  const preview = (query = "") => previewTransport(new URLSearchParams(`latency=0&${query}`));

  it.each([
    ["GetBootstrap", []],
    ["ConsoleBacklog", []],
    ["LoadPack", []],
    ["News", []],
    ["CheckLauncherUpdate", []],
    ["RestoreSession", []],
    ["ListAccounts", []],
    ["Login", ["someone@example.org", "pw"]],
    ["SwitchAccount", ["9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e"]],
    ["RemoveAccount", ["9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e"]],
    ["Logout", []],
    ["SkinHead", ["3f2a9c1e6b7d4e0f8a1b2c3d4e5f6a7b"]],
    ["ServerStatus", []],
    ["Cancel", []],
    ["StopGame", []],
    ["ClearConsole", []],
    ["OpenLogs", []],
    ["OpenGameDir", []],
    ["SaveSettings", [settings]],
    ["ProbeJava", ["/usr/bin/java"]],
    ["BrowseDirectory", ["Game folder", "/g"]],
    ["BrowseJava", [""]],
    ["GetInstallState", []],
    ["InstallForUser", [true, true]],
    ["UpdateLauncher", []],
  ])("answers %s", async (name, args) => {
    await expect(preview("update").call(name, args)).resolves.not.toBeUndefined();
  });

  it.each([
    ["fail=Play", "Play", "Play failed (preview)"],
    ["", "Nonexistent", "unknown operation Nonexistent"],
    ["", "Login", "Wrong username or password."],
  ])("with %j, %s fails with %j", async (query, name, message) => {
    await expect(preview(query).call(name, ["aldric@example.org", "wrong"])).rejects.toThrow(message);
  });

  it.each([
    ["", true, 2],
    ["expired", false, 2],
    ["signedOut", false, 0],
  ])("with %j the session is signed in: %s, saved accounts: %d", async (query, loggedIn, count) => {
    const t = preview(query);
    expect(((await t.call("RestoreSession", [])) as Account).loggedIn).toBe(loggedIn);
    expect(await t.call("ListAccounts", [])).toHaveLength(count);
  });

  it("offers the characters of a login name starting with multi and signs in as the chosen one", async () => {
    const t = preview("signedOut");
    const offer = (await t.call("Login", ["multi@example.test", "pw"])) as Account;
    expect(offer.loggedIn).toBe(false);
    expect(offer.characters.map((c) => c.name)).toEqual(["MultiOne", "MultiTwo"]);
    expect(await t.call("ListAccounts", [])).toHaveLength(0);
    await expect(t.call("ChooseCharacter", ["nobody"])).rejects.toThrow("That character is not on this account.");
    const a = (await t.call("ChooseCharacter", [offer.characters[1].uuid])) as Account;
    expect(a).toMatchObject({ loggedIn: true, name: "MultiTwo", username: "multi@example.test", characters: [] });
    expect(await t.call("ListAccounts", [])).toEqual([
      { uuid: offer.characters[1].uuid, name: "MultiTwo", username: "multi@example.test", active: true, needsSignIn: false },
    ]);
    await expect(t.call("ChooseCharacter", [offer.characters[0].uuid])).rejects.toThrow(
      "Sign in again to choose a character.",
    );
  });

  it("simulates a preparation that ends in a running game", async () => {
    vi.useFakeTimers();
    const t = preview();
    const overall: number[] = [];
    const phases: string[] = [];
    const sources = new Set<string>();
    t.on("progress", (p) => overall.push((p as Progress).overall));
    t.on("state", (s) => phases.push((s as { phase: string }).phase));
    t.on("console", (lines) => (lines as Array<{ source: string }>).forEach((l) => sources.add(l.source)));
    await t.call("Play", []);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(phases).toEqual(["preparing", "running"]);
    expect(overall.length).toBeGreaterThan(8);
    expect(overall).toEqual([...overall].sort((a, b) => a - b));
    expect(overall.at(-1)).toBeCloseTo(1);
    expect(sources).toEqual(new Set(["launcher", "game"]));
    await t.call("StopGame", []);
    expect(phases.at(-1)).toBe("idle");
  });

  it("simulates the download rate, and with ?stall a server that falls silent", async () => {
    vi.useFakeTimers();
    for (const query of ["", "stall"]) {
      const t = preview(query);
      const seen: Progress[] = [];
      t.on("progress", (p) => seen.push(p as Progress));
      await t.call("Play", []);
      await vi.advanceTimersByTimeAsync(20_000);
      expect(seen.filter((p) => (p.rate ?? 0) > 0).length).toBeGreaterThan(8);
      expect(seen.filter((p) => p.fraction === 1).every((p) => p.rate === 0)).toBe(true);
      const stalled = seen.filter((p) => p.stalled);
      expect(stalled.map((p) => p.stage)).toEqual(query ? ["assets"] : []);
      expect(seen.at(-1)!.stalled).toBe(false);
      await t.call("StopGame", []);
    }
  });

  it("carries a whole page start-up", async () => {
    const store = new PageStore(preview("updated=1.2.0&update"), { pollMs: 0 });
    await store.init();
    expect(store.fatal).toBe("");
    expect(store.account.loggedIn).toBe(true);
    expect(store.pack?.packVersion).not.toBe("");
    expect(store.updateVisible).toBe(true);
    store.dispose();
  });
});
