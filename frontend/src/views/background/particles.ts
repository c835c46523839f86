// Embers drifting up behind the page: a fixed set of small glowing squares that rise, sway a little and fade in and
// out; one that has lived its span is born again at the bottom. Coordinates are device pixels of the canvas.

export const PARTICLE_COUNT = 70;
export const HUES = [348, 352, 40, 44, 172] as const;
/** Every square sits on a grid of this many device pixels and is two or three cells wide. */
export const GRID = 2;
export const LIFE_MIN = 500;
export const LIFE_MAX = 1200;

export interface Particle {
  x: number;
  y: number;
  /** Upward speed, device pixels per frame. */
  rise: number;
  /** Sideways sway: amplitude in device pixels, angular speed per frame, phase. */
  sway: number;
  swaySpeed: number;
  phase: number;
  cells: 2 | 3;
  hue: number;
  /** Frames lived and the span in frames. */
  age: number;
  life: number;
  /** Where the sway is centred. */
  x0: number;
}

export type Random = () => number;

/** A small seeded generator, so that a field can be replayed. */
export function seeded(seed: number): Random {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** A new particle; `scattered` places it anywhere in its life and on the screen (the first field), else it starts
 * at the bottom edge. */
export function spawn(width: number, height: number, random: Random, scattered: boolean): Particle {
  const life = LIFE_MIN + Math.floor(random() * (LIFE_MAX - LIFE_MIN + 1));
  const cells: 2 | 3 = random() < 0.5 ? 2 : 3;
  const x = random() * width;
  return {
    x,
    x0: x,
    y: scattered ? random() * height : height + random() * height * 0.15,
    rise: (0.12 + random() * 0.3) * Math.max(1, height / 800),
    sway: 4 + random() * 10,
    swaySpeed: 0.004 + random() * 0.01,
    phase: random() * Math.PI * 2,
    cells,
    hue: HUES[Math.floor(random() * HUES.length) % HUES.length],
    age: scattered ? Math.floor(random() * life) : 0,
    life,
  };
}

export function createField(width: number, height: number, random: Random, count = PARTICLE_COUNT): Particle[] {
  return Array.from({ length: count }, () => spawn(width, height, random, true));
}

/** One frame on: rise and sway; a particle past its span or above the top is born again in place. */
export function step(field: Particle[], width: number, height: number, random: Random): void {
  for (let i = 0; i < field.length; i++) {
    const p = field[i];
    p.age += 1;
    p.y -= p.rise;
    p.x = p.x0 + Math.sin(p.phase + p.age * p.swaySpeed) * p.sway;
    if (p.age >= p.life || p.y < -GRID * 3) field[i] = spawn(width, height, random, false);
  }
}

/** Opacity over a life: a smooth rise to full and back to nothing, most of it spent glimmering faintly. */
export function opacity(p: Particle): number {
  const t = Math.min(1, Math.max(0, p.age / p.life));
  return Math.sin(Math.PI * t) ** 2;
}

/** The square as drawn: snapped to the grid, two or three cells wide. */
export function cell(p: Particle): { x: number; y: number; size: number } {
  return { x: Math.round(p.x / GRID) * GRID, y: Math.round(p.y / GRID) * GRID, size: p.cells * GRID };
}

export const colour = (hue: number, alpha: number) => `hsla(${hue}, 80%, 66%, ${alpha.toFixed(3)})`;

/** How far an ember's glow reaches beyond its square, in squares. */
const GLOW = 3;
const sprites = new WeakMap<Document, Map<string, HTMLCanvasElement>>();

// An ember drawn once per hue and size: the square lit from within and a soft glow of its own colour round it.
// Blurring every ember on every frame costs far too much on engines that draw canvases in software.
function sprite(doc: Document, hue: number, cells: number): HTMLCanvasElement {
  let cache = sprites.get(doc);
  if (!cache) sprites.set(doc, (cache = new Map()));
  const key = `${hue}/${cells}`;
  let c = cache.get(key);
  if (c) return c;
  const size = cells * GRID;
  const reach = size * GLOW;
  c = doc.createElement("canvas");
  c.width = c.height = size + 2 * reach;
  const g = c.getContext("2d");
  if (g) {
    const mid = c.width / 2;
    const halo = g.createRadialGradient(mid, mid, size / 2, mid, mid, mid);
    halo.addColorStop(0, colour(hue, 0.42));
    halo.addColorStop(0.35, colour(hue, 0.12));
    halo.addColorStop(1, colour(hue, 0));
    g.fillStyle = halo;
    g.fillRect(0, 0, c.width, c.height);
    g.fillStyle = colour(hue, 0.95);
    g.fillRect(reach, reach, size, size);
  }
  cache.set(key, c);
  return c;
}

/** Draws the field, each ember at its place on the grid and at its opacity. */
export function draw(ctx: CanvasRenderingContext2D, field: Particle[]): void {
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  ctx.globalCompositeOperation = "lighter";
  for (const p of field) {
    const a = opacity(p);
    if (a <= 0.01) continue;
    const { x, y, size } = cell(p);
    ctx.globalAlpha = a * 0.7;
    ctx.drawImage(sprite(ctx.canvas.ownerDocument, p.hue, p.cells), x - size * GLOW, y - size * GLOW);
  }
  ctx.globalAlpha = 1;
  ctx.globalCompositeOperation = "source-over";
}
