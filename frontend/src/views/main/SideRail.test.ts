import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import SideRail from "./SideRail.svelte";
import { button, mountView, unmountAll } from "./test-kit";
import { deferred, fail, pack } from "../../lib/testing/fake-backend";
import type { LogLine, PackInfo } from "../../lib/types";

afterEach(unmountAll);

const errors = (n: number): LogLine[] =>
  Array.from({ length: n }, (_, i) => ({ source: "error", text: `failure ${i}`, time: 1000 + i }));

describe("side rail", () => {
  it.each([
    [1, "1"],
    [9, "9"],
    [10, "9+"],
  ])("shows %i unread error lines as %j", async (n, want) => {
    const v = await mountView(SideRail);
    expect(v.root.querySelector(".badge")).toBeNull();
    // Game lines are not problems and do not count.
    v.be.emit("console", [...errors(n), { source: "game", text: "hello", time: 5 }]);
    flushSync();
    expect(v.root.querySelector(".badge")?.textContent).toBe(want);
  });

  it("clears the badge when the console opens and marks the open section", async () => {
    const v = await mountView(SideRail);
    v.be.emit("console", errors(3));
    flushSync();
    const consoleButton = button(v.root, "Console");
    consoleButton.click();
    flushSync();
    expect(v.store.panel).toBe("console");
    expect(v.root.querySelector(".badge")).toBeNull();
    expect(consoleButton.getAttribute("aria-pressed")).toBe("true");
    expect(button(v.root, "The Realm").getAttribute("aria-pressed")).toBe("false");

    button(v.root, "Settings").click();
    flushSync();
    expect(v.store.panel).toBe("settings");
    button(v.root, "Settings").click();
    flushSync();
    expect(v.store.panel).toBe("none");

    v.store.openPanel("console");
    flushSync();
    button(v.root, "The Realm").click();
    flushSync();
    expect(v.store.panel).toBe("none");
    expect(button(v.root, "The Realm").getAttribute("aria-pressed")).toBe("true");
  });

  it("spins and holds the refresh button until the pack and the server are refreshed", async () => {
    const v = await mountView(SideRail);
    const gate = deferred<PackInfo>();
    v.be.handlers.LoadPack = () => gate.promise;
    const refresh = button(v.root, "Check for pack updates");
    refresh.click();
    flushSync();
    expect(refresh.disabled).toBe(true);
    expect(refresh.classList.contains("spinning")).toBe(true);
    refresh.click();
    expect(v.be.count("LoadPack")).toBe(2);

    gate.resolve(pack({ packVersion: "2.5.0" }));
    await v.settle();
    expect(refresh.disabled).toBe(false);
    expect(refresh.classList.contains("spinning")).toBe(false);
    expect(v.store.pack?.packVersion).toBe("2.5.0");
    expect(v.be.count("ServerStatus")).toBe(2);
  });

  it("opens the game folder and reports a failure as a toast", async () => {
    const v = await mountView(SideRail, { OpenGameDir: fail("The game directory cannot be opened.") });
    button(v.root, "Open game folder").click();
    await v.settle();
    expect(v.be.count("OpenGameDir")).toBe(1);
    expect(v.store.toasts.map((t) => `${t.kind}: ${t.text}`)).toContain("error: The game directory cannot be opened.");
  });
});
