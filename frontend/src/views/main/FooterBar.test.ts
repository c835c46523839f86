import { afterEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import FooterBar from "./FooterBar.svelte";
import { button, mountView, text, unmountAll } from "./test-kit";
import { account, deferred, fail, pack } from "../../lib/testing/fake-backend";
import type { Progress } from "../../lib/types";

afterEach(() => {
  unmountAll();
  vi.useRealTimers();
});

const progress = (over: Partial<Progress> = {}): Progress => ({
  stage: "minecraft",
  label: "Downloading the game and its libraries",
  fraction: 0.5,
  overall: 0.426,
  doneBytes: 0,
  totalBytes: 0,
  doneFiles: 0,
  totalFiles: 0,
  ...over,
});

const play = (root: HTMLElement) => root.querySelector<HTMLButtonElement>("button.play")!;

describe("play button", () => {
  it.each([
    ["signed in with a ready pack", false, {}],
    [
      "nobody signed in, even with a ready pack",
      true,
      { RestoreSession: () => account({ loggedIn: false, uuid: "", name: "" }) },
    ],
    ["pack unavailable without an offline copy", true, { LoadPack: () => pack({ packVersion: "", error: "refused" }) }],
    [
      "pack unavailable with an offline copy",
      false,
      { LoadPack: () => pack({ packVersion: "", offline: true, error: "refused" }) },
    ],
  ])("%s: disabled is %s", async (_, disabled, handlers) => {
    const v = await mountView(FooterBar, handlers);
    expect(v.store.game.phase).toBe("idle");
    expect(play(v.root).disabled).toBe(disabled);
    expect(text(play(v.root))).toBe("Play");
  });

  it("labels each phase, offers Cancel and Stop beside it, and runs the store's operations", async () => {
    const started = deferred();
    const v = await mountView(FooterBar, { Play: () => started.promise, Cancel: () => null, StopGame: () => null });
    play(v.root).click();
    flushSync();
    expect(v.be.count("Play")).toBe(1);
    expect(text(play(v.root))).toBe("0%");
    expect(play(v.root).disabled).toBe(true);

    v.be.emit("progress", progress({ overall: 0.426 }));
    flushSync();
    expect(text(play(v.root))).toBe("43%");
    expect(v.root.querySelector<HTMLElement>(".play .fill")!.style.height).toBe("43%");
    button(v.root, "Cancel").click();
    await v.settle();
    expect(v.be.count("Cancel")).toBe(1);

    v.be.emit("state", { phase: "running", message: "", exitCode: 0 });
    flushSync();
    expect(text(play(v.root))).toBe("In game");
    expect(play(v.root).disabled).toBe(true);
    expect(() => button(v.root, "Cancel")).toThrow();
    button(v.root, "Stop the game").click();
    await v.settle();
    expect(v.be.count("StopGame")).toBe(1);

    v.be.emit("state", { phase: "idle", message: "", exitCode: 0 });
    flushSync();
    expect(text(play(v.root))).toBe("Play");
    expect(() => button(v.root, "Stop the game")).toThrow();
  });

  it("shakes for 0.7 s when the phase turns to error and then offers Retry", async () => {
    const v = await mountView(FooterBar);
    vi.useFakeTimers();
    v.be.emit("state", { phase: "error", message: "Minecraft stopped with exit code 1.", exitCode: 1 });
    flushSync();
    const halo = v.root.querySelector(".halo")!;
    expect(halo.classList.contains("shaking")).toBe(true);
    expect(text(play(v.root))).toBe("Retry");
    expect(play(v.root).disabled).toBe(false);
    vi.advanceTimersByTime(690);
    flushSync();
    expect(halo.classList.contains("shaking")).toBe(true);
    vi.advanceTimersByTime(20);
    flushSync();
    expect(halo.classList.contains("shaking")).toBe(false);
  });

  it("reports a failed stop as a toast", async () => {
    const v = await mountView(FooterBar, { StopGame: fail("The game could not be stopped.") });
    v.be.emit("state", { phase: "running", message: "", exitCode: 0 });
    flushSync();
    button(v.root, "Stop the game").click();
    await v.settle();
    expect(v.store.toasts.at(-1)).toMatchObject({ kind: "error", text: "The game could not be stopped." });
  });
});

describe("status area", () => {
  it.each([
    ["byte totals", { doneBytes: 1_234_567, totalBytes: 12_345_678, doneFiles: 1, totalFiles: 4 }, "1.2 MB / 12 MB"],
    ["file totals only", { doneFiles: 3, totalFiles: 9 }, "3 / 9 files"],
    ["neither", {}, null],
  ])("shows the amounts of a preparation with %s", async (_, over, amounts) => {
    const v = await mountView(FooterBar);
    v.be.emit("state", { phase: "preparing", message: "", exitCode: 0 });
    v.be.emit("progress", progress(over));
    flushSync();
    const status = v.root.querySelector(".status")!;
    expect(status.getAttribute("data-mode")).toBe("progress");
    expect(text(status.querySelector(".label"))).toBe("Downloading the game and its libraries");
    const shown = status.querySelector(".amounts");
    expect(shown ? text(shown) : null).toBe(amounts);
    if (amounts === null) expect(text(status)).not.toMatch(/\d/);
    const marks = [...status.querySelectorAll("li")].map(
      (li) => `${li.getAttribute("data-stage")}:${li.getAttribute("data-mark")}`,
    );
    expect(marks).toEqual([
      "manifest:done",
      "java:done",
      "minecraft:current",
      "assets:pending",
      "neoforge:pending",
      "authlib:pending",
      "pack:pending",
      "launch:pending",
    ]);
    expect(status.querySelector("[role=progressbar]")!.getAttribute("aria-valuenow")).toBe("43");
  });

  it.each([
    ["bytes moving", { doneBytes: 16_000_000, totalBytes: 100_000_000, rate: 4_200_000 }, "4.2 MB/s · about 20 s left"],
    ["nothing moving", { doneBytes: 16_000_000, totalBytes: 100_000_000, rate: 0 }, null],
    ["no byte for a while", { doneBytes: 16_000_000, totalBytes: 100_000_000, stalled: true }, "Waiting for the server…"],
  ])("shows the speed of a preparation with %s", async (_, over, speed) => {
    const v = await mountView(FooterBar);
    v.be.emit("state", { phase: "preparing", message: "", exitCode: 0 });
    v.be.emit("progress", progress(over));
    flushSync();
    const status = v.root.querySelector(".status")!;
    const shown = status.querySelector(".speed");
    expect(shown ? text(shown) : null).toBe(speed);
    expect(text(status.querySelector(".amounts"))).toBe("16 MB / 100 MB");
    // The next event, with bytes moving again, takes the waiting line away.
    v.be.emit("progress", progress({ ...over, stalled: false, rate: 1_000_000, doneBytes: 90_000_000 }));
    flushSync();
    expect(text(status.querySelector(".speed"))).toBe("1.0 MB/s · about 10 s left");
  });

  it("shows the running game with its heap, and the pack at rest", async () => {
    const v = await mountView(FooterBar);
    const status = () => v.root.querySelector(".status")!;
    expect(text(status())).toBe(
      "Pack 2.4.0 3 files · 1.0 KB Minecraft 1.21.1 · NeoForge 21.1.77 · 6 GB memory · joins play.test:25565",
    );
    v.be.emit("state", { phase: "running", message: "", exitCode: 0 });
    flushSync();
    expect(text(status())).toMatch(/^Minecraft is running 6 GB heap \S/);
    v.be.emit("state", { phase: "error", message: "Minecraft stopped with exit code 1.", exitCode: 1 });
    flushSync();
    const detail = status().querySelector(".detail")!;
    expect(text(detail)).toBe("Minecraft stopped with exit code 1.");
    expect(detail.classList.contains("fault")).toBe(true);
  });
});

describe("console toggle", () => {
  it("carries a dot while error lines are unread and opens the console", async () => {
    const v = await mountView(FooterBar);
    const toggle = v.root.querySelector<HTMLButtonElement>(".console-toggle")!;
    expect(toggle.querySelector(".dot")).toBeNull();
    v.be.emit("console", [{ source: "error", text: "boom", time: 1 }]);
    flushSync();
    expect(toggle.querySelector(".dot")).not.toBeNull();
    toggle.click();
    flushSync();
    expect(v.store.panel).toBe("console");
    expect(toggle.getAttribute("aria-pressed")).toBe("true");
    expect(toggle.querySelector(".dot")).toBeNull();
  });
});
