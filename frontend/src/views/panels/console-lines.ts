// How the console drawer sorts, filters and copies lines.
import { formatClock } from "../../lib/format";
import type { LogLine } from "../../lib/types";

export type ConsoleTab = "all" | "game" | "launcher" | "problems";
export type Level = "error" | "warning" | "plain";

export const CONSOLE_TABS: ReadonlyArray<{ id: ConsoleTab; label: string }> = [
  { id: "all", label: "All" },
  { id: "game", label: "Game" },
  { id: "launcher", label: "Launcher" },
  { id: "problems", label: "Problems" },
];

/** The drawer renders no more than this many of the filtered lines. */
export const VISIBLE_LINES = 1500;

const errorMarks = /\/ERROR\]|\/FATAL\]|\bERROR\b|Exception|^\s+at /;
const warningMarks = /\/WARN\]|\bWARN(ING)?\b/;

/** Reads a line's severity from its text alone, the way log4j and Java stack traces print it. */
export function classify(text: string): Level {
  if (errorMarks.test(text)) return "error";
  if (warningMarks.test(text)) return "warning";
  return "plain";
}

export function sourceLabel(source: string): "game" | "error" | "ovl" {
  return source === "game" || source === "error" ? source : "ovl";
}

export function matches(line: LogLine, tab: ConsoleTab): boolean {
  switch (tab) {
    case "all":
      return true;
    case "game":
      return line.source === "game";
    case "launcher":
      return line.source !== "game";
    case "problems":
      return line.source === "error" || classify(line.text) !== "plain";
  }
}

export function visibleLines(lines: readonly LogLine[], tab: ConsoleTab): LogLine[] {
  const picked = tab === "all" ? lines.slice() : lines.filter((l) => matches(l, tab));
  return picked.length > VISIBLE_LINES ? picked.slice(picked.length - VISIBLE_LINES) : picked;
}

// The time the game's logger writes first, "[12:00:00] " (or with milliseconds): the drawer has its own.
const gameClock = /^\[\d{1,2}:\d{2}:\d{2}(?:[.,]\d{1,3})?\] ?/;

/** The text the drawer shows for a line: a game line without the game's own time. */
export function shownText(line: LogLine): string {
  return line.source === "game" ? line.text.replace(gameClock, "") : line.text;
}

/** One line per entry, "[time] [source] text", as the drawer shows them. */
export function copyText(lines: readonly LogLine[]): string {
  return lines.map((l) => `[${formatClock(l.time)}] [${sourceLabel(l.source)}] ${shownText(l)}`).join("\n");
}
