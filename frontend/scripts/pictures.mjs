#!/usr/bin/env node
// Paints the page's three background pictures ("peaks", "aurora", "chapter-house") from fixed seeds, so
// that every build writes the same bytes; nothing is downloaded.
//
//   node scripts/pictures.mjs OUT_DIR [NAME...]
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import jpeg from "jpeg-js";

export const WIDTH = 1920;
export const HEIGHT = 1080;
const QUALITY = 88;

// ---------------------------------------------------------------------------------------------------------------
// Colour, randomness and noise.

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);
const INK = hex("#07060b");
const NIGHT = hex("#0d0a14");
const GOLD = hex("#d8b46a");
const GOLD_BRIGHT = hex("#f5dc9f");
const CRIMSON = hex("#c3243f");
const CRIMSON_DEEP = hex("#5c0c1d");
const ARCANE = hex("#6fe3d6");

const clamp = (x, a = 0, b = 1) => (x < a ? a : x > b ? b : x);
const mix = (a, b, t) => a + (b - a) * t;
const smooth = (a, b, x) => {
  const t = clamp((x - a) / (b - a));
  return t * t * (3 - 2 * t);
};
const mixc = (a, b, t) => [mix(a[0], b[0], t), mix(a[1], b[1], t), mix(a[2], b[2], t)];

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function hash(x, y, seed) {
  let h = Math.imul(x, 0x27d4eb2d) ^ Math.imul(y, 0x165667b1) ^ Math.imul(seed, 0x9e3779b1);
  h = Math.imul(h ^ (h >>> 15), 0x85ebca6b);
  h = Math.imul(h ^ (h >>> 13), 0xc2b2ae35);
  return (h ^ (h >>> 16)) >>> 0;
}

const GX = Float64Array.from({ length: 16 }, (_, i) => Math.cos((i * Math.PI) / 8));
const GY = Float64Array.from({ length: 16 }, (_, i) => Math.sin((i * Math.PI) / 8));

// Gradient noise in about [-1, 1].
function noise(x, y, seed) {
  const ix = Math.floor(x);
  const iy = Math.floor(y);
  const fx = x - ix;
  const fy = y - iy;
  const h00 = hash(ix, iy, seed) & 15;
  const h10 = hash(ix + 1, iy, seed) & 15;
  const h01 = hash(ix, iy + 1, seed) & 15;
  const h11 = hash(ix + 1, iy + 1, seed) & 15;
  const g00 = GX[h00] * fx + GY[h00] * fy;
  const g10 = GX[h10] * (fx - 1) + GY[h10] * fy;
  const g01 = GX[h01] * fx + GY[h01] * (fy - 1);
  const g11 = GX[h11] * (fx - 1) + GY[h11] * (fy - 1);
  const ux = fx * fx * fx * (fx * (fx * 6 - 15) + 10);
  const uy = fy * fy * fy * (fy * (fy * 6 - 15) + 10);
  const a = g00 + (g10 - g00) * ux;
  const b = g01 + (g11 - g01) * ux;
  return 1.4 * (a + (b - a) * uy);
}

function fbm(x, y, seed, octaves = 5, gain = 0.5) {
  let sum = 0;
  let amp = 1;
  let norm = 0;
  for (let o = 0; o < octaves; o++) {
    sum += amp * noise(x, y, seed + o * 101);
    norm += amp;
    amp *= gain;
    // A rotation between octaves hides the lattice.
    const nx = 1.6 * x + 1.2 * y + 17.3;
    y = -1.2 * x + 1.6 * y + 9.1;
    x = nx;
  }
  return sum / norm;
}

// Sharp crests: 1 on a ridge line, falling off either side.
function ridged(x, y, seed, octaves = 5) {
  let sum = 0;
  let amp = 0.5;
  let prev = 1;
  for (let o = 0; o < octaves; o++) {
    const n = 1 - Math.abs(noise(x, y, seed + o * 131));
    const r = n * n * prev;
    sum += r * amp;
    prev = r;
    amp *= 0.5;
    x *= 2.03;
    y *= 2.03;
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------------------------
// A floating-point canvas.

class Canvas {
  constructor(w, h) {
    this.w = w;
    this.h = h;
    this.px = new Float32Array(w * h * 3);
  }

  add(i, c, k) {
    const p = this.px;
    p[i * 3] += c[0] * k;
    p[i * 3 + 1] += c[1] * k;
    p[i * 3 + 2] += c[2] * k;
  }

  over(i, c, a) {
    const p = this.px;
    p[i * 3] += (c[0] - p[i * 3]) * a;
    p[i * 3 + 1] += (c[1] - p[i * 3 + 1]) * a;
    p[i * 3 + 2] += (c[2] - p[i * 3 + 2]) * a;
  }

  // An additive halo whose brightness halves at radius r.
  glow(cx, cy, r, c, k, reach = 6) {
    const x0 = Math.max(0, Math.floor(cx - r * reach));
    const x1 = Math.min(this.w - 1, Math.ceil(cx + r * reach));
    const y0 = Math.max(0, Math.floor(cy - r * reach));
    const y1 = Math.min(this.h - 1, Math.ceil(cy + r * reach));
    for (let y = y0; y <= y1; y++) {
      for (let x = x0; x <= x1; x++) {
        const d2 = ((x - cx) ** 2 + (y - cy) ** 2) / (r * r);
        this.add(y * this.w + x, c, k / (1 + d2 * d2));
      }
    }
  }

  // A small soft dot, brightest at its centre, anti-aliased.
  dot(cx, cy, r, c, k) {
    const x0 = Math.max(0, Math.floor(cx - r - 1));
    const x1 = Math.min(this.w - 1, Math.ceil(cx + r + 1));
    const y0 = Math.max(0, Math.floor(cy - r - 1));
    const y1 = Math.min(this.h - 1, Math.ceil(cy + r + 1));
    for (let y = y0; y <= y1; y++) {
      for (let x = x0; x <= x1; x++) {
        const d = Math.hypot(x - cx, y - cy);
        const a = clamp(r + 0.5 - d) * (1 - 0.5 * (d / (r + 0.5)));
        if (a > 0) this.add(y * this.w + x, c, k * a);
      }
    }
  }

  stars(count, seed, top, bottom, occluded = () => false) {
    const r = rng(seed);
    for (let s = 0; s < count; s++) {
      const x = r() * this.w;
      const y = top + Math.pow(r(), 1.5) * (bottom - top);
      const b = Math.pow(r(), 5);
      const tint = r();
      if (occluded(x, y)) continue;
      const c = tint < 0.15 ? GOLD_BRIGHT : tint < 0.25 ? ARCANE : [0.92, 0.9, 1];
      const fade = 1 - smooth(bottom * 0.7, bottom, y);
      this.dot(x, y, 0.6 + b * 1.3, c, (0.25 + 1.2 * b) * fade);
      if (b > 0.45) this.glow(x, y, 2.5 + 5 * b, c, 0.12 * b * fade, 4);
    }
  }

  // Darker corners, a soft shoulder for highlights, a touch of paint texture, and the bytes.
  jpeg(seed) {
    const { w, h, px } = this;
    const data = Buffer.alloc(w * h * 4);
    for (let y = 0; y < h; y++) {
      const v = y / h - 0.5;
      for (let x = 0; x < w; x++) {
        const u = x / w - 0.5;
        const i = y * w + x;
        const vig = 1 - 0.55 * (u * u * 1.1 + v * v * 1.6);
        const grain = (hash(x, y, seed) / 4294967296 - 0.5) / 255;
        for (let ch = 0; ch < 3; ch++) {
          let c = px[i * 3 + ch] * vig;
          if (c > 0.75) c = 0.75 + 0.25 * (1 - Math.exp(-(c - 0.75) / 0.25));
          data[i * 4 + ch] = Math.round(clamp(c + grain) * 255);
        }
        data[i * 4 + 3] = 255;
      }
    }
    return jpeg.encode({ data, width: w, height: h }, QUALITY).data;
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Peaks: a valley between mountain ridges under a moonlit night sky, a lit keep deep in the valley.

function peaks() {
  const W = WIDTH;
  const H = HEIGHT;
  const c = new Canvas(W, H);
  const SKY_MID = hex("#1a1130");
  const SKY_LOW = hex("#3a1a38");
  const DUSK = mixc(CRIMSON_DEEP, GOLD, 0.35);
  const CLOUD_DARK = hex("#2a1d44");
  const CLOUD_LIT = hex("#8a7590");
  const moon = [0.79 * W, 0.17 * H];

  for (let y = 0; y < H * 0.8; y++) {
    const v = y / H;
    const grad = v < 0.35 ? mixc(INK, SKY_MID, smooth(0, 0.35, v)) : mixc(SKY_MID, SKY_LOW, smooth(0.35, 0.66, v));
    const band = smooth(0.08, 0.3, v) * (1 - smooth(0.45, 0.62, v));
    for (let x = 0; x < W; x++) {
      const u = x / W;
      // Dusk glow low over the valley, crimson under gold.
      const g = Math.exp(-((u - 0.6) ** 2) / 0.07 - (v - 0.6) ** 2 / 0.012);
      const cloud = band > 0 ? smooth(0.05, 0.55, fbm(u * 3.2, v * 11, 11, 5)) * band * 0.6 : 0;
      const lit = 0.35 + 0.65 * Math.exp(-(((x - moon[0]) / W) ** 2) * 6 - ((y - moon[1]) / H) ** 2 * 5);
      const i = y * W + x;
      for (let ch = 0; ch < 3; ch++) {
        const sky = grad[ch] + (DUSK[ch] - grad[ch]) * g;
        const cl = CLOUD_DARK[ch] + (CLOUD_LIT[ch] - CLOUD_DARK[ch]) * lit * 0.5;
        c.px[i * 3 + ch] = sky + (cl - sky) * cloud;
      }
    }
  }

  // Ridges from far to near: pale and hazy far away, black and rim-lit close by; each layer rises towards the
  // edges so that the valley opens around the focus.
  const layers = [
    { base: 0.56, amp: 0.2, rise: 0.02, freq: 2.6, seed: 21, col: "#33254b", lit: "#8576a6", haze: 0.45, snow: 0.9 },
    { base: 0.63, amp: 0.18, rise: 0.1, freq: 3.4, seed: 22, col: "#271b3c", lit: "#6d5f8e", haze: 0.36, snow: 0.55 },
    { base: 0.71, amp: 0.14, rise: 0.22, freq: 4.1, seed: 23, col: "#181126", lit: "#4a3d63", haze: 0.22, snow: 0.25 },
    { base: 0.8, amp: 0.12, rise: 0.38, freq: 3.3, seed: 24, col: "#0e0a16", lit: "#2d2340", haze: 0.1, snow: 0 },
    { base: 0.94, amp: 0.1, rise: 0.55, freq: 2.2, seed: 25, col: "#07050b", lit: "#1c1428", haze: 0, snow: 0 },
  ].map((L) => ({ ...L, col: hex(L.col), lit: hex(L.lit) }));
  const SNOW = hex("#d3c6dc");
  const MIST = hex("#5f4f7c");
  const MIST_LIGHT = hex("#4a3a66");
  const ridgeY = (L, u) => {
    const side = Math.pow(smooth(0.02, 0.62, Math.abs(u - 0.6) * (u < 0.6 ? 1 : 1.4)), 1.4);
    return H * (L.base - L.amp * ridged(u * L.freq, L.seed * 0.37, L.seed) * 1.6 - L.rise * side);
  };
  const PAD = 400;
  layers.forEach((L, li) => {
    // The ridge line, and its running sum for slopes at any breadth.
    const ry = new Float64Array(W + 2 * PAD);
    const sum = new Float64Array(W + 2 * PAD + 1);
    for (let k = 0; k < ry.length; k++) {
      ry[k] = ridgeY(L, (k - PAD) / W);
      sum[k + 1] = sum[k] + ry[k];
    }
    if (li === 0) {
      c.stars(1700, 7, 0, H * 0.62, (sx, sy) => sy > ry[Math.floor(sx) + PAD] - 1);
      c.glow(moon[0], moon[1], 70, GOLD, 0.16, 8);
      c.glow(moon[0], moon[1], 16, GOLD_BRIGHT, 0.5, 6);
      c.dot(moon[0], moon[1], 26, hex("#fbeed0"), 1.1);
    }
    for (let x = 0; x < W; x++) {
      const u = x / W;
      const r0 = ry[x + PAD];
      const y0 = Math.max(0, Math.ceil(r0 - 1));
      for (let y = y0; y < H; y++) {
        const i = y * W + x;
        const dpx = y - r0;
        const depth = dpx / H;
        // Facets widen downhill: the slope of the ridge smoothed over a breadth that grows with depth.
        const b = Math.min(PAD - 2, Math.floor(3 + dpx * 0.9));
        const slope = (ry[x + PAD + b + 1] - ry[x + PAD - b]) / (2 * b + 1);
        const side = slope > 0 ? 1 : -1;
        // Gullies run down the fall line.
        const gully = fbm(u * 26 - side * depth * 9, depth * 7 + u * 2, L.seed + 5, 3);
        // Faces turned to the moon (to the right) catch the light.
        const face = clamp(slope * 1.4 + 0.45 + 0.5 * gully);
        const fade = Math.exp(-depth * (li < 3 ? 6 : 20));
        const lit = face * fade * (1 - li * 0.1);
        const snowLine = L.snow * (0.06 + 0.05 * gully);
        const snow = depth < snowLine ? 0.6 * clamp(face * 1.3) * (1 - depth / snowLine) : 0;
        // Haze thickens with distance and pools low in each layer.
        const haze = L.haze * (0.45 + 0.55 * smooth(0, 0.2, depth));
        const edge = clamp(dpx + 0.5);
        for (let ch = 0; ch < 3; ch++) {
          let col = L.col[ch] + (L.lit[ch] * 0.85 + GOLD[ch] * 0.15 - L.col[ch]) * lit;
          col += (SNOW[ch] - col) * snow;
          col += (MIST[ch] - col) * haze;
          c.px[i * 3 + ch] += (col - c.px[i * 3 + ch]) * edge;
        }
      }
    }
    // Mist between this layer and the next, brightest over the valley floor.
    if (li < layers.length - 1) {
      const vm = mix(L.base, layers[li + 1].base, 0.55);
      for (let y = Math.floor(H * (vm - 0.1)); y < Math.min(H, H * (vm + 0.07)); y++) {
        const v = y / H;
        const across = Math.exp(-(((v - vm) / 0.035) ** 2)) * (0.3 - li * 0.04);
        for (let x = 0; x < W; x++) {
          const u = x / W;
          const valley = 0.4 + 0.6 * Math.exp(-(((u - 0.6) / 0.35) ** 2));
          const k = across * smooth(-0.2, 0.6, fbm(u * 5 + li, v * 26, 40 + li, 3)) * valley;
          c.add(y * W + x, MIST_LIGHT, k);
        }
      }
    }
    // The keep: a few warm windows on the third ridge, deep in the valley.
    if (li === 2) {
      const kx = 0.61 * W;
      const ky = ry[Math.floor(kx) + PAD] + 0.035 * H;
      c.glow(kx, ky, 70, CRIMSON, 0.12, 6);
      c.glow(kx, ky, 20, GOLD, 0.28, 6);
      const r = rng(99);
      for (let n = 0; n < 16; n++) {
        const lx = kx + (r() - 0.5) * 90;
        const ly = ky + (r() - 0.3) * 26 - Math.max(0, 30 - Math.abs(lx - kx)) * 0.8;
        c.dot(lx, ly, 0.9 + r() * 0.9, GOLD_BRIGHT, 0.9);
        c.glow(lx, ly, 3, GOLD, 0.25, 4);
      }
    }
  });

  // A stream winds out of the valley and catches the moon and the keep's fire.
  const STREAM_DARK = hex("#211a36");
  const STREAM_LIT = hex("#8d7fa0");
  let sx = 0.6 * W;
  for (let y = Math.floor(H * 0.8); y < H; y++) {
    const v = y / H;
    sx += (noise(v * 7, 0.5, 77) * 4.5 - (sx - 0.57 * W) * 0.006) * (1 + (v - 0.8) * 6);
    const halfW = 1 + (v - 0.8) * 36;
    for (let x = Math.floor(sx - halfW - 2); x <= sx + halfW + 2; x++) {
      if (x < 0 || x >= W) continue;
      const a = clamp(halfW + 0.5 - Math.abs(x - sx));
      const glint = clamp(0.5 + 0.7 * noise(x * 0.12, y * 0.5, 78)) * (1 - (v - 0.8) * 3);
      const col = mixc(STREAM_DARK, mixc(STREAM_LIT, GOLD, 0.3), glint);
      c.over(y * W + x, col, a * 0.45);
    }
  }
  return c;
}

// ---------------------------------------------------------------------------------------------------------------
// Aurora: folded curtains of arcane light over a dark lake, pines and standing stones on the far shore.

function aurora() {
  const W = WIDTH;
  const H = HEIGHT;
  const c = new Canvas(W, H);
  const horizon = 0.71;
  const lake = 0.74;
  const SKY_LOW = hex("#0e1424");
  const SKY_GLOW = hex("#133640");
  const HAZE = hex("#1b1430");

  for (let y = 0; y < H * lake; y++) {
    const v = y / H;
    const grad = mixc(INK, SKY_LOW, smooth(0, horizon, v));
    const low = 0.6 * smooth(0.4, horizon, v);
    for (let x = 0; x < W; x++) {
      const u = x / W;
      const g = low * Math.exp(-(((u - 0.35) / 0.5) ** 2));
      const h = smooth(0, 0.7, fbm(u * 2.5, v * 6, 301, 4)) * 0.5;
      const i = y * W + x;
      for (let ch = 0; ch < 3; ch++) {
        const col = grad[ch] + (SKY_GLOW[ch] - grad[ch]) * g;
        c.px[i * 3 + ch] = col + (HAZE[ch] - col) * h;
      }
    }
  }
  c.stars(1300, 17, 0, H * horizon);

  // Curtains: a folded lower hem, fine vertical rays, light fading upwards from teal into violet and crimson.
  // Where a fold turns edge-on the curtain is seen through its depth and burns brighter.
  const curtains = [
    { hem: 0.47, tilt: -0.2, fold: 0.13, height: 0.24, seed: 401, k: 1.9, centre: 0.34, spread: 0.32, edge: 0.01 },
    { hem: 0.3, tilt: 0.1, fold: 0.1, height: 0.15, seed: 402, k: 0.7, centre: 0.7, spread: 0.17, edge: 0.03 },
  ];
  const TEAL = hex("#3c8f9a");
  const VIOLET = hex("#7d3fa0");
  const HEM = mixc(ARCANE, [0.9, 1, 0.95], 0.35);
  const hemAt = (C, u) =>
    C.hem +
    C.tilt * (u - C.centre) +
    C.fold * noise(u * 1.8, 0.3, C.seed) +
    0.3 * C.fold * noise(u * 6, 0.7, C.seed + 1);
  for (const C of curtains) {
    for (let x = 0; x < W; x++) {
      const u = x / W;
      const hemY = hemAt(C, u);
      const turn = Math.abs(hemAt(C, u + 0.002) - hemAt(C, u - 0.002)) / 0.004;
      const env =
        Math.exp(-(((u - C.centre) / C.spread) ** 2)) *
        (0.55 + 0.45 * smooth(-0.4, 0.5, noise(u * 3, 2.2, C.seed + 2))) *
        (1 + 1.4 * clamp(turn * 2.5));
      if (env < 0.01) continue;
      const yTop = Math.max(0, Math.floor(H * (hemY - C.height * 2.4)));
      const yBot = Math.min(H * horizon, Math.ceil(H * (hemY + 0.2)));
      for (let y = yTop; y < yBot; y++) {
        const v = y / H;
        // Folds bend the rays sideways as they rise.
        const fu = u + 0.02 * noise(v * 4, u * 2, C.seed + 3);
        const d = hemY - v;
        // A bright lower border over a soft glow that spills below it.
        const prof =
          d < 0
            ? 0.7 * Math.exp(d / C.edge) + 0.3 * Math.exp(d / 0.05)
            : Math.exp(-d / C.height) * (0.5 + 0.5 * Math.exp(-d / 0.015));
        const n = 0.5 + 0.5 * fbm(fu * 70, v * 1.2, C.seed + 4, 3);
        const rays = 0.3 + 0.7 * n * n;
        const k = prof * rays * env * C.k;
        if (k < 0.002) continue;
        const t = clamp(d / (C.height * 1.5));
        let col =
          t < 0.08
            ? mixc(HEM, ARCANE, t / 0.08)
            : t < 0.5
              ? mixc(ARCANE, TEAL, (t - 0.08) / 0.42)
              : mixc(TEAL, VIOLET, (t - 0.5) * 2);
        if (t > 0.8) col = mixc(col, CRIMSON, (t - 0.8) * 2.5);
        c.add(y * W + x, col, k * 0.6);
      }
    }
  }
  // The sky round the lights glows faintly.
  c.glow(0.34 * W, 0.42 * H, 320, ARCANE, 0.05, 3);

  // Far shore: low hills with pines, a ring of standing stones on a knoll.
  const ground = new Float32Array(W);
  for (let x = 0; x < W; x++) {
    const u = x / W;
    const knoll = 0.05 * Math.exp(-(((u - 0.17) / 0.09) ** 2));
    const ridge = 0.04 * Math.exp(-(((u - 0.8) / 0.2) ** 2));
    ground[x] = H * (horizon - 0.025 * fbm(u * 4, 0.5, 501, 4) - knoll - ridge);
  }
  const sil = Float32Array.from(ground);
  const r = rng(502);
  for (let n = 0; n < 240; n++) {
    const tx = r() * W;
    const u = tx / W;
    // Clearings round the stones and along the middle of the shore.
    if ((Math.abs(u - 0.17) < 0.07 || Math.abs(u - 0.45) < 0.08) && r() < 0.92) continue;
    const th = (14 + r() * 40) * (u > 0.55 ? 1.15 : 0.9);
    const tw = th * (0.22 + r() * 0.08);
    const base = ground[Math.floor(tx)] + 3;
    for (let x = Math.floor(tx - tw); x <= tx + tw; x++) {
      if (x < 0 || x >= W) continue;
      const off = Math.abs(x - tx) / tw;
      const tiers = 1 - 0.25 * ((off * 5 + tx) % 1);
      sil[x] = Math.min(sil[x], base - th * (1 - off) * tiers);
    }
  }
  [0.128, 0.146, 0.161, 0.177, 0.193, 0.209].forEach((s, k) => {
    const sx = s * W;
    const sh = 16 + ((k * 7) % 3) * 7;
    const foot = ground[Math.floor(sx)];
    for (let x = Math.floor(sx - 5); x <= sx + 5; x++) sil[x] = Math.min(sil[x], foot - sh + Math.abs(x - sx) * 0.4);
  });
  const LAND = hex("#06050a");
  const RIM = hex("#1d4a50");
  for (let x = 0; x < W; x++) {
    const s = sil[x];
    for (let y = Math.max(0, Math.floor(s)); y < H * lake; y++) {
      c.over(y * W + x, mixc(LAND, RIM, Math.exp(-(y - s) / 2) * 0.5), clamp(y - s + 0.5));
    }
  }

  // The lake mirrors what lies above it, rippled and dimmed.
  const lakeY = Math.ceil(H * lake);
  for (let y = lakeY; y < H; y++) {
    const depth = (y - lakeY) / (H - lakeY);
    const k = 0.75 * (1 - depth * 0.5);
    for (let x = 0; x < W; x++) {
      const ripple = noise(x * 0.004, y * 0.09, 601) * (2 + depth * 22) + noise(x * 0.02, y * 0.3, 602) * 1.5;
      const sx = clamp(Math.round(x + ripple), 0, W - 1);
      const sy = clamp(Math.round(2 * lakeY - y - 2 + ripple * 0.25), 0, H - 1);
      const j = (sy * W + sx) * 3;
      const i = (y * W + x) * 3;
      c.px[i] = c.px[j] * k + 0.004;
      c.px[i + 1] = c.px[j + 1] * k + 0.008;
      c.px[i + 2] = c.px[j + 2] * k + 0.014;
    }
  }
  // A near bank in the lower left corner.
  const BANK = hex("#040306");
  for (let x = 0; x < W * 0.45; x++) {
    const u = x / W;
    const bank = H * (0.88 + 0.3 * Math.pow(smooth(0, 0.45, u), 1.5) + 0.012 * fbm(u * 14, 3, 701, 4));
    for (let y = Math.max(0, Math.floor(bank)); y < H; y++) c.over(y * W + x, BANK, clamp(y - bank + 0.5));
  }
  return c;
}

// ---------------------------------------------------------------------------------------------------------------
// Chapter house: an octagonal hall whose ribbed vault fans out of one central pillar; a tall two-light window in
// every wall, moonlight falling through two of them. Ray cast at a lower resolution and enlarged: the hall is
// all soft light and gloom.

function chapterHouse() {
  const S = 2 / 3;
  const W = Math.round(WIDTH * S);
  const H = Math.round(HEIGHT * S);
  const px = new Float32Array(W * H * 3);
  // Apothem of the octagon, height of the wall at the corners, of the pillar's capital, of the lunettes over the
  // windows and of the vault's crown; the pillar's radius.
  const A = 9;
  const HS = 6.6;
  const HC = 5.8;
  const HL = 2.6;
  const HK = 11.2;
  const RP = 0.55;
  const SECTOR = Math.PI / 4;
  const walls = Array.from({ length: 8 }, (_, k) => {
    const a = Math.PI / 2 + k * SECTOR;
    return { n: [Math.cos(a), Math.sin(a)], t: [-Math.sin(a), Math.cos(a)] };
  });
  const VIOLET = hex("#8a4fc0");
  const tints = [GOLD, CRIMSON, ARCANE, GOLD, VIOLET, GOLD, CRIMSON, ARCANE];
  const cam = [2.1, 1.6, -7.2];
  const target = [0.3, 5.0, 0];
  const fw = norm(sub(target, cam));
  const rt = norm(cross([0, 1, 0], fw));
  const up = cross(fw, rt);
  const focal = 0.64 * H;
  // Moonlight slants in through the two windows on the left.
  const SUN = [1, 2];
  const sunDir = SUN.map((k) => norm([-walls[k].n[0], -0.85, -walls[k].n[1] - 0.25]));

  // Angular position within a wall: 0 at a corner, 0.5 at the middle.
  const inSector = (th) => {
    const f = (th - Math.PI / 2 + SECTOR / 2 + 16 * Math.PI) / SECTOR;
    return f - Math.floor(f);
  };
  const wallR = (f) => A / Math.cos((f - 0.5) * SECTOR);
  const lunette = (f) => HS + HL * Math.sqrt(Math.sin(Math.PI * f));

  // A pointed two-light window with a round eye above the mullion: 0 stone, 1 a light, 2 the eye.
  const HALF = 1.5;
  const SILL = 1.1;
  const SPRING = 4.9;
  const inWindow = (wu, wy) => {
    const au = Math.abs(wu);
    if (wy < SILL || au > HALF) return 0;
    const frame = 0.13;
    const inArch = (cu, half, r) => (Math.abs(cu) + half) ** 2 + (wy - SPRING) ** 2 <= r * r;
    if (wy > SPRING && !inArch(wu, HALF, 2 * HALF - frame)) return 0;
    if (au > HALF - frame || wy < SILL + frame) return 0;
    const eye = Math.hypot(wu, wy - (SPRING + 1.55));
    if (eye < 0.55) return eye > 0.45 ? 0 : 2;
    if (au < 0.07) return 0;
    // Each light ends in its own pointed head; between the heads and the eye, solid tracery.
    const half = HALF / 2;
    if (wy > SPRING && !inArch(au - half, half, 2 * half - 0.12)) return 0;
    return 1;
  };
  // Diamond quarries with lead lines, in the window's own tint shot through with gold and fire.
  const glass = (k, wu, wy, part) => {
    const a = (wu + wy) * 3.4;
    const b = (wu - wy) * 3.4;
    const fa = a - Math.floor(a);
    const fb = b - Math.floor(b);
    const lead = Math.min(fa, 1 - fa, fb, 1 - fb) < 0.07 ? 0.35 : 1;
    const h = hash(Math.floor(a), Math.floor(b), 900 + k) / 4294967296;
    // Broad washes of colour, a few quarries of gold or fire.
    const wash = 0.5 + 0.5 * noise(wu * 0.9 + k * 7, wy * 0.6, 910);
    let col = mixc(tints[k], tints[(k + 3) % 8], smooth(0.55, 0.85, wash) * 0.8);
    if (h > 0.9) col = h > 0.96 ? CRIMSON : GOLD_BRIGHT;
    if (part === 2) col = mixc(GOLD_BRIGHT, CRIMSON, h * 0.7);
    // Brightest in the middle of each light, where the glass is thinnest.
    const centre = Math.exp(-((wu / HALF) ** 2) * 1.5);
    const glow = (0.5 + 0.25 * h + 0.45 * centre) * lead * (SUN.includes(k) ? 1.5 : 1);
    return [col[0] * glow, col[1] * glow, col[2] * glow];
  };

  // The vault: every bay a pointed arch from the capital to the wall, the webs bowing up between the ribs.
  const ceilingAt = (x, z) => {
    const r = Math.sqrt(x * x + z * z);
    const th = Math.atan2(z, x);
    const sec = inSector(th);
    const s = clamp((r - RP) / (wallR(sec) - RP));
    const base = mix(HC, lunette(sec), s);
    const ribs = s < 0.55 ? 16 : 32;
    const f = (th / (2 * Math.PI)) * ribs;
    const web = Math.sin(Math.PI * (f - Math.floor(f)));
    const arch = Math.sin(Math.PI * s);
    return base + (HK - base) * Math.sqrt(arch) + 0.4 * web * arch;
  };

  const lights = walls.map((w, k) => ({
    p: [w.n[0] * (A - 0.2), 4.3, w.n[1] * (A - 0.2)],
    n: w.n,
    col: mixc(tints[k], GOLD_BRIGHT, 0.3),
    k: SUN.includes(k) ? 22 : 12,
  }));
  // Light reaching a point with the given normal; also the glossy glints of the windows for a reflected ray.
  const lightAt = (p, nrm, refl) => {
    const out = [0.03, 0.024, 0.045];
    for (const L of lights) {
      const dx = L.p[0] - p[0];
      const dy = L.p[1] - p[1];
      const dz = L.p[2] - p[2];
      const d2 = dx * dx + dy * dy + dz * dz;
      const d = Math.sqrt(d2);
      const facing =
        Math.max(0, (dx * nrm[0] + dy * nrm[1] + dz * nrm[2]) / d) * Math.max(0, -(dx * L.n[0] + dz * L.n[1]) / d);
      let k = (L.k * facing) / (d2 + 4);
      if (refl) k += 0.5 * Math.pow(Math.max(0, (dx * refl[0] + dy * refl[1] + dz * refl[2]) / d), 60);
      out[0] += L.col[0] * k;
      out[1] += L.col[1] * k;
      out[2] += L.col[2] * k;
    }
    return out;
  };
  // Looking back along the moonlight from a point: the colour of the window cell it comes through, if any.
  const beamAt = (p) => {
    for (let j = 0; j < SUN.length; j++) {
      const w = walls[SUN[j]];
      const d = sunDir[j];
      const dn = d[0] * w.n[0] + d[2] * w.n[1];
      const t = (p[0] * w.n[0] + p[2] * w.n[1] - A) / dn;
      if (t < 0) continue;
      const qy = p[1] - d[1] * t;
      const wu = (p[0] - d[0] * t) * w.t[0] + (p[2] - d[2] * t) * w.t[1];
      const part = inWindow(wu, qy);
      if (part) return glass(SUN[j], wu, qy, part);
    }
    return null;
  };

  const ray = (sx, sy) => {
    const dx = (sx - W / 2) / focal;
    const dy = -(sy - H / 2) / focal;
    return norm([fw[0] + rt[0] * dx + up[0] * dy, fw[1] + rt[1] * dx + up[1] * dy, fw[2] + rt[2] * dx + up[2] * dy]);
  };
  // The nearest of: a wall (windows included), the floor, the pillar, the vault.
  const trace = (d) => {
    let best = { t: Infinity, kind: "wall", k: -1 };
    for (let k = 0; k < 8; k++) {
      const w = walls[k];
      const dn = d[0] * w.n[0] + d[2] * w.n[1];
      if (dn <= 1e-6) continue;
      const t = (A - (cam[0] * w.n[0] + cam[2] * w.n[1])) / dn;
      if (t < best.t) best = { t, kind: "wall", k };
    }
    if (d[1] < 0) {
      const t = -cam[1] / d[1];
      if (t < best.t) best = { t, kind: "floor" };
    }
    const a = d[0] * d[0] + d[2] * d[2];
    const b = 2 * (cam[0] * d[0] + cam[2] * d[2]);
    const cc = cam[0] * cam[0] + cam[2] * cam[2] - RP * RP;
    const disc = b * b - 4 * a * cc;
    if (disc > 0) {
      const t = (-b - Math.sqrt(disc)) / (2 * a);
      const y = cam[1] + d[1] * t;
      if (t > 0 && t < best.t && y < HC + 0.3) best = { t, kind: "pillar" };
    }
    if (d[1] > 0) {
      const t0 = (HC - 0.1 - cam[1]) / d[1];
      const t1 = Math.min(best.t, (HK + 0.5 - cam[1]) / d[1]);
      const steps = 18;
      let prev = t0;
      for (let s = 1; s <= steps && t0 < t1; s++) {
        const t = t0 + ((t1 - t0) * s) / steps;
        const p = at(cam, d, t);
        if (p[1] > ceilingAt(p[0], p[2])) {
          let lo = prev;
          let hi = t;
          for (let n = 0; n < 6; n++) {
            const m = (lo + hi) / 2;
            const q = at(cam, d, m);
            if (q[1] > ceilingAt(q[0], q[2])) hi = m;
            else lo = m;
          }
          best = { t: hi, kind: "vault" };
          break;
        }
        prev = t;
      }
    }
    return best;
  };

  const STONE = hex("#a08c9a");
  const MARBLE = hex("#6a5a6e");
  const FOG = hex("#1a1128");
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const d = ray(x, y);
      const hit = trace(d);
      const p = at(cam, d, hit.t);
      let col;
      if (hit.kind === "wall") {
        const w = walls[hit.k];
        const wu = p[0] * w.t[0] + p[2] * w.t[1];
        const part = inWindow(wu, p[1]);
        if (part) col = glass(hit.k, wu, p[1], part);
        else {
          // Ashlar courses; the shafts in the corners stand out a little.
          const course = Math.abs(((p[1] * 2.2) % 1) - 0.5) > 0.47 ? 0.7 : 1;
          const stone = 0.8 + 0.2 * fbm(wu * 1.2, p[1] * 1.6, 950, 2);
          const corner = Math.abs(wu) > 3.45 ? 1.3 : 1;
          const l = lightAt(p, [-w.n[0], 0, -w.n[1]]);
          const k = stone * course * corner;
          col = [STONE[0] * l[0] * k, STONE[1] * l[1] * k, STONE[2] * l[2] * k];
          // Light spilling round the window onto its splayed reveal.
          const spill =
            Math.exp(-((wu / (HALF + 0.6)) ** 6) - ((p[1] - 4.3) / 3.6) ** 6) * (SUN.includes(hit.k) ? 0.22 : 0.12);
          col = mixc(col, mixc(tints[hit.k], GOLD_BRIGHT, 0.4), spill);
        }
      } else if (hit.kind === "floor") {
        const r = Math.hypot(p[0], p[2]);
        const ring = Math.abs(((r * 0.9) % 1) - 0.5) > 0.475 ? 0.6 : 1;
        const th = Math.atan2(p[2], p[0]) * (Math.round(r * 0.9) * 4 + 6);
        const joint = Math.abs(((th / Math.PI) % 1) - 0.5) > 0.485 ? 0.7 : 1;
        const refl = [d[0], -d[1], d[2]];
        const l = lightAt(p, [0, 1, 0], refl);
        const pool = beamAt(p);
        const k = ring * joint * (0.75 + 0.25 * fbm(p[0] * 0.7, p[2] * 0.7, 960, 3)) * 0.8;
        col = [STONE[0] * l[0] * k, STONE[1] * l[1] * k, STONE[2] * l[2] * k];
        if (pool) col = [col[0] + pool[0] * 0.22 * k, col[1] + pool[1] * 0.22 * k, col[2] + pool[2] * 0.22 * k];
      } else if (hit.kind === "pillar") {
        // Eight clustered shafts of dark marble, ringed at the base, the middle and the capital.
        const th = Math.atan2(p[2], p[0]);
        const nrm = [Math.cos(th), 0, Math.sin(th)];
        const shaft = 0.55 + 0.45 * Math.abs(Math.cos(th * 4));
        const ringed = Math.abs(p[1] - 0.4) < 0.1 || Math.abs(p[1] - HC + 0.2) < 0.14 || Math.abs(p[1] - 3) < 0.06;
        const dn = d[0] * nrm[0] + d[2] * nrm[2];
        const refl = [d[0] - 2 * nrm[0] * dn, d[1], d[2] - 2 * nrm[2] * dn];
        const l = lightAt(p, nrm, refl);
        const k = shaft * (ringed ? 1.6 : 1);
        col = [MARBLE[0] * l[0] * k, MARBLE[1] * l[1] * k, MARBLE[2] * l[2] * k];
      } else {
        // The ribs stand out of the webs and catch the light from below; the crown sinks into gloom.
        const r = Math.hypot(p[0], p[2]);
        const th = Math.atan2(p[2], p[0]);
        const wr = wallR(inSector(th));
        const s = clamp((r - RP) / (wr - RP));
        const ribs = s < 0.55 ? 16 : 32;
        const f = (th / (2 * Math.PI)) * ribs;
        const across = Math.min(f - Math.floor(f), 1 - (f - Math.floor(f))) * ((2 * Math.PI * r) / ribs);
        const rib = 1 - smooth(0.06, 0.13, across);
        const ridge = 1 - smooth(0.05, 0.12, Math.abs(s - 0.55) * (wr - RP));
        const e = 0.04;
        const gx = (ceilingAt(p[0] + e, p[2]) - ceilingAt(p[0] - e, p[2])) / (2 * e);
        const gz = (ceilingAt(p[0], p[2] + e) - ceilingAt(p[0], p[2] - e)) / (2 * e);
        const nrm = norm([gx, -1, gz]);
        const l = lightAt(p, nrm);
        const web = 0.75 + 0.25 * fbm(p[0] * 0.8, p[2] * 0.8, 970, 2);
        const line = Math.max(rib, ridge);
        const k = mix(web, 3, line);
        col = [
          STONE[0] * l[0] * k + 0.035 * line,
          STONE[1] * l[1] * k + 0.025 * line,
          STONE[2] * l[2] * k + 0.012 * line,
        ];
      }
      // Dusty air: the farther, the more of the hall's violet gloom.
      const fog = (1 - Math.exp(-hit.t * 0.05)) * 0.75;
      const i = (y * W + x) * 3;
      px[i] = col[0] + (FOG[0] - col[0]) * fog;
      px[i + 1] = col[1] + (FOG[1] - col[1]) * fog;
      px[i + 2] = col[2] + (FOG[2] - col[2]) * fog;
    }
  }

  // Moonbeams in the dusty air, marched on a coarse grid: they are soft anyway.
  const SC = 4;
  const gw = W / SC;
  const gh = H / SC;
  const shafts = new Float32Array(gw * gh * 3);
  for (let gy = 0; gy < gh; gy++) {
    for (let gx = 0; gx < gw; gx++) {
      const d = ray(gx * SC + SC / 2, gy * SC + SC / 2);
      const tEnd = Math.min(trace(d).t, 30);
      const n = 36;
      const jitter = hash(gx, gy, 5) / 4294967296;
      const i = (gy * gw + gx) * 3;
      for (let s = 0; s < n; s++) {
        const g = beamAt(at(cam, d, (tEnd * (s + jitter)) / n));
        if (!g) continue;
        shafts[i] += g[0];
        shafts[i + 1] += g[1];
        shafts[i + 2] += g[2];
      }
      const k = (tEnd / n) * 0.06;
      shafts[i] *= k;
      shafts[i + 1] *= k;
      shafts[i + 2] *= k;
    }
  }
  addScaled(px, W, H, shafts, gw, gh);

  const c = new Canvas(WIDTH, HEIGHT);
  addScaled(c.px, WIDTH, HEIGHT, px, W, H);
  // Halos round the windows.
  walls.forEach((w, k) => {
    const p = [w.n[0] * A, 4.4, w.n[1] * A];
    const v = sub(p, cam);
    const z = dot(v, fw);
    if (z < 1) return;
    const sx = (dot(v, rt) / z) * focal + W / 2;
    const sy = (-dot(v, up) / z) * focal + H / 2;
    c.glow(sx / S, sy / S, (2.2 * focal) / z / S, mixc(tints[k], GOLD_BRIGHT, 0.4), SUN.includes(k) ? 0.12 : 0.07, 4);
  });
  return c;
}

// Adds a smaller picture, enlarged bilinearly, onto a larger one.
function addScaled(dst, W, H, src, w, h) {
  const fx = w / W;
  const fy = h / H;
  for (let y = 0; y < H; y++) {
    const sy = clamp((y + 0.5) * fy - 0.5, 0, h - 1);
    const y0 = Math.floor(sy);
    const y1 = Math.min(h - 1, y0 + 1);
    const ty = sy - y0;
    for (let x = 0; x < W; x++) {
      const sx = clamp((x + 0.5) * fx - 0.5, 0, w - 1);
      const x0 = Math.floor(sx);
      const x1 = Math.min(w - 1, x0 + 1);
      const tx = sx - x0;
      const i = (y * W + x) * 3;
      for (let ch = 0; ch < 3; ch++) {
        const a = src[(y0 * w + x0) * 3 + ch] + (src[(y0 * w + x1) * 3 + ch] - src[(y0 * w + x0) * 3 + ch]) * tx;
        const b = src[(y1 * w + x0) * 3 + ch] + (src[(y1 * w + x1) * 3 + ch] - src[(y1 * w + x0) * 3 + ch]) * tx;
        dst[i + ch] += a + (b - a) * ty;
      }
    }
  }
}

function sub(a, b) {
  return [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
}
function dot(a, b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
function cross(a, b) {
  return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
}
function norm(a) {
  const l = Math.hypot(a[0], a[1], a[2]);
  return [a[0] / l, a[1] / l, a[2] / l];
}
function at(o, d, t) {
  return [o[0] + d[0] * t, o[1] + d[1] * t, o[2] + d[2] * t];
}

// ---------------------------------------------------------------------------------------------------------------

export const PICTURES = { peaks: [peaks, 1], aurora: [aurora, 2], "chapter-house": [chapterHouse, 3] };

/** The JPEG bytes of one picture. */
export function paint(name) {
  const entry = PICTURES[name];
  if (!entry) throw new Error(`unknown picture ${name}`);
  return entry[0]().jpeg(entry[1]);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const [out, ...names] = process.argv.slice(2);
  if (!out) {
    console.error("usage: node scripts/pictures.mjs OUT_DIR [NAME...]");
    process.exit(2);
  }
  fs.mkdirSync(out, { recursive: true });
  for (const name of names.length ? names : Object.keys(PICTURES)) {
    const bytes = paint(name);
    // Written whole under a temporary name first, so that a half-written picture never looks current.
    const file = path.join(out, `${name}.jpg`);
    const partial = `${file}.${process.pid}.tmp`;
    fs.writeFileSync(partial, bytes);
    fs.renameSync(partial, file);
  }
}
