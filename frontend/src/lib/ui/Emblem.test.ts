import { afterEach, describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import Emblem, { heptagram, STAR_RADIUS } from "./Emblem.svelte";

const mounted: ReturnType<typeof mount>[] = [];
afterEach(() => {
  mounted.splice(0).forEach((m) => unmount(m));
  document.body.innerHTML = "";
});

function render(props: { size?: number; ring?: boolean; spin?: boolean } = {}): SVGSVGElement {
  const target = document.createElement("div");
  document.body.append(target);
  mounted.push(mount(Emblem, { target, props }));
  flushSync();
  return target.querySelector("svg")!;
}

const TAU = 2 * Math.PI;
// Which heptagon corner (0 at the top, clockwise) a point of the star is.
const corner = ([x, y]: [number, number]) => {
  const a = (Math.atan2(y - 100, x - 100) + Math.PI / 2 + TAU) % TAU;
  return Math.round(a / (TAU / 7)) % 7;
};

describe("heptagram", () => {
  it("takes every third corner of a heptagon of radius 62, starting at the top", () => {
    const pts = heptagram();
    expect(STAR_RADIUS).toBe(62);
    expect(pts).toHaveLength(7);
    expect(pts[0][0]).toBeCloseTo(100, 9);
    expect(pts[0][1]).toBeCloseTo(38, 9);
    for (const [x, y] of pts) expect(Math.hypot(x - 100, y - 100)).toBeCloseTo(62, 9);
    // Exactly on the corners, each one once, stepping three corners at a time: {7/3}.
    for (const p of pts) {
      const a = Math.atan2(p[1] - 100, p[0] - 100) + Math.PI / 2;
      expect(Math.abs(a / (TAU / 7) - Math.round(a / (TAU / 7)))).toBeLessThan(1e-9);
    }
    expect(pts.map(corner)).toEqual([0, 3, 6, 2, 5, 1, 4]);
  });

  it("is what the emblem draws", () => {
    const drawn = render()
      .querySelector("polygon")!
      .getAttribute("points")!
      .split(" ")
      .map((p) => p.split(",").map(Number));
    expect(drawn).toHaveLength(7);
    heptagram().forEach(([x, y], i) => {
      expect(drawn[i][0]).toBeCloseTo(x, 1);
      expect(drawn[i][1]).toBeCloseTo(y, 1);
    });
  });
});

describe("Emblem", () => {
  it("is a 200 by 200 drawing at the requested size, 64 px by default, hidden from assistive technology", () => {
    for (const [props, size] of [[{}, "64"], [{ size: 22 }, "22"], [{ size: 520 }, "520"]] as const) {
      const svg = render(props);
      expect(svg.getAttribute("viewBox")).toBe("0 0 200 200");
      expect(svg.getAttribute("width")).toBe(size);
      expect(svg.getAttribute("height")).toBe(size);
      expect(svg.getAttribute("aria-hidden")).toBe("true");
    }
  });

  it.each([
    [true, [94, 86, 64]],
    [false, []],
  ])("ring %s: the rings and the inscription come and go together; the star and the heart stay", (ring, radii) => {
    const svg = render({ ring });
    const inRing = [...svg.querySelectorAll(".ring circle")].map((c) => Number(c.getAttribute("r")));
    expect(inRing).toEqual(radii);
    expect(svg.querySelectorAll("textPath").length).toBe(ring ? 1 : 0);
    expect(svg.querySelector(".ring") !== null).toBe(ring);
    expect(svg.querySelector(".star polygon")).not.toBeNull();
    expect(svg.querySelector(".heart .eye")).not.toBeNull();
    if (ring) {
      // The inscription runs along a circle of radius 74 round the centre.
      const d = svg.querySelector(`path${svg.querySelector("textPath")!.getAttribute("href")}`)!.getAttribute("d")!;
      expect(d).toMatch(/^M 100 26 A 74 74 0 0 1 100 174 A 74 74 0 0 1 100 26$/);
      expect(svg.querySelector("textPath")!.textContent!.trim()).toMatch(/^[A-Z ·]+$/);
    }
  });

  it.each([true, false])("spin %s marks the drawing for turning", (spin) => {
    const svg = render({ spin });
    expect(svg.classList.contains("spin")).toBe(spin);
  });

  it("gives every emblem on the page its own inscription path", () => {
    const a = render({ spin: true });
    const b = render();
    const hrefs = [a, b].map((svg) => svg.querySelector("textPath")!.getAttribute("href")!);
    expect(hrefs[0]).not.toBe(hrefs[1]);
    for (const [i, svg] of [a, b].entries()) {
      const id = hrefs[i].slice(1);
      expect(document.querySelectorAll(`[id="${id}"]`)).toHaveLength(1);
      expect(svg.querySelector(`path[id="${id}"]`)).not.toBeNull();
    }
  });
});
