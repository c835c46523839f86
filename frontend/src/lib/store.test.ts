import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FIRST_STEP_LABEL, PageStore } from "./store.svelte";
import type { LogLine, PackInfo, Settings } from "./types";
import {
  account,
  bootstrap,
  deferred,
  fail,
  fakeBackend,
  pack,
  saved,
  settings,
  settle,
  type Handler,
} from "./testing/fake-backend";

const stores: PageStore[] = [];

function setup(overrides: Record<string, Handler> = {}) {
  const be = fakeBackend(overrides);
  const store = new PageStore(be.transport, { pollMs: 0 });
  stores.push(store);
  return { be, store };
}

async function started(overrides: Record<string, Handler> = {}) {
  const s = setup(overrides);
  await s.store.init();
  await settle();
  expect(s.store.fatal).toBe("");
  return s;
}

const line = (text: string, source = "game", time = 1000): LogLine => ({ source, text, time });
const texts = (store: PageStore) => store.console.map((l) => l.text);
const toastTexts = (store: PageStore) => store.toasts.map((t) => `${t.kind}: ${t.text}`);

afterEach(() => {
  stores.splice(0).forEach((s) => s.dispose());
  vi.useRealTimers();
});

describe("start-up", () => {
  it("subscribes first, then runs the steps in order and ends the splash", async () => {
    const { be, store } = setup();
    expect(store.booting).toBe(true);
    await store.init();

    expect(be.log.slice(0, 5).sort()).toEqual(
      ["on:account", "on:console", "on:launcher-update", "on:progress", "on:state"],
    );
    const steps = ["GetBootstrap", "ConsoleBacklog", "LoadPack", "News", "CheckLauncherUpdate", "RestoreSession", "ServerStatus"];
    expect(be.log.slice(5).filter((n) => steps.includes(n))).toEqual(steps);
    expect(store.booting).toBe(false);
    expect(store.accountChecked).toBe(true);
    expect(store.settings).toEqual(settings);
    expect(store.account.name).toBe("Aldric");
    expect(store.newsState).toBe("ready");
    expect(store.server?.online).toBe(true);
  });

  it("takes the game state from the bootstrap", async () => {
    const { store } = await started({
      GetBootstrap: () => bootstrap({ state: { phase: "running", message: "", exitCode: 0 } }),
    });
    expect(store.game.phase).toBe("running");
    expect(store.accountsLocked).toBe(true);
  });

  it("announces a finished launcher update", async () => {
    const { store } = await started({ GetBootstrap: () => bootstrap({ updatedFrom: "1.2.0" }) });
    expect(toastTexts(store)).toContain("ok: The launcher was updated from 1.2.0 to 1.3.1.");
  });

  it.each([
    ["GetBootstrap", () => ["settings", "pack"]],
    ["ConsoleBacklog", () => ["pack"]],
    ["LoadPack", () => ["pack", "RestoreSession", "News", "ServerStatus"]],
    ["RestoreSession", () => ["account", "accountChecked"]],
  ])("stops at a failing %s and records the error", async (failing, untaken) => {
    const { be, store } = setup({ [failing]: fail(`${failing} broke`) });
    await store.init();
    await settle();
    expect(store.fatal).toBe(`${failing} broke`);
    expect(store.booting).toBe(false);
    const taken = {
      settings: store.settings !== null,
      pack: store.pack !== null,
      account: store.account.loggedIn,
      accountChecked: store.accountChecked,
    } as Record<string, boolean>;
    for (const what of untaken()) {
      if (what in taken) expect(taken[what], what).toBe(false);
      else expect(be.count(what), what).toBe(0);
    }
  });

  it("sends what needs no manifest at once and the rest once LoadPack has answered", async () => {
    const boot = deferred<ReturnType<typeof bootstrap>>();
    const loaded = deferred<PackInfo>();
    const { be, store } = setup({ GetBootstrap: () => boot.promise, LoadPack: () => loaded.promise });
    const done = store.init();
    await settle();
    expect(["GetBootstrap", "ConsoleBacklog", "LoadPack"].map((n) => be.count(n))).toEqual([1, 1, 1]);
    const followers = ["News", "CheckLauncherUpdate", "RestoreSession", "ServerStatus"];
    expect(followers.map((n) => be.count(n))).toEqual([0, 0, 0, 0]);
    // The manifest is in: its followers go out while the bootstrap is still on its way, and nothing is taken
    // out of order.
    loaded.resolve(pack());
    await settle();
    expect(followers.map((n) => be.count(n))).toEqual([1, 1, 1, 1]);
    expect(store.booting).toBe(true);
    expect(store.pack).toBeNull();
    expect(store.account.loggedIn).toBe(false);
    boot.resolve(bootstrap());
    await done;
    expect(store.fatal).toBe("");
    expect(store.pack).toEqual(pack());
    expect(store.account.name).toBe("Aldric");
  });

  it("reports the first failing step even when a later one failed sooner", async () => {
    const boot = deferred<ReturnType<typeof bootstrap>>();
    const { store } = setup({ GetBootstrap: () => boot.promise, LoadPack: fail("LoadPack broke") });
    const done = store.init();
    await settle();
    boot.reject(new Error("GetBootstrap broke"));
    await done;
    expect(store.fatal).toBe("GetBootstrap broke");
  });

  it.each(["News", "CheckLauncherUpdate", "ServerStatus"])("survives a failing %s", async (failing) => {
    const { store } = setup({ [failing]: fail("nope") });
    await store.init();
    await settle();
    expect(store.fatal).toBe("");
    expect(store.accountChecked).toBe(true);
    expect(store.toasts).toEqual([]);
  });

  it("polls the server status until disposed", async () => {
    vi.useFakeTimers();
    const be = fakeBackend();
    const store = new PageStore(be.transport, { pollMs: 30_000 });
    stores.push(store);
    await store.init();
    expect(be.count("ServerStatus")).toBe(1);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(be.count("ServerStatus")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(be.count("ServerStatus")).toBe(2);
    be.handlers.ServerStatus = fail("timeout");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(store.server).toBeNull();
    store.dispose();
    await vi.advanceTimersByTimeAsync(90_000);
    expect(be.count("ServerStatus")).toBe(3);
  });
});

describe("console", () => {
  const one = line("one", "launcher", 1);
  const two = line("two", "game", 2);
  const three = line("three", "game", 3);

  it("shows a line once when it came in the backlog and by event afterwards", async () => {
    const { be, store } = await started({ ConsoleBacklog: () => [one, two] });
    be.emit("console", [two, three]);
    expect(texts(store)).toEqual(["one", "two", "three"]);
  });

  it("shows a line once when its event overtook the backlog", async () => {
    const backlog = deferred<LogLine[]>();
    const { be, store } = setup({ ConsoleBacklog: () => backlog.promise });
    const done = store.init();
    await settle();
    be.emit("console", [two, three]);
    expect(texts(store)).toEqual(["two", "three"]);
    backlog.resolve([one, two]);
    await done;
    expect(texts(store)).toEqual(["one", "two", "three"]);
  });

  it("treats an absent backlog as empty", async () => {
    const { store } = await started({ ConsoleBacklog: () => null });
    expect(store.console).toEqual([]);
  });

  it.each([
    [[4001]],
    [[3999, 2]],
    [[4000, 1]],
    [[2500, 2500]],
  ])("keeps the newest 4000 lines after batches %j", (batches) => {
    const { store } = setup();
    let n = 0;
    for (const size of batches) {
      store.appendLines(Array.from({ length: size }, () => line(`line ${n}`, "game", n++)));
    }
    expect(store.console).toHaveLength(4000);
    expect(store.console[0].text).toBe(`line ${n - 4000}`);
    expect(store.console[3999].text).toBe(`line ${n - 1}`);
  });

  it("counts unseen error lines only while the console is closed", async () => {
    const { be, store } = await started();
    be.emit("console", [line("bad", "error", 10), line("fine", "game", 11), line("worse", "error", 12)]);
    expect(store.unread).toBe(2);

    store.openPanel("console");
    expect(store.panel).toBe("console");
    expect(store.unread).toBe(0);
    be.emit("console", [line("while open", "error", 13)]);
    expect(store.unread).toBe(0);

    store.openPanel("console");
    expect(store.panel).toBe("none");
    be.emit("console", [line("after", "error", 14)]);
    expect(store.unread).toBe(1);

    store.openPanel("settings");
    be.emit("console", [line("behind settings", "error", 15)]);
    expect(store.unread).toBe(2);
  });

  it("empties the page's lines after clearing", async () => {
    const { be, store } = await started({ ConsoleBacklog: () => [one], ClearConsole: () => null });
    await store.clearConsole();
    expect(be.count("ClearConsole")).toBe(1);
    expect(store.console).toEqual([]);
  });
});

describe("events", () => {
  const progress = { stage: "assets", label: "Downloading", fraction: 0.5, overall: 0.4, doneBytes: 1, totalBytes: 2, doneFiles: 1, totalFiles: 2 };

  it.each([
    ["preparing", "", true, []],
    ["running", "", false, []],
    ["idle", "", false, []],
    ["error", "The game crashed.", false, ["error: The game crashed."]],
    ["error", "", false, []],
  ])("state %s %j: progress kept %s, toasts %j", async (phase, message, keepsProgress, toasts) => {
    const { be, store } = await started();
    be.emit("progress", progress);
    expect(store.progress).toEqual(progress);
    be.emit("state", { phase, message, exitCode: 0 });
    expect(store.game.phase).toBe(phase);
    expect(store.progress).toEqual(keepsProgress ? progress : null);
    expect(toastTexts(store)).toEqual(toasts);
  });

  it("opens the update dialog when the update fails", async () => {
    const { be, store } = await started();
    be.emit("launcher-update", { phase: "downloading", fraction: 0.1, doneBytes: 1, totalBytes: 10, message: "" });
    expect(store.updatePrompt).toBe(false);
    be.emit("launcher-update", { phase: "error", fraction: 0.1, doneBytes: 1, totalBytes: 10, message: "disk full" });
    expect(store.updatePrompt).toBe(true);
    expect(store.updateVisible).toBe(true);
    store.dismissUpdate();
    expect(store.updateProgress).toBeNull();
    expect(store.updateVisible).toBe(false);
  });

  it("takes an account event as the current account", async () => {
    const { be, store } = await started();
    be.emit("account", account({ name: "Maerwen", uuid: "uuid-m" }));
    await settle();
    expect(store.account.name).toBe("Maerwen");
    expect(store.head).toBe("data:head/uuid-m");
  });
});

describe("pack", () => {
  it.each([
    [{ error: "", offline: false }, []],
    [{ error: "connection refused", offline: true }, ["error: Pack server unreachable: connection refused"]],
    [{ error: "The manifest is not valid.", offline: false }, ["error: The manifest is not valid."]],
  ])("%j gives toasts %j and still loads the news", async (over, toasts) => {
    const { be, store } = await started({ LoadPack: () => pack(over) });
    expect(toastTexts(store)).toEqual(toasts);
    expect(be.count("News")).toBe(1);
  });

  it("marks the news as failed and recovers on retry", async () => {
    const { be, store } = await started({ News: fail("feed down") });
    expect(store.newsState).toBe("error");
    const item = { title: "t", summary: "", url: "", image: "", date: "", tag: "" };
    be.handlers.News = () => [item];
    await store.loadNews();
    expect(store.newsState).toBe("ready");
    expect(store.news).toEqual([item]);
  });
});

describe("heads and accounts", () => {
  it("retries a failed head on the next accounts refresh and asks once for a good one", async () => {
    let headFails = true;
    const { be, store } = await started({
      ListAccounts: () => [saved(), saved({ uuid: "uuid-m", name: "Maerwen", active: false })],
      SkinHead: (uuid: string) => {
        if (uuid === "uuid-aldric" && headFails) throw new Error("portrait service down");
        return `data:head/${uuid}`;
      },
    });
    expect(store.head).toBe("");
    expect(store.heads["uuid-aldric"]).toBeUndefined();
    expect(store.heads["uuid-m"]).toBe("data:head/uuid-m");

    const asked = (uuid: string) => be.calls.filter((c) => c.name === "SkinHead" && c.args[0] === uuid).length;
    const failedTries = asked("uuid-aldric");
    headFails = false;
    await store.refreshAccounts();
    expect(store.heads["uuid-aldric"]).toBe("data:head/uuid-aldric");
    expect(asked("uuid-aldric")).toBe(failedTries + 1);

    await store.refreshAccounts();
    expect(asked("uuid-aldric")).toBe(failedTries + 1);
    expect(asked("uuid-m")).toBe(1);
  });

  it("discards a head that arrives after a later account change", async () => {
    const slow = deferred<string>();
    const { store } = await started({
      SkinHead: (uuid: string) => (uuid === "uuid-slow" ? slow.promise : `data:head/${uuid}`),
    });
    const first = store.setAccount(account({ uuid: "uuid-slow", name: "Slow" }));
    await store.setAccount(account({ uuid: "uuid-m", name: "Maerwen" }));
    slow.resolve("data:head/slow");
    await first;
    expect(store.head).toBe("data:head/uuid-m");
    expect(store.heads["uuid-slow"]).toBe("data:head/slow");
  });

  it.each([
    ["restored signed-in account", account(), false, false],
    ["expired session", account({ loggedIn: false, username: "aldric" }), false, true],
    ["no account before the first restore", account({ loggedIn: false, name: "", uuid: "", username: "" }), false, false],
    ["no account after the first restore", account({ loggedIn: false, name: "", uuid: "", username: "" }), true, true],
  ])("%s: opens sign-in %s", async (_, a, checked, opens) => {
    const { store } = setup();
    store.accountChecked = checked;
    store.setAccount(a);
    expect(store.signIn.open).toBe(opens);
    if (opens) expect(store.signIn).toEqual({ open: true, adding: false, username: a.username });
  });

  it("shows the sign-in dialog when nobody is signed in and nothing is saved", async () => {
    const { store } = await started({
      RestoreSession: () => account({ loggedIn: false, name: "", uuid: "", username: "" }),
      ListAccounts: () => [],
    });
    expect(store.signIn.open).toBe(false);
    expect(store.signInVisible).toBe(true);
  });

  it("shows an account warning as a notice", async () => {
    const { store } = await started({ RestoreSession: () => account({ warning: "Offline: session not checked." }) });
    expect(toastTexts(store)).toEqual(["info: Offline: session not checked."]);
  });

  // "back" only for an account this launcher had saved before the sign-in.
  it.each([
    [true, [], "ok: Welcome, Maerwen."],
    [false, [], "ok: Welcome, Maerwen."],
    [true, [saved({ uuid: "uuid-other", name: "Other" })], "ok: Welcome, Maerwen."],
    [false, [saved({ uuid: "uuid-m", name: "Maerwen", active: false })], "ok: Welcome back, Maerwen."],
    [true, [saved(), saved({ uuid: "uuid-m", name: "Maerwen", active: false })], "ok: Welcome back, Maerwen."],
  ])("sign-in while adding=%s with saved %j says %j and closes the dialog", async (adding, list, toast) => {
    const { be, store } = await started({
      ListAccounts: () => list,
      Login: () => account({ name: "Maerwen", uuid: "uuid-m" }),
    });
    store.openSignIn(adding, "");
    await store.login("maerwen", "secret");
    expect(be.calls.find((c) => c.name === "Login")?.args).toEqual(["maerwen", "secret"]);
    expect(store.signIn.open).toBe(false);
    expect(store.account.name).toBe("Maerwen");
    expect(toastTexts(store)).toEqual([toast]);
  });

  it("keeps the dialog open on the characters a sign-in offers, and signs in with the chosen one", async () => {
    const characters = [
      { uuid: "uuid-one", name: "MultiOne" },
      { uuid: "uuid-two", name: "MultiTwo" },
    ];
    const { be, store } = await started({
      ListAccounts: () => [saved()],
      Login: () => account({ loggedIn: false, name: "", uuid: "", username: "multi", characters }),
      ChooseCharacter: (uuid: string) => account({ name: "MultiTwo", uuid, username: "multi" }),
      SkinHead: (uuid: string) => `head-of-${uuid}`,
    });
    store.openSignIn(false, "");
    await store.login("multi", "pw");
    await settle();
    expect(store.signIn.open).toBe(true);
    expect(store.characters).toEqual(characters);
    expect(store.account.name).toBe("Aldric");
    expect(store.heads).toMatchObject({ "uuid-one": "head-of-uuid-one", "uuid-two": "head-of-uuid-two" });
    expect(toastTexts(store)).toEqual([]);

    await store.chooseCharacter("uuid-two");
    expect(be.calls.find((c) => c.name === "ChooseCharacter")?.args).toEqual(["uuid-two"]);
    expect(store.signIn.open).toBe(false);
    expect(store.characters).toEqual([]);
    expect(store.account.name).toBe("MultiTwo");
    expect(toastTexts(store)).toEqual(["ok: Welcome, MultiTwo."]);
  });

  it("leaves a failed sign-in to the dialog", async () => {
    const { store } = await started({ Login: fail("Wrong username or password.") });
    store.openSignIn(false, "aldric");
    await expect(store.login("aldric", "x")).rejects.toThrow("Wrong username or password.");
    expect(store.signIn.open).toBe(true);
    expect(store.toasts).toEqual([]);
  });

  it.each([
    ["succeeds", () => null, ["ok: Maerwen was removed from this launcher."]],
    ["fails", fail("Could not write the accounts file."), ["error: Could not write the accounts file."]],
  ])("forgetting an account that %s refreshes the list", async (_, remove, toasts) => {
    const { be, store } = await started({ RemoveAccount: remove });
    const before = be.count("ListAccounts");
    await store.forgetAccount(saved({ uuid: "uuid-m", name: "Maerwen" }));
    expect(be.calls.find((c) => c.name === "RemoveAccount")?.args).toEqual(["uuid-m"]);
    expect(toastTexts(store)).toEqual(toasts);
    expect(be.count("ListAccounts")).toBe(before + 1);
  });

  it("asks for sign-in instead of switching to an account that needs it", async () => {
    const { be, store } = await started();
    const ok = await store.switchAccount(saved({ uuid: "uuid-m", username: "maerwen", needsSignIn: true }));
    expect(ok).toBe(false);
    expect(be.count("SwitchAccount")).toBe(0);
    expect(store.signIn).toEqual({ open: true, adding: false, username: "maerwen" });
  });

  it("marks the switch while it runs and reports success", async () => {
    const answer = deferred();
    const { store } = await started({ SwitchAccount: () => answer.promise });
    const result = store.switchAccount(saved({ uuid: "uuid-m" }));
    expect(store.switching).toBe("uuid-m");
    answer.resolve(account({ uuid: "uuid-m" }));
    expect(await result).toBe(true);
    expect(store.switching).toBe("");
  });

  it.each([
    ["still listed and fine", [saved({ uuid: "uuid-m", username: "maerwen" })], false],
    ["now needs sign-in", [saved({ uuid: "uuid-m", username: "maerwen", needsSignIn: true })], true],
    ["no longer listed", [saved()], true],
  ])("a failed switch to an account %s opens sign-in: %s", async (_, listed, opens) => {
    const { be, store } = await started({ SwitchAccount: fail("The login server refused the session.") });
    be.handlers.ListAccounts = () => listed;
    const ok = await store.switchAccount(saved({ uuid: "uuid-m", username: "maerwen" }));
    expect(ok).toBe(false);
    expect(store.switching).toBe("");
    expect(toastTexts(store)).toEqual(["error: The login server refused the session."]);
    expect(store.signIn.open).toBe(opens);
  });
});

describe("play", () => {
  it("shows preparation at once and returns to idle with the error when Play fails", async () => {
    const answer = deferred();
    const { store } = await started({ Play: () => answer.promise });
    const done = store.play();
    expect(store.game.phase).toBe("preparing");
    expect(store.progress).toMatchObject({ stage: "manifest", label: FIRST_STEP_LABEL, overall: 0, doneBytes: 0 });
    expect(store.accountsLocked).toBe(true);

    answer.reject(new Error("Sign in before you play."));
    await done;
    expect(store.game).toEqual({ phase: "idle", message: "", exitCode: 0 });
    expect(store.progress).toBeNull();
    expect(store.accountsLocked).toBe(false);
    expect(toastTexts(store)).toEqual(["error: Sign in before you play."]);
  });

  it("leaves the phase to the back end when Play succeeds", async () => {
    const { be, store } = await started({ Play: () => null });
    await store.play();
    expect(store.game.phase).toBe("preparing");
    be.emit("state", { phase: "running", message: "", exitCode: 0 });
    expect(store.game.phase).toBe("running");
    expect(store.progress).toBeNull();
    expect(store.toasts).toEqual([]);
  });
});

describe("saving settings", () => {
  const cases: Array<[string, Partial<Settings>, string, boolean, boolean]> = [
    ["new login server", { authURL: "https://other-auth.test" }, "idle", true, true],
    ["new login server while preparing", { authURL: "https://other-auth.test" }, "preparing", true, false],
    ["new login server while running", { authURL: "https://other-auth.test" }, "running", true, false],
    ["new manifest URL", { manifestURL: "https://pack2.test/m.json" }, "idle", true, true],
    ["new game directory", { gameDir: "/elsewhere" }, "idle", true, false],
    ["memory only", { memoryMB: 8192 }, "idle", false, false],
  ];

  it.each(cases)("%s (phase %s): reloads pack %s, restores session %s", async (_, change, phase, reloads, restores) => {
    const { be, store } = await started();
    store.game = { phase: phase as "idle", message: "", exitCode: 0 };
    const packs = be.count("LoadPack");
    const restoresBefore = be.count("RestoreSession");
    await store.saveSettings({ ...settings, ...change });
    expect(store.settings).toEqual({ ...settings, ...change });
    expect(be.count("LoadPack") - packs).toBe(reloads ? 1 : 0);
    expect(be.count("RestoreSession") - restoresBefore).toBe(restores ? 1 : 0);
    expect(toastTexts(store)).toEqual(["ok: Settings saved."]);
  });

  it("keeps what the back end stored, not what was sent", async () => {
    const { store } = await started({ SaveSettings: (s: Settings) => ({ ...s, memoryMB: 2048 }) });
    await store.saveSettings({ ...settings, memoryMB: 1 });
    expect(store.settings?.memoryMB).toBe(2048);
  });

  it("leaves a failed save to the panel", async () => {
    const { store } = await started({ SaveSettings: fail("The game directory is not writable.") });
    await expect(store.saveSettings({ ...settings, gameDir: "/ro" })).rejects.toThrow("not writable");
    expect(store.settings).toEqual(settings);
    expect(store.toasts).toEqual([]);
  });
});

describe("launcher update", () => {
  const available = { available: true, current: "1.3.1", version: "1.4.0", size: 1234, url: "u", canApply: true, reason: "", error: "" };

  it.each([
    [true, "fails", fail("no network"), [], false],
    [false, "fails", fail("no network"), ["error: no network"], false],
    [true, "finds an update", () => available, [], true],
    [false, "finds an update", () => available, [], false],
  ])("automatic=%s check that %s: toasts %j, prompt %s", async (automatic, _, answer, toasts, prompts) => {
    const { be, store } = await started({ CheckLauncherUpdate: () => ({ ...available, available: false }) });
    be.handlers.CheckLauncherUpdate = answer;
    const pending = store.checkUpdate(automatic);
    expect(store.checkingUpdate).toBe(true);
    const result = await pending;
    expect(store.checkingUpdate).toBe(false);
    expect(toastTexts(store)).toEqual(toasts);
    expect(store.updatePrompt).toBe(prompts);
    expect(result).toEqual(store.update);
    if (toasts.length) expect(store.update).toBeNull();
  });

  it("shows the automatic start-up finding in the dialog", async () => {
    const { store } = await started({ CheckLauncherUpdate: () => available });
    expect(store.updatePrompt).toBe(true);
    expect(store.updateVisible).toBe(true);
  });

  it("starts the download at zero and reports a failed update", async () => {
    const answer = deferred();
    const { store } = await started({ CheckLauncherUpdate: () => available, UpdateLauncher: () => answer.promise });
    store.dismissUpdate();
    const done = store.applyUpdate();
    expect(store.updatePrompt).toBe(true);
    expect(store.updateProgress).toEqual({ phase: "downloading", fraction: 0, doneBytes: 0, totalBytes: 1234, message: "" });
    answer.reject(new Error("The download was interrupted."));
    await done;
    expect(store.updateProgress).toMatchObject({ phase: "error", message: "The download was interrupted." });
    expect(store.updateVisible).toBe(true);
  });
});

describe("installation", () => {
  const state = { supported: true, installed: true, running: false, dir: "/d", exe: "/e", reason: "" };

  it("reads the state quietly and installs with a restart", async () => {
    const { be, store } = await started({ GetInstallState: fail("not here"), InstallForUser: () => state });
    await store.refreshInstall();
    expect(store.installState).toBeNull();
    await store.installForUser(false);
    expect(be.calls.find((c) => c.name === "InstallForUser")?.args).toEqual([false, true]);
    expect(store.installState).toEqual(state);
  });
});

describe("toasts", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it("removes errors after 9 s and other notices after 4.5 s", () => {
    const { store } = setup();
    store.toast("error", "bad");
    store.toast("ok", "good");
    store.toast("info", "note");
    const left = () => store.toasts.map((t) => t.text);

    vi.advanceTimersByTime(4499);
    expect(left()).toEqual(["bad", "good", "note"]);
    vi.advanceTimersByTime(1);
    expect(left()).toEqual(["bad"]);
    vi.advanceTimersByTime(4499);
    expect(left()).toEqual(["bad"]);
    vi.advanceTimersByTime(1);
    expect(left()).toEqual([]);
  });

  it("gives distinct ids and lets the user dismiss early", () => {
    const { store } = setup();
    const a = store.toast("ok", "a");
    const b = store.toast("ok", "b");
    expect(a).not.toBe(b);
    store.dismiss(a);
    expect(store.toasts.map((t) => t.text)).toEqual(["b"]);
    vi.advanceTimersByTime(4500);
    expect(store.toasts).toEqual([]);
  });
});

describe("panels", () => {
  it.each([
    ["none", "settings", "settings"],
    ["settings", "settings", "none"],
    ["settings", "console", "console"],
    ["console", "console", "none"],
  ] as const)("from %s, opening %s leaves %s", (from, open, want) => {
    const { store } = setup();
    store.panel = from;
    store.openPanel(open);
    expect(store.panel).toBe(want);
  });
});
