import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import jpeg from "jpeg-js";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

// The page's build runs the picture script; here it runs twice, as a build would, into two folders of our own.
const SCRIPT = path.resolve(__dirname, "../../../scripts/pictures.mjs");
const NAMES = ["peaks", "aurora", "chapter-house"];
const run = promisify(execFile);
const dirs: string[] = [];
// Decoding full-size pictures in plain JavaScript takes seconds on a busy machine.
const DECODE_MS = 60_000;

async function paint(): Promise<string> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "pictures-"));
  dirs.push(dir);
  await Promise.all(NAMES.map((n) => run(process.execPath, [SCRIPT, dir, n])));
  return dir;
}

let first = "";
let second = "";
beforeAll(async () => {
  [first, second] = await Promise.all([paint(), paint()]);
}, 240_000);

afterAll(() => dirs.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

describe("pictures.mjs", () => {
  it("paints three JPEG pictures of 1920 by 1080, each under 300 KB, and nothing else", () => {
    expect(fs.readdirSync(first).sort()).toEqual(NAMES.map((n) => `${n}.jpg`).sort());
    for (const n of NAMES) {
      const bytes = fs.readFileSync(path.join(first, `${n}.jpg`));
      expect(bytes.length).toBeLessThan(300 * 1024);
      expect([...bytes.subarray(0, 2)]).toEqual([0xff, 0xd8]);
      expect([...bytes.subarray(-2)]).toEqual([0xff, 0xd9]);
      const img = jpeg.decode(bytes, { useTArray: true });
      expect([img.width, img.height]).toEqual([1920, 1080]);
    }
  }, DECODE_MS);

  it("paints the same bytes every time", () => {
    for (const n of NAMES) {
      expect(fs.readFileSync(path.join(second, `${n}.jpg`)).equals(fs.readFileSync(path.join(first, `${n}.jpg`)))).toBe(
        true,
      );
    }
  });

  it("paints three different night scenes: dark on the whole, with points of light", () => {
    const stats = NAMES.map((n) => {
      const { data } = jpeg.decode(fs.readFileSync(path.join(first, `${n}.jpg`)), { useTArray: true });
      let sum = 0;
      let bright = 0;
      for (let i = 0; i < data.length; i += 4) {
        const l = (0.2126 * data[i] + 0.7152 * data[i + 1] + 0.0722 * data[i + 2]) / 255;
        sum += l;
        if (l > 0.6) bright++;
      }
      return { mean: sum / (data.length / 4), bright };
    });
    for (const s of stats) {
      expect(s.mean).toBeGreaterThan(0.02);
      expect(s.mean).toBeLessThan(0.3);
      expect(s.bright).toBeGreaterThan(50);
    }
    const digests = NAMES.map((n) => fs.readFileSync(path.join(first, `${n}.jpg`)).toString("base64").slice(-2000));
    expect(new Set(digests).size).toBe(3);
  }, DECODE_MS);

  it("refuses a picture it does not know", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "pictures-"));
    dirs.push(dir);
    await expect(run(process.execPath, [SCRIPT, dir, "lighthouse"])).rejects.toThrow(/unknown picture lighthouse/);
    expect(fs.readdirSync(dir)).toEqual([]);
  });
});
