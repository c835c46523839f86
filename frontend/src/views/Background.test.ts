import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Background, { PICTURES, STEP_MS } from "./Background.svelte";
import { REST_MS } from "./background/rest";
import { PageStore } from "../lib/store.svelte";
import { fakeBackend } from "../lib/testing/fake-backend";

let app: ReturnType<typeof mount> | null = null;
let store: PageStore;

beforeEach(() => {
  vi.useFakeTimers({
    toFake: [
      "setTimeout",
      "clearTimeout",
      "setInterval",
      "clearInterval",
      "requestAnimationFrame",
      "cancelAnimationFrame",
      "Date",
    ],
  });
  store = new PageStore(fakeBackend().transport, { pollMs: 0 });
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
  store.dispose();
  document.body.innerHTML = "";
  Reflect.deleteProperty(window, "matchMedia");
  vi.useRealTimers();
});

function render({ booting = false, begin = true } = {}) {
  store.booting = booting;
  app = mount(Background, { target: document.body, props: { store } });
  flushSync();
  if (!booting && begin) begun();
}

// The scene starts moving after the first frame without the splash (a timer set in a frame fires a
// millisecond later under fake timers).
function begun() {
  vi.advanceTimersToNextFrame();
  vi.advanceTimersByTime(1);
  flushSync();
}

const shown = () => document.querySelector<HTMLElement>(".picture.shown")?.dataset.picture;
const layer = () => document.querySelector<HTMLElement>(".pictures")!;
const shift = () => {
  const m = /translate3d\((-?[\d.]+)px, (-?[\d.]+)px, 0\) scale\(1\.06\)/.exec(layer().style.transform);
  expect(m).not.toBeNull();
  return [Number(m![1]), Number(m![2])];
};
const pointAt = (x: number, y: number) =>
  window.dispatchEvent(new MouseEvent("pointermove", { clientX: x, clientY: y }));
function reducedMotion() {
  window.matchMedia = ((media: string) => ({
    matches: media.includes("reduce"),
    media,
    addEventListener() {},
    removeEventListener() {},
  })) as unknown as typeof window.matchMedia;
}

describe("Background", () => {
  it("shows the three pictures in turn, one step every 26 s, each round its own origin", () => {
    render();
    const pictures = [...document.querySelectorAll<HTMLElement>(".picture")];
    const origins = Object.fromEntries(pictures.map((el) => [el.dataset.picture, el.style.transformOrigin]));
    expect(origins).toEqual({ peaks: "60% 70%", aurora: "35% 40%", "chapter-house": "50% 30%" });
    for (const el of pictures) {
      expect(el.style.backgroundImage).toContain(`${el.dataset.picture}.jpg`);
    }
    expect(STEP_MS).toBe(26_000);
    // Someone is at the window: the pointer moves now and then, so the scene does not rest.
    const stir = (ms: number) => {
      for (; ms > 0; ms -= 5_000) {
        pointAt(10, 10);
        vi.advanceTimersByTime(Math.min(ms, 5_000));
      }
      flushSync();
    };
    const seen = [shown()];
    for (let i = 0; i < 3; i++) {
      stir(STEP_MS - 1);
      expect(shown()).toBe(seen.at(-1));
      stir(1);
      seen.push(shown());
    }
    expect(seen).toEqual(["peaks", "aurora", "chapter-house", "peaks"]);
    expect(PICTURES.map((p) => p.name)).toEqual(["peaks", "aurora", "chapter-house"]);
  });

  it("veils the pictures while the sign-in dialog or the settings panel is open", () => {
    render();
    const veiled = () => (flushSync(), layer().classList.contains("veiled"));
    expect(veiled()).toBe(false);
    store.openPanel("console");
    expect(veiled()).toBe(false);
    store.openPanel("settings");
    expect(veiled()).toBe(true);
    store.openPanel("settings");
    expect(veiled()).toBe(false);
    // Nobody signed in and nobody saved: the sign-in dialog stands open.
    store.accountChecked = true;
    expect(store.signInVisible).toBe(true);
    expect(veiled()).toBe(true);
  });

  it("follows the pointer, easing 4% of the remaining way each frame, at most 14 px across and 10 px down", () => {
    render();
    expect(shift()).toEqual([0, 0]);
    pointAt(window.innerWidth, window.innerHeight);
    vi.advanceTimersToNextFrame();
    const [x1, y1] = shift();
    expect(x1).toBeCloseTo(14 * 0.04, 2);
    expect(y1).toBeCloseTo(10 * 0.04, 2);
    vi.advanceTimersToNextFrame();
    expect(shift()[0]).toBeCloseTo(x1 + (14 - x1) * 0.04, 2);
    for (let f = 0; f < 400; f++) vi.advanceTimersToNextFrame();
    const [x, y] = shift();
    expect(x).toBeCloseTo(14, 1);
    expect(y).toBeCloseTo(10, 1);
    expect(x).toBeLessThanOrEqual(14);
    // The top left corner pulls the other way.
    pointAt(0, 0);
    for (let f = 0; f < 600; f++) vi.advanceTimersToNextFrame();
    expect(shift()[0]).toBeCloseTo(-14, 1);
    expect(shift()[1]).toBeCloseTo(-10, 1);
  });

  it("holds the drift until start-up has ended", () => {
    render({ booting: true });
    pointAt(window.innerWidth, window.innerHeight);
    for (let f = 0; f < 10; f++) vi.advanceTimersToNextFrame();
    expect(shift()).toEqual([0, 0]);
    // Only the watch for a quiet spell: no frames asked for, no picture turning.
    expect(vi.getTimerCount()).toBe(1);
    // Only the first picture loads under the splash, without the grain, and the pictures hold still.
    const images = () =>
      Object.fromEntries(
        [...document.querySelectorAll<HTMLElement>(".picture")].map((el) => [el.dataset.picture, el.style.backgroundImage]),
      );
    expect(images()).toEqual({ peaks: expect.stringContaining("peaks.jpg"), aurora: "", "chapter-house": "" });
    expect(layer().classList.contains("still")).toBe(true);
    expect(document.querySelector(".grain")!.classList.contains("still")).toBe(true);
    store.booting = false;
    flushSync();
    // The main screen's first frame is its own.
    vi.advanceTimersToNextFrame();
    expect(shift()).toEqual([0, 0]);
    vi.advanceTimersByTime(1);
    flushSync();
    vi.advanceTimersToNextFrame();
    expect(shift()[0]).toBeCloseTo(14 * 0.04, 2);
    expect(images()).toEqual({
      peaks: expect.stringContaining("peaks.jpg"),
      aurora: expect.stringContaining("aurora.jpg"),
      "chapter-house": expect.stringContaining("chapter-house.jpg"),
    });
    expect(layer().classList.contains("still")).toBe(false);
    expect(document.querySelector(".grain")!.classList.contains("still")).toBe(false);
  });

  // Nothing moves, so nothing asks for frames: the pointer no longer shifts the pictures, the next picture
  // does not come, and the page's CSS animations hold (the root's data-motion).
  function expectStill(motion: string) {
    pointAt(window.innerWidth, window.innerHeight);
    for (let f = 0; f < 10; f++) vi.advanceTimersToNextFrame();
    const at = shift();
    pointAt(0, 0);
    for (let f = 0; f < 10; f++) vi.advanceTimersToNextFrame();
    expect(shift()).toEqual(at);
    vi.advanceTimersByTime(2 * STEP_MS);
    flushSync();
    expect(shown()).toBe("peaks");
    expect(document.documentElement.dataset.motion).toBe(motion);
    expect(layer().classList.contains("paused")).toBe(true);
  }
  function expectMoving() {
    const [x] = shift();
    const right = x <= 0;
    pointAt(right ? window.innerWidth : 0, window.innerHeight);
    flushSync();
    vi.advanceTimersToNextFrame();
    if (right) expect(shift()[0]).toBeGreaterThan(x);
    else expect(shift()[0]).toBeLessThan(x);
    expect(document.documentElement.dataset.motion).toBe("live");
    expect(layer().classList.contains("paused")).toBe(false);
  }
  const setVisibility = (state: "hidden" | "visible") => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
    document.dispatchEvent(new Event("visibilitychange"));
    flushSync();
  };

  it("stops everything while the window is out of sight, and goes on when it is back", () => {
    render();
    expectMoving();
    setVisibility("hidden");
    try {
      expectStill("stopped");
    } finally {
      setVisibility("visible");
    }
    expectMoving();
  });

  it("stops everything while the game runs", () => {
    render();
    expectMoving();
    store.game = { phase: "running", message: "", exitCode: 0 };
    flushSync();
    // Input does not wake it: the player is in the game.
    expectStill("stopped");
    store.game = { phase: "idle", message: "", exitCode: 0 };
    flushSync();
    expectMoving();
  });

  it("comes to rest after 20 s without input and wakes at the next", () => {
    render();
    expectMoving();
    vi.advanceTimersByTime(REST_MS);
    flushSync();
    expect(document.documentElement.dataset.motion).toBe("resting");
    expect(layer().classList.contains("paused")).toBe(true);
    // Asleep, it asks for no frames and keeps no picture timer: only the stopped drift is left.
    expect(vi.getTimerCount()).toBe(0);
    expectMoving();
  });

  it("stands still under reduced motion, yet still changes pictures", () => {
    reducedMotion();
    render();
    pointAt(window.innerWidth, window.innerHeight);
    for (let f = 0; f < 100; f++) vi.advanceTimersToNextFrame();
    expect(shift()).toEqual([0, 0]);
    vi.advanceTimersByTime(STEP_MS);
    flushSync();
    expect(shown()).toBe("aurora");
  });

  it("leaves no timer or animation frame behind when removed", () => {
    render();
    vi.advanceTimersToNextFrame();
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    unmount(app!);
    app = null;
    expect(vi.getTimerCount()).toBe(0);
  });
});
