import { describe, expect, it } from "vitest";
import {
  badgeText,
  detailLine,
  headKind,
  initialOf,
  newsHue,
  packLine,
  playDisabled,
  progressAmounts,
  stageMarks,
  statusMode,
} from "./screen";
import { pack, settings } from "../../lib/testing/fake-backend";
import type { GameState, Phase, Progress } from "../../lib/types";

const game = (phase: Phase, message = ""): GameState => ({ phase, message, exitCode: 0 });
const progress = (over: Partial<Progress> = {}): Progress => ({
  stage: "assets",
  label: "Downloading game assets",
  fraction: 0.5,
  overall: 0.4,
  doneBytes: 0,
  totalBytes: 0,
  doneFiles: 0,
  totalFiles: 0,
  ...over,
});

describe("stageMarks", () => {
  it.each([
    ["manifest", "C-------"],
    ["assets", "DDDC----"],
    ["launch", "DDDDDDDC"],
    ["", "--------"],
    ["unheard-of", "--------"],
  ])("marks the stages against %j", (stage, marks) => {
    const got = stageMarks(stage)
      .map((s) => ({ done: "D", current: "C", pending: "-" })[s.mark])
      .join("");
    expect(got).toBe(marks);
  });

  it("names the eight stages in order with their keys", () => {
    expect(stageMarks("java").map((s) => `${s.key}=${s.name}`)).toEqual([
      "manifest=Manifest",
      "java=Java runtime",
      "minecraft=Minecraft",
      "assets=Assets",
      "neoforge=NeoForge",
      "authlib=Authlib",
      "pack=Pack",
      "launch=Launch",
    ]);
  });
});

describe("newsHue", () => {
  it.each([
    ["announcement", 348],
    ["Объявление", 348],
    ["Lore", 40],
    ["лор", 40],
    ["Update", 172],
    ["ОБНОВЛЕНИЕ", 172],
    ["event", 265],
    ["Событие", 265],
    ["notice", 300],
    ["", 300],
    [null, 300],
  ])("gives %j the hue %i", (tag, hue) => {
    expect(newsHue(tag)).toBe(hue);
  });
});

describe("progressAmounts", () => {
  it.each([
    [
      "bytes win over files",
      { doneBytes: 1_234_567, totalBytes: 12_345_678, doneFiles: 3, totalFiles: 9 },
      "1.2 MB / 12 MB",
    ],
    ["files when no byte total", { doneFiles: 3, totalFiles: 9, doneBytes: 500 }, "3 / 9 files"],
    ["nothing without totals", { doneBytes: 10, doneFiles: 2 }, ""],
  ])("%s", (_, over, want) => {
    expect(progressAmounts(progress(over))).toBe(want);
  });
});

describe("badgeText", () => {
  it.each([
    [1, "1"],
    [9, "9"],
    [10, "9+"],
    [250, "9+"],
  ])("%i unread reads %j", (n, want) => expect(badgeText(n)).toBe(want));
});

describe("playDisabled", () => {
  const ready = pack();
  const gone = pack({ packVersion: "", offline: false, error: "dial tcp: refused", fileCount: 0 });
  const cached = pack({ packVersion: "", offline: true, error: "dial tcp: refused" });
  it.each([
    ["signed in, pack ready", true, game("idle"), ready, false],
    ["nobody signed in, pack ready", false, game("idle"), ready, true],
    ["pack unavailable, no offline copy", true, game("idle"), gone, true],
    ["no pack loaded at all", true, game("idle"), null, true],
    ["pack unavailable, offline copy", true, game("idle"), cached, false],
    ["after an error the button retries even without a pack", true, game("error", "boom"), gone, false],
    ["preparing", true, game("preparing"), ready, true],
    ["running", true, game("running"), ready, true],
  ] as const)("%s", (_, loggedIn, g, p, want) => {
    expect(playDisabled(loggedIn, g, p)).toBe(want);
  });
});

describe("statusMode", () => {
  it.each([
    [game("preparing"), progress(), "progress"],
    [game("preparing"), null, "idle"],
    [game("running"), null, "running"],
    [game("error", "x"), null, "idle"],
    [game("idle"), progress(), "idle"],
  ] as const)("%j with progress %j is %s", (g, p, want) => {
    expect(statusMode(g, p)).toBe(want);
  });
});

describe("idle status lines", () => {
  it.each([
    [
      "a pack with files",
      pack({ packVersion: "2.4.0", fileCount: 214, totalBytes: 734_003_200 }),
      "Pack 2.4.0",
      "214 files · 734 MB",
    ],
    ["a pack without files", pack({ fileCount: 0 }), "Pack 2.4.0", ""],
    ["no pack", null, "Pack unavailable", ""],
  ])("%s", (_, p, title, files) => {
    expect(packLine(p)).toEqual({ title, files });
  });

  const joins = "Minecraft 1.21.1 · NeoForge 21.1.77 · 6 GB memory · joins play.test:25565";
  it.each([
    ["the game's message in the error phase", game("error", "Stopped."), pack(), settings, "Stopped.", true],
    [
      "an offline pack",
      game("idle"),
      pack({ offline: true, error: "refused" }),
      settings,
      "The pack server cannot be reached.",
      true,
    ],
    ["a pack error as it is", game("idle"), pack({ error: "Damaged manifest." }), settings, "Damaged manifest.", true],
    ["versions, memory and the server joined", game("idle"), pack(), settings, joins, false],
    [
      "no joining when automatic joining is off",
      game("idle"),
      pack(),
      { ...settings, autoConnect: false, memoryMB: 4608 },
      "Minecraft 1.21.1 · NeoForge 21.1.77 · 4.5 GB memory ",
      false,
    ],
    [
      "no joining without a server address",
      game("idle"),
      pack({ serverAddress: "" }),
      settings,
      "Minecraft 1.21.1 · NeoForge 21.1.77 · 6 GB memory ",
      false,
    ],
  ] as const)("%s", (_, g, p, s, want, fault) => {
    expect(detailLine(g, p, s)).toEqual({ text: want, fault });
  });
});

describe("heads", () => {
  it.each([
    ["Aldric", "A"],
    ["  maerwen", "m"],
    ["Ærin", "Æ"],
    ["", "?"],
    [null, "?"],
  ])("the initial of %j is %j", (name, want) => expect(initialOf(name)).toBe(want));

  it.each([
    ["data:image/png;base64,iVBOR", "pixel"],
    ["data:image/PNG,abc", "pixel"],
    ["data:image/jpeg;base64,/9j/", "portrait"],
    ["data:image/svg+xml,%3Csvg", "portrait"],
    ["https://portraits.test/a.png", "portrait"],
  ] as const)("%s is drawn as a %s", (src, kind) => expect(headKind(src)).toBe(kind));
});
