import { describe, expect, it } from "vitest";
import {
  GRID,
  HUES,
  LIFE_MAX,
  LIFE_MIN,
  PARTICLE_COUNT,
  cell,
  colour,
  createField,
  opacity,
  seeded,
  spawn,
  step,
  type Particle,
} from "./particles";

const W = 2560;
const H = 1560;

function expectSound(p: Particle) {
  expect(HUES).toContain(p.hue);
  expect([2, 3]).toContain(p.cells);
  expect(Number.isInteger(p.life)).toBe(true);
  expect(p.life).toBeGreaterThanOrEqual(LIFE_MIN);
  expect(p.life).toBeLessThanOrEqual(LIFE_MAX);
  expect(p.age).toBeGreaterThanOrEqual(0);
  expect(p.age).toBeLessThan(p.life);
  const c = cell(p);
  expect(Math.abs(c.x % GRID)).toBe(0);
  expect(Math.abs(c.y % GRID)).toBe(0);
  expect(c.size).toBe(p.cells * GRID);
  expect(Math.abs(c.x - p.x)).toBeLessThanOrEqual(GRID / 2);
  expect(Math.abs(c.y - p.y)).toBeLessThanOrEqual(GRID / 2);
}

describe("ember field", () => {
  it("starts with 70 embers scattered over the window, on the 2-pixel grid, in the given hues", () => {
    const field = createField(W, H, seeded(1));
    expect(PARTICLE_COUNT).toBe(70);
    expect(GRID).toBe(2);
    expect(field).toHaveLength(70);
    field.forEach(expectSound);
    // Scattered: over the whole height and at every stage of life, not all waiting at the bottom.
    expect(Math.min(...field.map((p) => p.y))).toBeLessThan(H * 0.2);
    expect(Math.max(...field.map((p) => p.y))).toBeGreaterThan(H * 0.8);
    expect(new Set(field.map((p) => p.age)).size).toBeGreaterThan(60);
  });

  it("keeps its count and its rules through several lifetimes", () => {
    const random = seeded(7);
    const field = createField(W, H, random);
    const hues = new Set<number>();
    const sizes = new Set<number>();
    for (let f = 0; f < 3 * LIFE_MAX; f++) {
      step(field, W, H, random);
      if (f % 97 === 0) {
        field.forEach(expectSound);
        field.forEach((p) => (hues.add(p.hue), sizes.add(cell(p).size)));
      }
    }
    expect(field).toHaveLength(70);
    expect([...hues].sort()).toEqual([...HUES].sort());
    expect([...sizes].sort()).toEqual([4, 6]);
  });

  it("rises slowly, swaying a little round its line, and is born again at the bottom", () => {
    const random = seeded(3);
    const p = spawn(W, H, random, false);
    expect(p.age).toBe(0);
    expect(p.y).toBeGreaterThanOrEqual(H);
    const field = [p];
    let last = p.y;
    for (let f = 1; f < p.life; f++) {
      step(field, W, H, random);
      expect(field[0]).toBe(p);
      expect(p.y).toBeLessThan(last);
      expect(last - p.y).toBeLessThan(2);
      expect(Math.abs(p.x - p.x0)).toBeLessThanOrEqual(p.sway + 1e-9);
      last = p.y;
    }
    step(field, W, H, random);
    expect(field[0]).not.toBe(p);
    expect(field[0].age).toBe(0);
    expect(field[0].y).toBeGreaterThanOrEqual(H);
  });

  it("fades in from nothing and out to nothing over its life", () => {
    const p = spawn(W, H, seeded(5), false);
    const at = (age: number) => opacity({ ...p, age });
    expect(at(0)).toBe(0);
    expect(at(p.life)).toBeCloseTo(0, 9);
    expect(at(p.life / 2)).toBeCloseTo(1, 9);
    expect(at(p.life / 4)).toBeGreaterThan(at(p.life / 8));
    expect(at((p.life * 3) / 4)).toBeLessThan(at((p.life * 5) / 8));
  });

  it("draws in the given hue at 80% saturation and 66% lightness", () => {
    expect(colour(172, 0.5)).toBe("hsla(172, 80%, 66%, 0.500)");
  });

  it("replays the same field from the same seed", () => {
    const run = () => {
      const random = seeded(11);
      const field = createField(W, H, random);
      for (let f = 0; f < 800; f++) step(field, W, H, random);
      return field;
    };
    expect(run()).toEqual(run());
  });
});
