import { describe, expect, it } from "vitest";
import { errorText, formatBytes, formatClock, formatMemory, formatNewsDate, hostOf, isRussian, langOf } from "./format";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [undefined, "0 B"],
    [null, "0 B"],
    [Number.NaN, "0 B"],
    [1, "1 B"],
    [999, "999 B"],
    [1000, "1.0 KB"],
    [1250, "1.3 KB"],
    [1500, "1.5 KB"],
    [9_949, "9.9 KB"],
    [9_999, "10 KB"],
    [12_345, "12 KB"],
    [999_999, "1.0 MB"],
    [1_234_567, "1.2 MB"],
    [12_345_678, "12 MB"],
    [87_562_000, "88 MB"],
    [734_003_200, "734 MB"],
    [2_500_000_000, "2.5 GB"],
    [1_500_000_000_000, "1500 GB"],
  ])("%s bytes → %s", (n, want) => {
    expect(formatBytes(n as number | null | undefined)).toBe(want);
  });
});

describe("formatMemory", () => {
  it.each([
    [6144, "6 GB"],
    [4608, "4.5 GB"],
    [1024, "1 GB"],
    [512, "0.5 GB"],
    [5000, "4.9 GB"],
  ])("%s MiB → %s", (mib, want) => {
    expect(formatMemory(mib)).toBe(want);
  });
});

describe("formatNewsDate", () => {
  it.each([
    ["", false, ""],
    [undefined, false, ""],
    ["next Tuesday", false, "next Tuesday"],
    ["2025-03-14", false, "14 Mar 2025"],
    ["2025-03-14", true, "14 мар. 2025 г."],
    ["2025-02-28T12:00:00Z", false, "28 Feb 2025"],
    ["2025-05-01", true, "1 мая 2025 г."],
    ["1740744000", false, "28 Feb 2025"],
    ["1740744000000", false, "28 Feb 2025"],
    ["1.740744e+09", false, "28 Feb 2025"],
  ])("%j (russian %s) → %j", (text, russian, want) => {
    expect(formatNewsDate(text, russian)).toBe(want);
  });

  it("names every month as Intl's British English and Russian styles do", () => {
    for (const [russian, locale] of [
      [false, "en-GB"],
      [true, "ru-RU"],
    ] as const) {
      const intl = new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" });
      for (let m = 0; m < 12; m++) {
        const at = Date.UTC(2025, m, 9);
        expect(formatNewsDate(new Date(at).toISOString().slice(0, 10), russian)).toBe(intl.format(at));
      }
    }
  });
});

describe("formatClock", () => {
  it.each([
    [new Date(2025, 0, 2, 7, 5, 9), "07:05:09"],
    [new Date(2025, 0, 2, 0, 0, 0), "00:00:00"],
    [new Date(2025, 0, 2, 23, 59, 59, 999), "23:59:59"],
    [new Date(2025, 6, 2, 13, 30, 0), "13:30:00"],
  ])("%s → %s", (d, want) => {
    expect(formatClock(d.getTime())).toBe(want);
  });
});

describe("hostOf", () => {
  it.each([
    ["https://pack.test/pack/manifest.json", "pack.test"],
    ["http://127.0.0.1:8080/x?y=1", "127.0.0.1:8080"],
    ["https://auth.test:8443/api", "auth.test:8443"],
    ["play.test:25565", "play.test:25565"],
    ["not a url", "not a url"],
    ["", ""],
  ])("%j → %j", (text, want) => {
    expect(hostOf(text)).toBe(want);
  });
});

describe("Cyrillic detection", () => {
  it.each([
    ["Совет гильдий", true],
    ["Patch 2.4 — обновление", true],
    ["Ёж", true],
    ["\u04FF", true],
    ["\u0400", true],
    ["\u0500", false],
    ["The Ember Gate opens", false],
    ["", false],
  ])("%j → %s", (text, russian) => {
    expect(isRussian(text)).toBe(russian);
    expect(langOf(text)).toBe(russian ? "ru" : undefined);
  });
});

describe("errorText", () => {
  it.each([
    [new Error("boom"), "boom"],
    ["plain text", "plain text"],
    [{ message: "from an object" }, "from an object"],
    [42, "42"],
    [null, "null"],
  ])("%j → %j", (e, want) => {
    expect(errorText(e)).toBe(want);
  });
});
