import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import App from "./App.svelte";
import { mountView, text, unmountAll } from "./views/main/test-kit";
import { account, bootstrap, deferred, fail } from "./lib/testing/fake-backend";
import type { Account, Bootstrap } from "./lib/types";

afterEach(unmountAll);

describe("App", () => {
  it("keeps the splash over the window until start-up ends, the main screen built under it but inert", async () => {
    const boot = deferred<Bootstrap>();
    const session = deferred<Account>();
    const v = await mountView(
      App,
      { GetBootstrap: () => boot.promise, RestoreSession: () => session.promise },
      { init: false },
    );
    const done = v.store.init();
    flushSync();
    expect(v.root.querySelector(".splash")).not.toBeNull();
    expect(v.root.querySelector(".screen")).toBeNull();

    boot.resolve(bootstrap());
    await v.settle();
    expect(v.be.count("RestoreSession")).toBe(1);
    expect(v.root.querySelector(".splash")).not.toBeNull();
    const early = [v.root.querySelector(".screen"), ...v.root.querySelectorAll(".layer")];
    expect(early.length).toBe(4);
    const inert = (e: Element | null) => (e as HTMLElement | null)?.inert === true;
    expect(early.map(inert)).toEqual([true, true, true, true]);
    expect(v.root.querySelector("[role=dialog]")).toBeNull();

    session.resolve(account());
    await done;
    await v.settle();
    await v.settle();
    expect(v.root.querySelector(".splash")).toBeNull();
    expect(v.root.querySelector(".fatal, [role=alertdialog]")).toBeNull();
    const screen = v.root.querySelector(".screen")!;
    // Title bar, then the rail beside the main area with the stage above the footer.
    expect([...screen.children].map((c) => c.tagName)).toEqual(["HEADER", "DIV"]);
    expect([...screen.querySelector(".body")!.children].map((c) => c.tagName)).toEqual(["NAV", "MAIN"]);
    const stage = screen.querySelector("main .stage")!;
    expect([...stage.children].map((c) => c.tagName)).toEqual(["SECTION", "SECTION"]);
    const footer = screen.querySelector("footer")!;
    expect(stage.compareDocumentPosition(footer) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(text(screen.querySelector("button.play"))).toBe("Play");
    expect([screen, ...v.root.querySelectorAll(".layer")].map((e) => (e as HTMLElement).inert)).toEqual([
      false,
      false,
      false,
      false,
    ]);
  });

  it("leaves the splash for the fatal box when start-up fails", async () => {
    const v = await mountView(App, { GetBootstrap: fail("The configuration directory is not writable.") });
    await v.settle();
    expect(v.root.querySelector(".splash")).toBeNull();
    expect(v.root.querySelector(".screen")).toBeNull();
    const box = v.root.querySelector("[role=alertdialog]")!;
    expect(text(box.querySelector("h1"))).toBe("The launcher could not start");
    expect(text(box.querySelector(".error"))).toBe("The configuration directory is not writable.");
  });

  it("shows the hero's eyebrow, title and chips from the pack and the server", async () => {
    const v = await mountView(App);
    const hero = v.root.querySelector(".hero")!;
    expect(text(hero.querySelector(".eyebrow"))).toMatch(/ · Minecraft 1\.21\.1$/);
    expect(text(hero.querySelector("h1"))).toBe("Orvessa");
    const chips = [...hero.querySelectorAll(".chip")].map((c) => text(c));
    expect(chips[0]).toMatch(/^Orvessa 3 \/ 20 \S+ 10 ms$/);
    expect(chips.slice(1)).toEqual(["Pack 2.4.0", "NeoForge 21.1.77"]);
    expect(hero.querySelector(".server-chip")!.classList.contains("online")).toBe(true);
  });

  it.each([
    [
      "an offline pack and a server that does not answer",
      {
        LoadPack: () => ({ ...bootstrapPack(), offline: true, error: "refused", serverName: "" }),
        ServerStatus: fail("no answer"),
      },
      /^Orvessa OV \S/,
      ["Pack 2.4.0", "NeoForge 21.1.77", "Offline using the last known pack"],
    ],
    [
      "no pack version and a closed server",
      {
        LoadPack: () => ({ ...bootstrapPack(), packVersion: "", minecraft: "" }),
        ServerStatus: () => ({ online: false, players: 0, max: 0, version: "", motd: "", latencyMs: 0 }),
      },
      /^Orvessa \S/,
      [],
    ],
  ])("shows %s in the hero", async (_, handlers, server, rest) => {
    const v = await mountView(App, handlers);
    const hero = v.root.querySelector(".hero")!;
    const chips = [...hero.querySelectorAll(".chip")].map((c) => text(c));
    expect(chips[0]).toMatch(server);
    expect(chips[0]).not.toMatch(/ ms$/);
    expect(hero.querySelector(".server-chip")!.classList.contains("online")).toBe(false);
    expect(chips.slice(1)).toEqual(rest);
    expect(text(hero.querySelector(".eyebrow"))).toMatch(/ · Minecraft 1\.21\.1$/);
  });
});

function bootstrapPack() {
  return {
    packVersion: "2.4.0",
    minecraft: "1.21.1",
    neoforge: "21.1.77",
    serverName: "Orvessa",
    serverAddress: "play.test:25565",
    newsURL: "",
    authURL: "",
    registerURL: "",
    offline: false,
    error: "",
    fileCount: 3,
    totalBytes: 1000,
    optional: null,
  };
}
