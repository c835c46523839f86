import { describe, expect, it } from "vitest";
import {
  classify,
  copyText,
  matches,
  shownText,
  sourceLabel,
  visibleLines,
  VISIBLE_LINES,
  type ConsoleTab,
} from "./console-lines";
import { formatClock } from "../../lib/format";
import type { LogLine } from "../../lib/types";

const line = (text: string, source = "game", time = 0): LogLine => ({ source, text, time });

describe("classify", () => {
  it.each([
    ["[Render thread/ERROR] [minecraft/Main]: Crash", "error"],
    ["[main/FATAL] [loader]: gone", "error"],
    ["ERROR: no display", "error"],
    ["java.lang.NullPointerException: boom", "error"],
    ["Caused by: SomeException", "error"],
    ["\tat net.minecraft.Main.main(Main.java:10)", "error"],
    ["    at foo.Bar(Bar.java)", "error"],
    ["[Render thread/WARN] [minecraft/ModelBakery]: Missing texture", "warning"],
    ["WARN something odd", "warning"],
    ["WARNING: deprecated flag", "warning"],
    // The words count only as words, and a stack frame only with its indent.
    ["TERRORS of the deep", "plain"],
    ["error: lower case is ordinary text", "plain"],
    ["WARNINGS and FOREWARNED", "plain"],
    ["at the gate", "plain"],
    ["[Render thread/INFO] [minecraft/Minecraft]: Setting user: Alice", "plain"],
  ])("%j is %s", (text, level) => {
    expect(classify(text)).toBe(level);
  });

  it("prefers error over warning", () => {
    expect(classify("[main/WARN] wrapped IOException")).toBe("error");
  });
});

describe("filters", () => {
  const lines = [
    line("Setting user: Alice", "game"),
    line("[Worker/WARN] [mod]: slow", "game"),
    line("Connecting to the pack server", "launcher"),
    line("java.io.IOException while fetching", "launcher"),
    line("Launcher update failed: no space", "error"),
  ];
  const pick = (tab: ConsoleTab) => lines.filter((l) => matches(l, tab)).map((l) => l.text);

  it("splits by source and by trouble", () => {
    expect(pick("all")).toHaveLength(5);
    expect(pick("game")).toEqual(["Setting user: Alice", "[Worker/WARN] [mod]: slow"]);
    expect(pick("launcher")).toEqual([
      "Connecting to the pack server",
      "java.io.IOException while fetching",
      "Launcher update failed: no space",
    ]);
    expect(pick("problems")).toEqual([
      "[Worker/WARN] [mod]: slow",
      "java.io.IOException while fetching",
      "Launcher update failed: no space",
    ]);
  });

  it("keeps the last lines of the filtered list, not of the whole console", () => {
    const many: LogLine[] = [];
    for (let i = 0; i < 4000; i++) many.push(line(i % 2 ? `plain ${i}` : `ERROR ${i}`, "game", i));
    const shown = visibleLines(many, "problems");
    expect(shown).toHaveLength(VISIBLE_LINES);
    expect(shown[0].text).toBe(`ERROR ${4000 - 2 * VISIBLE_LINES}`);
    expect(shown.at(-1)!.text).toBe("ERROR 3998");
    expect(visibleLines(many.slice(0, 10), "all")).toHaveLength(10);
  });
});

describe("copy", () => {
  it("writes time, source label and text per line", () => {
    const t = new Date(2025, 0, 2, 9, 5, 7).getTime();
    const text = copyText([line("hello", "game", t), line("boom", "error", t), line("ready", "launcher", t)]);
    const clock = formatClock(t);
    expect(clock).toBe("09:05:07");
    expect(text).toBe(`[${clock}] [game] hello\n[${clock}] [error] boom\n[${clock}] [ovl] ready`);
  });

  it("shows one time per game line: the game's own is left out", () => {
    const t = new Date(2025, 0, 2, 9, 5, 7).getTime();
    const cases: Array<[LogLine, string]> = [
      [line("[09:05:06] [Render thread/INFO]: Loaded", "game", t), "[Render thread/INFO]: Loaded"],
      [line("[09:05:06.123] [main/WARN] [mixin]: slow", "game", t), "[main/WARN] [mixin]: slow"],
      [line("[Render thread/INFO]: no time", "game", t), "[Render thread/INFO]: no time"],
      [line("[09:05:06] from the launcher", "launcher", t), "[09:05:06] from the launcher"],
      [line("  at net.minecraft.Main.main", "game", t), "  at net.minecraft.Main.main"],
    ];
    for (const [l, want] of cases) expect(shownText(l)).toBe(want);
    expect(copyText([cases[0][0]])).toBe("[09:05:07] [game] [Render thread/INFO]: Loaded");
  });

  it.each([
    ["game", "game"],
    ["error", "error"],
    ["launcher", "ovl"],
    ["anything", "ovl"],
  ])("labels the source %s as %s", (source, label) => {
    expect(sourceLabel(source)).toBe(label);
  });
});
