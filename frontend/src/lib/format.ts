// Formatting shared by the views.

const byteUnits = ["B", "KB", "MB", "GB"];

export function formatBytes(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n) || n <= 0) return "0 B";
  let unit = 0;
  let v = n;
  while (v >= 1000 && unit < byteUnits.length - 1) {
    v /= 1000;
    unit++;
  }
  if (unit === 0) return `${Math.round(v)} B`;
  // 999.96 KB would read "1000 KB"; carry into the next unit instead.
  if (Math.round(v) >= 1000 && unit < byteUnits.length - 1) {
    v /= 1000;
    unit++;
  }
  const text = v < 10 && Number(v.toFixed(1)) < 10 ? v.toFixed(1) : String(Math.round(v));
  return `${text} ${byteUnits[unit]}`;
}

export function formatMemory(mib: number): string {
  const gb = mib / 1024;
  return Number.isInteger(gb) ? `${gb} GB` : `${gb.toFixed(1)} GB`;
}

const dateOnly = /^\d{4}-\d{2}-\d{2}$/;

// The month names of the British English and Russian date styles. Written out rather than asked of Intl:
// the first Intl.DateTimeFormat of a page costs over 100 ms of the start-up.
const MONTHS = {
  en: ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sept", "Oct", "Nov", "Dec"],
  ru: ["янв.", "февр.", "мар.", "апр.", "мая", "июн.", "июл.", "авг.", "сент.", "окт.", "нояб.", "дек."],
} as const;

// A time written as a number: seconds since 1970 (milliseconds from 1e11 on). Shorter numbers are
// years and the like, left to Date.
const epoch = /^\d+(\.\d+)?(e\+?\d+)?$/i;

export function formatNewsDate(text: string | null | undefined, russian = false): string {
  if (!text) return "";
  const n = epoch.test(text.trim()) ? Number(text) : NaN;
  const d = n >= 1e8 ? new Date(n >= 1e11 ? n : n * 1000) : new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  // A bare date is midnight UTC; showing it in local time could slip a day.
  const utc = dateOnly.test(text);
  const day = utc ? d.getUTCDate() : d.getDate();
  const month = utc ? d.getUTCMonth() : d.getMonth();
  const year = utc ? d.getUTCFullYear() : d.getFullYear();
  return russian ? `${day} ${MONTHS.ru[month]} ${year} г.` : `${day} ${MONTHS.en[month]} ${year}`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function formatClock(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function hostOf(text: string): string {
  try {
    // "host:port" parses as a URL with an odd scheme and no host; keep it as is.
    const host = new URL(text).host;
    return host || text;
  } catch {
    return text;
  }
}

const cyrillic = /[\u0400-\u04FF]/;

export function isRussian(text: string | null | undefined): boolean {
  return !!text && cyrillic.test(text);
}

/** Value for a lang attribute: "ru" for Cyrillic text, else undefined (no mark). */
export function langOf(text: string | null | undefined): "ru" | undefined {
  return isRussian(text) ? "ru" : undefined;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

/** A download rate: "4.2 MB/s". */
export function formatRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

/**
 * The time left as a person would say it: to the second under 10 s, to 5 s under a minute, then to
 * the minute and, from 90 minutes, to the hour. Empty when there is nothing to say.
 */
export function formatTimeLeft(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "";
  if (seconds < 10) return `about ${Math.max(1, Math.ceil(seconds))} s left`;
  if (seconds < 57.5) return `about ${Math.round(seconds / 5) * 5} s left`;
  if (seconds < 90 * 60) return `about ${Math.max(1, Math.round(seconds / 60))} min left`;
  return `about ${Math.round(seconds / 3600)} h left`;
}

/**
 * The speed line of a preparation while bytes are moving: "4.2 MB/s · about 20 s left" (the time
 * left from the stage's remaining bytes), or just the rate when the stage's total is not known;
 * "Waiting for the server…" when a download has received nothing for a while; else empty.
 */
export function speedLine(p: {
  rate?: number;
  stalled?: boolean;
  doneBytes: number;
  totalBytes: number;
}): string {
  if (p.stalled) return "Waiting for the server…";
  const rate = p.rate ?? 0;
  if (!(rate > 0)) return "";
  const left = p.totalBytes > p.doneBytes ? formatTimeLeft((p.totalBytes - p.doneBytes) / rate) : "";
  return left ? `${formatRate(rate)} · ${left}` : formatRate(rate);
}
