// The page's start-up figures, in headless Chromium through a running orvessa-loopback (bench/run page
// starts it on the test world):
//   ready      ms from navigation start to the first frame whose main screen, start-up over, shows the pack
//              version and the signed-in account's name; the best of RUNS fresh pages, each in a new browser context
//              so that nothing comes from a cache;
//   js-gzip    KiB of JavaScript the page loads (every script response and inline script), each body
//              gzip-compressed at level 9; fonts, style sheets and pictures are counted apart, on
//              standard error only;
//   idle       after the ready runs, one more page left alone on the live main screen: once the scene has
//              come to rest, the CPU use of the browser's processes (% of one core) and the growth of their
//              resident memory (%) over OVL_BENCH_IDLE_S seconds (600);
//   snapshot   with OVL_BENCH_SNAPSHOT=FILE, that page's main screen is written to FILE as static HTML
//              (no scripts; the page's files next to it) for the bare window that bench/run compares with.
//
//   node page-bench.mjs PAGE_URL [RUNS] [CHROMIUM]
//
// Signs in as the world's alice through the back end first. Prints {"ready_ms": …, "js_gzip_kib": …,
// "idle_cpu": …, "idle_rss_growth": …} on standard output; progress goes to standard error.
import fs from "node:fs";
import zlib from "node:zlib";
import { chromium } from "playwright-core";
import { IDLE, children, cpuBetween, idle, tree } from "./procs.mjs";

const ACCOUNT = { username: "alice@example.test", password: "alice-password" };
const READY_MS = 60_000;
// Late scripts (a chunk loaded after the first screen) still count; this long after ready, none came.
const SETTLE_MS = 1500;

const [pageURL, runsArg = "5", executablePath = "/usr/bin/chromium"] = process.argv.slice(2);
if (!pageURL) {
  console.error("usage: node page-bench.mjs PAGE_URL [RUNS] [CHROMIUM]");
  process.exit(2);
}
const runs = Number(runsArg);
const url = new URL(pageURL);
const say = (what) => console.error(`page-bench: ${what}`);

async function call(name, args = []) {
  const res = await fetch(`${url.origin}/call/${name}?token=${encodeURIComponent(url.searchParams.get("token"))}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const body = res.status === 200 ? await res.json() : { ok: false, error: `HTTP ${res.status}` };
  if (!body.ok) throw new Error(`${name} failed: ${body.error}`);
  return body.result;
}

const account = await call("Login", [ACCOUNT.username, ACCOUNT.password]);
const pack = await call("LoadPack");
if (!account?.name || !pack?.packVersion) {
  throw new Error(`no account or pack to wait for: ${JSON.stringify({ account, pack })}`);
}
say(`waiting for pack ${pack.packVersion} and account ${account.name}`);

const gzipKiB = (bodies) => bodies.reduce((sum, b) => sum + zlib.gzipSync(b, { level: 9 }).length, 0) / 1024;
const kind = (r) => {
  const type = r.request().resourceType();
  const mime = r.headers()["content-type"] ?? "";
  if (type === "script" || /javascript|ecmascript/.test(mime)) return "script";
  if (type === "font" || mime.startsWith("font/")) return "font";
  if (type === "image" || mime.startsWith("image/")) return "image";
  if (type === "stylesheet" || mime.startsWith("text/css")) return "style";
  return "";
};

// A fresh context whose pages note when the main screen is live (window.benchReady).
async function watchedContext(browser) {
  // The world's news pictures come over HTTPS with the world's own CA.
  const context = await browser.newContext({ viewport: { width: 1280, height: 780 }, ignoreHTTPSErrors: true });
  // Looks at every frame from the very first one; the time is the page's own, from navigation start.
  await context.addInitScript(
    ({ version, name }) => {
      // The main screen is built under the splash and stays inert until start-up has ended: only a live
      // one counts as shown.
      const look = () => {
        const main = document.querySelector("main");
        const text = main && !main.closest("[inert]") ? main.innerText : "";
        if (text.includes(version) && text.includes(name)) window.benchReady = performance.now();
        else requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    },
    { version: pack.packVersion, name: account.name },
  );
  return context;
}

// The live main screen as static HTML for the bare window: no scripts, the page's files by relative address.
async function snapshot(page, file) {
  const html = await page.evaluate(() => {
    const doc = document.documentElement.cloneNode(true);
    doc.querySelectorAll("script, link[rel=modulepreload]").forEach((e) => e.remove());
    // Files on disk are of no origin: asked for with CORS, they would be refused.
    doc.querySelectorAll("[crossorigin]").forEach((e) => e.removeAttribute("crossorigin"));
    return `<!doctype html>\n${doc.outerHTML}`;
  });
  fs.writeFileSync(file, html.replaceAll(`${url.origin}/`, "./"));
  say(`main screen written to ${file}`);
}

const browser = await chromium.launch({ executablePath, args: ["--no-sandbox", "--disable-dev-shm-usage"] });
const ready = [];
let js = 0;
let still = null;
try {
  for (let i = 1; i <= runs; i++) {
    const context = await watchedContext(browser);
    const page = await context.newPage();
    const bodies = { script: [], font: [], image: [], style: [] };
    const pending = [];
    page.on("response", (r) => {
      const k = kind(r);
      if (k) pending.push(r.body().then((b) => bodies[k].push(b)));
    });
    await page.goto(pageURL);
    const ms = await (await page.waitForFunction(() => window.benchReady, null, { timeout: READY_MS })).jsonValue();
    // Where the time went: each request the page made before it was ready, from start to end, in ms.
    const spans = await page.evaluate((at) => {
      const name = (e) => new URL(e.name).pathname.replace(/^\/call\//, "").replace(/^\/assets\//, "");
      const spans = performance.getEntriesByType("resource").filter((e) => e.startTime <= at);
      const nav = performance.getEntriesByType("navigation")[0];
      return [`document ${nav.startTime.toFixed(0)}-${nav.responseEnd.toFixed(0)}`].concat(
        spans.map((e) => `${name(e)} ${e.startTime.toFixed(0)}-${e.responseEnd.toFixed(0)}`),
      );
    }, ms);
    await page.waitForTimeout(SETTLE_MS);
    await Promise.all(pending);
    const inline = await page.evaluate(() => [...document.scripts].filter((s) => !s.src).map((s) => s.textContent));
    const scripts = [...bodies.script, ...inline.filter(Boolean).map((s) => Buffer.from(s))];
    const kib = gzipKiB(scripts);
    js = Math.max(js, kib);
    ready.push(ms);
    const sent = (list) => (list.reduce((s, b) => s + b.length, 0) / 1024).toFixed(1);
    say(
      `run ${i}: ready ${ms.toFixed(1)} ms; gzip KiB: ${scripts.length} scripts ${kib.toFixed(1)}, ` +
        `${bodies.style.length} style sheets ${gzipKiB(bodies.style).toFixed(1)}; KiB as sent: ` +
        `${bodies.font.length} fonts ${sent(bodies.font)}, ${bodies.image.length} pictures ${sent(bodies.image)}` +
        `\n    requests before ready: ${spans.join(", ")}`,
    );
    await context.close();
  }

  // Left alone on the main screen: first the live scene, then at rest, which is what an idle window costs.
  const context = await watchedContext(browser);
  const page = await context.newPage();
  await page.goto(pageURL);
  await page.waitForFunction(() => window.benchReady, null, { timeout: READY_MS });
  if (process.env.OVL_BENCH_SNAPSHOT) await snapshot(page, process.env.OVL_BENCH_SNAPSHOT);
  // The browser is this script's only child.
  const [root] = children(process.pid);
  const live = tree(root);
  await page.waitForTimeout(IDLE.settleS * 1000);
  const moving = cpuBetween(live, tree(root), IDLE.settleS);
  say(`the first ${IDLE.settleS} s on the main screen, before it rests: ${moving.percent.toFixed(1)} % of a core`);
  say(`at rest for ${IDLE.seconds} s`);
  still = await idle(root, IDLE.seconds, say);
  say(
    `at rest: ${still.cpu.toFixed(2)} % of a core (${Object.entries(still.byProcess)
      .map(([n, v]) => `${n} ${v}`)
      .join(", ")}); ${still.rssStartMiB.toFixed(1)} -> ${still.rssEndMiB.toFixed(1)} MiB`,
  );
  await context.close();
} finally {
  await browser.close();
}
console.log(
  JSON.stringify({
    ready_ms: Number(Math.min(...ready).toFixed(1)),
    js_gzip_kib: Number(js.toFixed(1)),
    idle_cpu: Number(still.cpu.toFixed(2)),
    idle_rss_growth: Number(still.rssGrowth.toFixed(2)),
  }),
);
