import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import ConsoleDrawer from "./ConsoleDrawer.svelte";
import { button, byText, click, mountPanel, unmountAll } from "./testing";
import type { LogLine } from "../../lib/types";

const line = (text: string, source = "game", time = 1_700_000_000_000): LogLine => ({ source, text, time });

const shownTexts = (root: HTMLElement) => Array.from(root.querySelectorAll(".line .text")).map((e) => e.textContent);

afterEach(unmountAll);

describe("console drawer", () => {
  it("is there only while the console panel is open", async () => {
    const { store, root } = await mountPanel(ConsoleDrawer);
    expect(root.querySelector("section")).toBeNull();
    store.openPanel("console");
    flushSync();
    expect(root.querySelector(".eyebrow")?.textContent).toBe("Console");
    expect(root.textContent).toContain("Nothing here yet. Press Play and the game's output will stream in.");
    click(button(root, "Close"));
    expect(store.panel).toBe("none");
    expect(root.querySelector("section")).toBeNull();
  });

  it("shows one time per game line, its own", async () => {
    const { store, root } = await mountPanel(ConsoleDrawer);
    const at = new Date(2025, 0, 2, 12, 0, 1).getTime();
    store.appendLines([line("[12:00:00] [Render thread/INFO]: Loaded 7 mods", "game", at)]);
    store.openPanel("console");
    flushSync();
    const row = root.querySelector(".line")!;
    expect(row.querySelector(".time")?.textContent).toBe("12:00:01");
    expect(row.querySelector(".text")?.textContent).toBe("[Render thread/INFO]: Loaded 7 mods");
    expect(row.textContent?.match(/\d{2}:\d{2}:\d{2}/g)).toEqual(["12:00:01"]);
  });

  it("filters to problems: errors and warnings by text, and lines from the error source", async () => {
    const { store, root } = await mountPanel(ConsoleDrawer);
    store.appendLines([
      line("[Render thread/INFO] [minecraft/Minecraft]: Setting user: Alice"),
      line("[Render thread/WARN] [minecraft/ModelBakery]: Missing texture"),
      line("Download failed: java.net.SocketException: reset", "launcher"),
      line("Reading the pack manifest", "launcher"),
      line("Launcher update failed: disk full", "error"),
    ]);
    store.openPanel("console");
    flushSync();
    expect(shownTexts(root)).toHaveLength(5);

    click(byText(root, "[role=tab]", "Problems"));
    expect(shownTexts(root)).toEqual([
      "[Render thread/WARN] [minecraft/ModelBakery]: Missing texture",
      "Download failed: java.net.SocketException: reset",
      "Launcher update failed: disk full",
    ]);
    const rows = Array.from(root.querySelectorAll(".line"));
    expect(rows.map((r) => r.querySelector(".src")?.textContent)).toEqual(["game", "ovl", "error"]);
    expect(rows.map((r) => r.classList.contains("warning"))).toEqual([true, false, false]);
    expect(rows[1].classList.contains("error")).toBe(true);

    click(byText(root, "[role=tab]", "Game"));
    expect(shownTexts(root)).toEqual([
      "[Render thread/INFO] [minecraft/Minecraft]: Setting user: Alice",
      "[Render thread/WARN] [minecraft/ModelBakery]: Missing texture",
    ]);
    click(byText(root, "[role=tab]", "Launcher"));
    expect(shownTexts(root)).toHaveLength(3);

    // Rows are reused between filters; each must take its new line's colours.
    click(byText(root, "[role=tab]", "Game"));
    click(byText(root, "[role=tab]", "Problems"));
    const again = Array.from(root.querySelectorAll(".line"));
    expect(again.map((r) => r.className.replace(/\s*svelte-\S+/g, ""))).toEqual([
      "line warning",
      "line error",
      "line plain",
    ]);
    expect(again.map((r) => r.querySelector(".src")?.className.replace(/\s*svelte-\S+/g, ""))).toEqual([
      "src game",
      "src ovl",
      "src error",
    ]);
  });

  it("copies the visible lines and says how many", async () => {
    let copied = "";
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (t: string) => void (copied = t) },
    });
    const { store, root, settled } = await mountPanel(ConsoleDrawer);
    const t = new Date(2025, 4, 6, 21, 3, 9).getTime();
    store.appendLines([line("plain", "game", t), line("ERROR boom", "game", t), line("Exception here", "launcher", t)]);
    store.openPanel("console");
    flushSync();
    click(byText(root, "[role=tab]", "Problems"));
    click(button(root, "Copy visible lines"));
    await settled();
    expect(copied).toBe("[21:03:09] [game] ERROR boom\n[21:03:09] [ovl] Exception here");
    expect(store.toasts.map((x) => x.text)).toContain("Copied 2 lines.");
    delete (navigator as { clipboard?: unknown }).clipboard;
  });

  it("clears through the back end and empties the view", async () => {
    const { be, store, root, settled } = await mountPanel(ConsoleDrawer, { ClearConsole: () => null });
    store.appendLines([line("one"), line("two")]);
    store.openPanel("console");
    flushSync();
    click(button(root, "Clear"));
    await settled();
    expect(be.count("ClearConsole")).toBe(1);
    expect(shownTexts(root)).toEqual([]);
    expect(root.textContent).toContain("Nothing here yet.");
  });

  it("stops following when scrolled up and follows again from the button", async () => {
    const { store, root } = await mountPanel(ConsoleDrawer);
    store.openPanel("console");
    flushSync();
    const list = root.querySelector<HTMLElement>("#console-lines")!;
    // jsdom has no layout: give the list a size to scroll in.
    let top = 0;
    Object.defineProperties(list, {
      scrollHeight: { configurable: true, get: () => 1000 },
      clientHeight: { configurable: true, get: () => 200 },
      scrollTop: { configurable: true, get: () => top, set: (v: number) => (top = Math.min(v, 800)) },
    });
    const follow = button(root, "Follow output")!;
    store.appendLines([line("a")]);
    flushSync();
    expect(top).toBe(800);

    top = 780; // 20 px from the bottom still follows
    list.dispatchEvent(new Event("scroll"));
    flushSync();
    expect(follow.getAttribute("aria-pressed")).toBe("true");

    top = 700;
    list.dispatchEvent(new Event("scroll"));
    flushSync();
    expect(follow.getAttribute("aria-pressed")).toBe("false");
    store.appendLines([line("b")]);
    flushSync();
    expect(top).toBe(700);

    click(follow);
    expect(top).toBe(800);
    expect(follow.getAttribute("aria-pressed")).toBe("true");
  });
});
