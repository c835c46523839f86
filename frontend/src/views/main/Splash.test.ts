import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Splash from "./Splash.svelte";

let app: ReturnType<typeof mount> | null = null;

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = "";
  vi.useRealTimers();
});

describe("Splash", () => {
  it("turns the emblem only once start-up has taken a second", () => {
    app = mount(Splash, { target: document.body });
    flushSync();
    const spinning = () => document.querySelector(".emblem")!.classList.contains("spin");
    expect(document.querySelector("[role=status]")?.getAttribute("aria-label")).toBe("Starting");
    expect(spinning()).toBe(false);
    vi.advanceTimersByTime(999);
    flushSync();
    expect(spinning()).toBe(false);
    vi.advanceTimersByTime(1);
    flushSync();
    expect(spinning()).toBe(true);
  });

  it("leaves no timer behind when start-up ends first", () => {
    app = mount(Splash, { target: document.body });
    unmount(app);
    app = null;
    expect(vi.getTimerCount()).toBe(0);
  });
});
