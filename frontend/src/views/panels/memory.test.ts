import { describe, expect, it } from "vitest";
import { installedGB, memoryRange } from "./memory";

describe("memoryRange", () => {
  it.each([
    // machine MiB, slider max, band end
    [8192, 6144, 6144],
    [16384, 14336, 10240],
    [65536, 32768, 10240],
    [40000, 32768, 10240],
    [12000, 9728, 9728],
    [4096, 4096, 4096],
    [2048, 4096, 4096],
    [0, 14336, 10240],
  ])("a machine with %i MiB offers 2048 to %i MiB, suited band up to %i", (system, max, bandTo) => {
    const r = memoryRange(system);
    expect(r).toMatchObject({ min: 2048, max, step: 512, bandFrom: 4096, bandTo });
    expect((r.max - r.min) % r.step).toBe(0);
  });

  it("takes an unknown machine as 16 GB", () => {
    expect(memoryRange(0).systemMB).toBe(16384);
    expect(installedGB(memoryRange(0).systemMB)).toBe("16 GB");
  });

  it.each([
    [8192, "8 GB"],
    [16000, "16 GB"],
    [15871, "15 GB"],
  ])("rounds %i MiB installed to %s", (mb, text) => {
    expect(installedGB(mb)).toBe(text);
  });
});
