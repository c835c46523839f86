// What the browser tests share: the test world and orvessa-loopback as child processes in a private
// HOME and configuration, Chromium through playwright-core, and a page watcher that turns console
// errors, page errors, failed requests and refused calls into failures.
//
//   node <test>.e2e.mjs --loopback PATH --world PATH --artefacts DIR [--chromium PATH] [--page-dir DIR]
//
// --page-dir serves a freshly built page instead of the one inside orvessa-loopback (page work).
import { spawn } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const ACCOUNT = { username: "alice@example.test", password: "alice-password", profile: "Alice" };
// Sanitizer builds are slow: the first Play installs everything into an empty game directory.
export const START_MS = 120_000;
export const PAGE_MS = 60_000;
export const RUNNING_MS = 240_000;
const EXIT_MS = 60_000;
// Below CTest's time-out, so that a hung step still ends in our clean-up rather than a kill.
const WHOLE_RUN_MS = 540_000;

const t0 = Date.now();
export const step = (what) => console.log(`[${((Date.now() - t0) / 1000).toFixed(1)}s] ${what}`);

export function parseArgs(argv) {
  const out = { chromium: "/usr/bin/chromium", pageDir: "" };
  const keys = { loopback: "loopback", world: "world", artefacts: "artefacts", chromium: "chromium", "page-dir": "pageDir" };
  for (let i = 0; i < argv.length; i += 2) {
    const key = keys[argv[i]?.replace(/^--/, "")];
    if (!key || argv[i + 1] === undefined) {
      throw new Error(`usage: --loopback PATH --world PATH --artefacts DIR [--chromium PATH] [--page-dir DIR]`);
    }
    out[key] = path.resolve(argv[i + 1]);
  }
  for (const k of ["loopback", "world", "artefacts"]) if (!out[k]) throw new Error(`--${k} is required`);
  return out;
}

// A child process whose standard error is kept (the last lines) and whose first output line is awaited.
export class Child {
  constructor(name, file, args, env) {
    this.name = name;
    this.stderr = [];
    this.proc = spawn(file, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => {
      this.proc.on("exit", (code, signal) => resolve({ code, signal }));
      this.proc.on("error", (err) => resolve({ code: null, signal: null, err }));
    });
    let partial = "";
    this.proc.stderr.setEncoding("utf8");
    this.proc.stderr.on("data", (d) => {
      const lines = (partial + d).split("\n");
      partial = lines.pop();
      this.stderr.push(...lines);
      if (this.stderr.length > 400) this.stderr.splice(0, this.stderr.length - 400);
    });
    this.proc.stderr.on("end", () => partial && this.stderr.push(partial));
    this.proc.stdout.setEncoding("utf8");
    this.firstLine = new Promise((resolve, reject) => {
      let out = "";
      this.proc.stdout.on("data", (d) => {
        out += d;
        const nl = out.indexOf("\n");
        if (nl >= 0) resolve(out.slice(0, nl).trim());
      });
      this.exited.then((e) => reject(new Error(`${name} ended before its first line (${describe(e)})`)));
    });
    // Keep draining standard output so that the child never blocks on a full pipe.
    this.firstLine.catch(() => {});
  }

  async line(ms) {
    return withTimeout(this.firstLine, ms, `${this.name}'s first line`);
  }

  running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  // SIGTERM and its normal exit (the sanitizers' leak check runs then); SIGKILL only after EXIT_MS.
  async stop() {
    if (this.running()) this.proc.kill("SIGTERM");
    this.proc.stdin.end();
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve(null), EXIT_MS);
    });
    let e = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (e === null) {
      this.proc.kill("SIGKILL");
      await this.exited;
      return `${this.name} did not end within ${EXIT_MS / 1000}s of SIGTERM and was killed`;
    }
    if (e.err) return `${this.name} could not start: ${e.err.message}`;
    if (e.code !== 0) return `${this.name} ended with ${describe(e)}`;
    return "";
  }

  tail(n = 150) {
    return this.stderr.slice(-n).join("\n");
  }
}

export const describe = (e) => (e.err ? e.err.message : e.signal ? `signal ${e.signal}` : `exit code ${e.code}`);

export function withTimeout(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms / 1000}s waiting for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Polls a condition of ours (not the page's) until it holds.
export async function until(cond, ms, what) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out after ${ms / 1000}s waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

// Waits for the fonts and for every animation that ends (entrances, fades) to have ended, so that a
// screenshot shows the screen as it stays, not a frame of its arrival.
// axe-core for the accessibility checks. The page's policy refuses inline scripts, so it goes in by the
// browser's own evaluation rather than as a script element.
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
export async function loadAxe(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(fs.readFileSync(AXE, "utf8"));
}

export async function settle(page) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(
    () =>
      document
        .getAnimations()
        .every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity),
    null,
    { timeout: PAGE_MS },
  );
}

export function getJSON(url, ca) {
  return new Promise((resolve, reject) => {
    https
      .get(url, { ca }, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (body += d));
        res.on("end", () => {
          if (res.statusCode !== 200) return reject(new Error(`GET ${url}: HTTP ${res.statusCode}`));
          try {
            resolve(JSON.parse(body));
          } catch (e) {
            reject(new Error(`GET ${url}: ${e.message}`));
          }
        });
      })
      .on("error", reject);
  });
}


// Runs one browser test: run(t) gets the session t (below) and does its checks; whatever it started
// is stopped afterwards, and any problem seen on the way fails the process. name prefixes the
// screenshots in the artefacts folder (name-failure.png on failure).
export async function session(name, run) {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.artefacts, { recursive: true });
  fs.rmSync(path.join(opts.artefacts, `${name}-failure.png`), { force: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `ovl-${name}-e2e-`));
  const t = new Session(name, opts, tmp);
  let failed = null;
  let deadline;
  try {
    await Promise.race([
      run(t),
      new Promise((_, reject) => {
        deadline = setTimeout(() => reject(new Error(`the whole run took over ${WHOLE_RUN_MS / 1000}s`)), WHOLE_RUN_MS);
        for (const sig of ["SIGINT", "SIGTERM"]) process.once(sig, () => reject(new Error(`stopped by ${sig}`)));
      }),
    ]);
  } catch (e) {
    failed = e;
    if (t.page) await t.page.screenshot({ path: path.join(opts.artefacts, `${name}-failure.png`) }).catch(() => {});
  } finally {
    clearTimeout(deadline);
  }
  await t.cleanup();

  if (failed || t.problems.length) {
    if (failed) console.error(`FAILED: ${failed.stack ?? failed}`);
    for (const p of t.problems) console.error(`FAILED: ${p}`);
    for (const c of t.children) console.error(`\n--- ${c.name} standard error (last lines) ---\n${c.tail()}`);
    process.exit(1);
  }
  step("passed");
  process.exit(0);
}

class Session {
  constructor(name, opts, tmp) {
    this.name = name;
    this.opts = opts;
    this.tmp = tmp;
    this.children = [];
    this.problems = [];
    this.browser = null;
    this.page = null;
    this.home = path.join(tmp, "home");
    this.configDir = path.join(tmp, "config");
    this.gameDir = path.join(tmp, "game");
    for (const d of [this.home, this.configDir, this.gameDir]) fs.mkdirSync(d, { recursive: true });
    this.gamePidFile = path.join(this.gameDir, "fakegame-received.json");
    // Every call answer the page received, by operation name, in order.
    this.answers = {};
    this.pending = [];
    this.recording = true;
  }

  // Starts the test world and waits for its endpoints; returns them with the pack manifest it serves.
  async startWorld() {
    step("starting the test world");
    const world = new Child("ovl-testworld", this.opts.world, [path.join(this.tmp, "world")], process.env);
    this.children.push(world);
    this.endpointsFile = await world.line(START_MS);
    this.endpoints = JSON.parse(fs.readFileSync(this.endpointsFile, "utf8"));
    this.manifest = await getJSON(this.endpoints.packManifest, fs.readFileSync(this.endpoints.caBundle));
    check(typeof this.manifest.pack_version === "string" && this.manifest.pack_version, "the world's manifest names no version");
    return { endpoints: this.endpoints, manifest: this.manifest };
  }

  // Writes settings.json (gameDir is added), then starts orvessa-loopback on the world.
  async startLoopback(settings = {}) {
    fs.writeFileSync(path.join(this.configDir, "settings.json"), JSON.stringify({ gameDir: this.gameDir, ...settings }));
    step("starting orvessa-loopback");
    const env = {
      ...process.env,
      OVL_ENDPOINTS: this.endpointsFile,
      OVL_CONFIG_DIR: this.configDir,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, ".local", "share"),
      XDG_CONFIG_HOME: path.join(this.home, ".config"),
      XDG_CACHE_HOME: path.join(this.home, ".cache"),
    };
    const args = this.opts.pageDir ? [`--page-dir=${this.opts.pageDir}`] : [];
    const loopback = new Child("orvessa-loopback", this.opts.loopback, args, env);
    this.children.push(loopback);
    this.pageURL = new URL(await loopback.line(START_MS));
    check(this.pageURL.hostname === "127.0.0.1", `the page address ${this.pageURL} is not on 127.0.0.1`);
    this.token = this.pageURL.searchParams.get("token");
    check(this.token, `the page address ${this.pageURL} carries no token`);
    return this.pageURL;
  }

  // Calls an operation of the back end directly (not through the page).
  async backEnd(name, args = [], token = this.token) {
    const res = await fetch(`${this.pageURL.origin}/call/${name}?token=${encodeURIComponent(token)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    return { status: res.status, body: res.status === 200 ? await res.json() : await res.text() };
  }

  // Launches Chromium once; each call opens a new watched page (extra goes to browser.newPage) and
  // navigates it to the loopback page address plus query (for example "&preview=…").
  async openPage({ viewport = { width: 1280, height: 780 }, query = "", ...extra } = {}) {
    if (!this.browser) {
      this.browser = await chromium.launch({
        executablePath: this.opts.chromium,
        args: ["--no-sandbox", "--disable-dev-shm-usage"],
      });
    }
    // The world's pictures (news covers) come over HTTPS with the world's own CA, which Chromium cannot
    // be told about; the launcher's own requests check it.
    const page = await this.browser.newPage({ viewport, ignoreHTTPSErrors: true, ...extra });
    this.watch(page);
    this.page = page;
    await page.goto(this.pageURL.href + query);
    return page;
  }

  watch(page) {
    page.on("console", (m) => {
      if (this.recording && m.type() === "error") this.problems.push(`console error: ${m.text()} (${m.location().url})`);
    });
    page.on("pageerror", (e) => this.recording && this.problems.push(`page error: ${e.stack ?? e.message}`));
    page.on("requestfailed", (r) => {
      if (this.recording) this.problems.push(`request failed: ${r.method()} ${r.url()}: ${r.failure()?.errorText}`);
    });
    page.on("response", (r) => {
      if (!this.recording) return;
      if (r.status() >= 400) this.problems.push(`HTTP ${r.status()} for ${r.request().method()} ${r.url()}`);
      const name = new URL(r.url()).pathname.match(/^\/call\/(.+)$/)?.[1];
      if (!name || r.status() !== 200) return;
      this.pending.push(
        r.json().then(
          (answer) => {
            (this.answers[name] ??= []).push(answer);
            if (!answer.ok && !this.expectedRefusals.some((re) => re.test(`${name}: ${answer.error}`))) {
              this.problems.push(`the page's call ${name} was refused: ${answer.error}`);
            }
          },
          (e) => this.problems.push(`the page's call ${name} answered no JSON: ${e.message}`),
        ),
      );
    });
  }

  // Refusals a test provokes on purpose ("Name: message" patterns) are not problems.
  expectedRefusals = [];

  // Fails the test with everything seen so far.
  async noProblems(where) {
    await Promise.all(this.pending);
    check(this.problems.length === 0, `${where}:\n  ${this.problems.join("\n  ")}`);
  }

  async screenshot(what, page = this.page) {
    await page.screenshot({ path: path.join(this.opts.artefacts, `${this.name}-${what}.png`) });
  }

  // The event streams are cut when the browser goes; that is not the page's fault.
  async closeBrowser() {
    this.recording = false;
    if (this.browser) await this.browser.close();
    this.browser = null;
    this.page = null;
  }

  async cleanup() {
    if (this.browser) await this.closeBrowser().catch((e) => this.problems.push(`closing the browser: ${e.message}`));
    // A game left running by a failed run goes first: the launcher waits for its game before it ends.
    // The pid is only taken while its command line still names our folder, so that a reused pid is
    // left alone.
    try {
      const pid = JSON.parse(fs.readFileSync(this.gamePidFile, "utf8")).pid;
      if (pid > 0 && fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(this.tmp)) process.kill(pid, "SIGKILL");
    } catch {
      // No game was started, or it has ended.
    }
    for (const c of this.children.slice().reverse()) {
      const why = await c.stop();
      if (why) this.problems.push(why);
    }
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}
