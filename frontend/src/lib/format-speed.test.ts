import { describe, expect, it } from "vitest";
import { formatRate, formatTimeLeft, speedLine } from "./format";

describe("formatTimeLeft", () => {
  it.each([
    [0, ""],
    [-3, ""],
    [Number.NaN, ""],
    [Number.POSITIVE_INFINITY, ""],
    [0.2, "about 1 s left"],
    [4.1, "about 5 s left"],
    [9.4, "about 10 s left"],
    [12, "about 10 s left"],
    [19.6, "about 20 s left"],
    [23, "about 25 s left"],
    [57, "about 55 s left"],
    [58, "about 1 min left"],
    [89, "about 1 min left"],
    [91, "about 2 min left"],
    [170, "about 3 min left"],
    [89 * 60, "about 89 min left"],
    [90 * 60, "about 2 h left"],
    [5 * 3600 + 600, "about 5 h left"],
  ])("%s s reads %j", (seconds, want) => {
    expect(formatTimeLeft(seconds)).toBe(want);
  });
});

describe("speedLine", () => {
  const at = (over: Partial<Parameters<typeof speedLine>[0]>) => ({ doneBytes: 0, totalBytes: 0, ...over });
  it.each([
    ["bytes moving with a total", at({ rate: 4_200_000, doneBytes: 16_000_000, totalBytes: 100_000_000 }), "4.2 MB/s · about 20 s left"],
    ["minutes left", at({ rate: 250_000, doneBytes: 5_000_000, totalBytes: 50_000_000 }), "250 KB/s · about 3 min left"],
    ["no total to count down", at({ rate: 4_200_000, doneBytes: 300 }), "4.2 MB/s"],
    ["the total reached", at({ rate: 900, doneBytes: 2_000, totalBytes: 2_000 }), "900 B/s"],
    ["nothing moving", at({ rate: 0, doneBytes: 10, totalBytes: 100 }), ""],
    ["an older back end without a rate", at({ doneBytes: 10, totalBytes: 100 }), ""],
    ["stalled", at({ rate: 0, stalled: true, doneBytes: 10, totalBytes: 100 }), "Waiting for the server…"],
    ["stalled while the rate fades", at({ rate: 1200, stalled: true, doneBytes: 10, totalBytes: 100 }), "Waiting for the server…"],
  ])("%s: %j", (_, p, want) => {
    expect(speedLine(p)).toBe(want);
  });

  it("writes the rate in the size unit of the amounts", () => {
    expect(formatRate(1_234_567)).toBe("1.2 MB/s");
    expect(formatRate(999)).toBe("999 B/s");
  });
});
