import { describe, expect, it } from "vitest";
import fs from "node:fs";
import path from "node:path";

// The page's colour tokens as app.css declares them.
const css = fs.readFileSync(path.resolve(__dirname, "app.css"), "utf8");
const token = (name: string): number[] => {
  const m = css.match(new RegExp(`--${name}:\\s*([^;]+);`));
  if (!m) throw new Error(`no --${name} in app.css`);
  const v = m[1].trim();
  const hex = v.match(/^#([0-9a-f]{6})$/i);
  if (hex) return [0, 2, 4].map((i) => parseInt(hex[1].slice(i, i + 2), 16)).concat(1);
  const rgba = v.match(/^rgba\((\d+),\s*(\d+),\s*(\d+),\s*([\d.]+)\)$/);
  if (rgba) return rgba.slice(1).map(Number);
  throw new Error(`--${name} is neither #rrggbb nor rgba(): ${v}`);
};

const over = (top: number[], under: number[]) => top.slice(0, 3).map((c, i) => top[3] * c + (1 - top[3]) * under[i]);
const luminance = (rgb: number[]) => {
  const [r, g, b] = rgb.map((c) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const contrast = (a: number[], b: number[]) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

describe("theme colours", () => {
  // The footer's glass over the page's ground: where the stage names of the status area stand.
  const footer = over(token("glass-bg"), token("bg"));

  it.each([
    ["pending", "ink-faint"],
    ["done", "gold"],
    ["current", "arcane"],
  ])("a %s stage name (--%s) reaches 4.5:1 on the footer", (_, name) => {
    expect(contrast(token(name), footer)).toBeGreaterThanOrEqual(4.5);
  });

  it("computes contrast as WCAG does", () => {
    expect(contrast([255, 255, 255], [0, 0, 0])).toBeCloseTo(21, 5);
    expect(contrast([118, 118, 118], [255, 255, 255])).toBeCloseTo(4.54, 2);
  });
});
