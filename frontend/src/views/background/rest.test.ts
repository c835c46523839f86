import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { REST_MS, embersShown, sceneMotion, sceneParts, watchQuiet, type SceneInputs } from "./rest";

const base: SceneInputs = { hidden: false, gamePhase: "idle", reducedMotion: false, quiet: false, booting: false };

describe("scene motion", () => {
  const cases: [string, Partial<SceneInputs>, string, { embers: boolean; drift: boolean; turn: boolean }][] = [
    ["in view and in use", {}, "live", { embers: true, drift: true, turn: true }],
    ["minimised", { hidden: true }, "stopped", { embers: false, drift: false, turn: false }],
    ["the game running", { gamePhase: "running" }, "stopped", { embers: false, drift: false, turn: false }],
    ["the game running, quiet", { gamePhase: "running", quiet: true }, "stopped", { embers: false, drift: false, turn: false }],
    ["no input for a while", { quiet: true }, "resting", { embers: false, drift: false, turn: false }],
    ["quiet after an error", { quiet: true, gamePhase: "error" }, "resting", { embers: false, drift: false, turn: false }],
    ["quiet while preparing", { quiet: true, gamePhase: "preparing" }, "live", { embers: true, drift: true, turn: true }],
    ["reduced motion", { reducedMotion: true }, "live", { embers: false, drift: false, turn: true }],
    ["under the splash", { booting: true }, "live", { embers: false, drift: false, turn: false }],
  ];
  it.each(cases)("%s", (_, change, motion, parts) => {
    const inputs = { ...base, ...change };
    expect(sceneMotion(inputs)).toBe(motion);
    expect(sceneParts(inputs)).toEqual(parts);
  });

  it("draws no embers at all under reduced motion", () => {
    expect(embersShown({ reducedMotion: true })).toBe(false);
    expect(embersShown({ reducedMotion: false })).toBe(true);
  });
});

describe("watchQuiet", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] }));
  afterEach(() => vi.useRealTimers());

  it("turns quiet 20 s after the last input, wakes at the next, and keeps one timer however much input comes", () => {
    const seen: boolean[] = [];
    const stop = watchQuiet(window, (q) => seen.push(q));
    expect(REST_MS).toBe(20_000);
    vi.advanceTimersByTime(15_000);
    for (let i = 0; i < 50; i++) window.dispatchEvent(new Event("pointermove"));
    expect(vi.getTimerCount()).toBe(1);
    // 20 s from the start, but only 5 s from the last input.
    vi.advanceTimersByTime(5_000);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(14_999);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual([true]);
    expect(vi.getTimerCount()).toBe(0);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    expect(seen).toEqual([true, false]);
    vi.advanceTimersByTime(REST_MS);
    expect(seen).toEqual([true, false, true]);
    stop();
    window.dispatchEvent(new Event("pointerdown"));
    expect(seen).toEqual([true, false, true]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
