// The page in headless Chromium against orvessa-loopback on the local test world: start-up, the
// restored session, the pack, the server status, Play up to the running game and its lines in the
// console, and the token guard. Any console error, page error, failed request or refused call of the
// page fails the run.
//
//   node page.e2e.mjs --loopback PATH --world PATH --artefacts DIR [--chromium PATH]
import { spawn } from "node:child_process";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const ACCOUNT = { username: "alice@example.test", password: "alice-password", profile: "Alice" };
// What the world's game server answers to the server list ping (testbed/world/status_side.h).
const STATUS = { online: true, players: 3, max: 20, version: "NeoForge 1.21.1" };
// Sanitizer builds are slow: the first Play installs everything into an empty game directory.
const START_MS = 120_000;
const PAGE_MS = 60_000;
const RUNNING_MS = 240_000;
const EXIT_MS = 60_000;
// Below CTest's time-out, so that a hung step still ends in our clean-up rather than a kill.
const WHOLE_RUN_MS = 540_000;

const t0 = Date.now();
const step = (what) => console.log(`[${((Date.now() - t0) / 1000).toFixed(1)}s] ${what}`);

function parseArgs(argv) {
  const out = { chromium: "/usr/bin/chromium" };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i]?.replace(/^--/, "");
    if (!["loopback", "world", "artefacts", "chromium"].includes(key) || argv[i + 1] === undefined) {
      throw new Error(`usage: page.e2e.mjs --loopback PATH --world PATH --artefacts DIR [--chromium PATH]`);
    }
    out[key] = path.resolve(argv[i + 1]);
  }
  for (const k of ["loopback", "world", "artefacts"]) if (!out[k]) throw new Error(`--${k} is required`);
  return out;
}

// A child process whose standard error is kept (the last lines) and whose first output line is awaited.
class Child {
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

const describe = (e) => (e.err ? e.err.message : e.signal ? `signal ${e.signal}` : `exit code ${e.code}`);

function withTimeout(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms / 1000}s waiting for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Polls a condition of ours (not the page's) until it holds.
async function until(cond, ms, what) {
  const end = Date.now() + ms;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out after ${ms / 1000}s waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

function getJSON(url, ca) {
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

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  fs.mkdirSync(opts.artefacts, { recursive: true });
  fs.rmSync(path.join(opts.artefacts, "page-failure.png"), { force: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "ovl-page-e2e-"));
  const children = [];
  let browser = null;
  let page = null;
  let gamePidFile = "";
  const problems = [];
  let failed = null;

  const cleanup = async () => {
    if (browser) await browser.close().catch((e) => problems.push(`closing the browser: ${e.message}`));
    browser = null;
    for (const c of children.slice().reverse()) {
      const why = await c.stop();
      if (why) problems.push(why);
    }
    // The game is the loopback's child; one left behind by a failed run must not outlive us. The pid is
    // only taken while its command line still names our folder, so that a reused pid is left alone.
    try {
      const pid = JSON.parse(fs.readFileSync(gamePidFile, "utf8")).pid;
      if (pid > 0 && fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(tmp)) process.kill(pid, "SIGKILL");
    } catch {
      // No game was started, or it has ended.
    }
    fs.rmSync(tmp, { recursive: true, force: true });
  };

  let deadline;
  try {
    await Promise.race([
      run(),
      new Promise((_, reject) => {
        deadline = setTimeout(() => reject(new Error(`the whole run took over ${WHOLE_RUN_MS / 1000}s`)), WHOLE_RUN_MS);
        for (const sig of ["SIGINT", "SIGTERM"]) process.once(sig, () => reject(new Error(`stopped by ${sig}`)));
      }),
    ]);
  } catch (e) {
    failed = e;
    if (page) await page.screenshot({ path: path.join(opts.artefacts, "page-failure.png") }).catch(() => {});
  } finally {
    clearTimeout(deadline);
  }
  await cleanup();

  if (failed || problems.length) {
    if (failed) console.error(`FAILED: ${failed.stack ?? failed}`);
    for (const p of problems) console.error(`FAILED: ${p}`);
    for (const c of children) console.error(`\n--- ${c.name} standard error (last lines) ---\n${c.tail()}`);
    process.exit(1);
  }
  step("passed");
  process.exit(0);

  async function run() {
    const home = path.join(tmp, "home");
    const configDir = path.join(tmp, "config");
    const gameDir = path.join(tmp, "game");
    for (const d of [home, configDir, gameDir]) fs.mkdirSync(d, { recursive: true });
    gamePidFile = path.join(gameDir, "fakegame-received.json");
    fs.writeFileSync(path.join(configDir, "settings.json"), JSON.stringify({ gameDir }));
    // The fake game stays up until it is stopped, so that "running" is a state to observe, not a blink.
    fs.writeFileSync(path.join(gameDir, "fakegame-args.txt"), "--fakeExit\nrun\n");

    step("starting the test world");
    const world = new Child("ovl-testworld", opts.world, [path.join(tmp, "world")], process.env);
    children.push(world);
    const endpointsFile = await world.line(START_MS);
    const endpoints = JSON.parse(fs.readFileSync(endpointsFile, "utf8"));
    const manifest = await getJSON(endpoints.packManifest, fs.readFileSync(endpoints.caBundle));
    check(typeof manifest.pack_version === "string" && manifest.pack_version, "the world's manifest names no version");

    step("starting orvessa-loopback");
    const env = {
      ...process.env,
      OVL_ENDPOINTS: endpointsFile,
      OVL_CONFIG_DIR: configDir,
      HOME: home,
      XDG_DATA_HOME: path.join(home, ".local", "share"),
      XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
    };
    const loopback = new Child("orvessa-loopback", opts.loopback, [], env);
    children.push(loopback);
    const pageURL = new URL(await loopback.line(START_MS));
    check(pageURL.hostname === "127.0.0.1", `the page address ${pageURL} is not on 127.0.0.1`);
    const token = pageURL.searchParams.get("token");
    check(token, `the page address ${pageURL} carries no token`);
    const backEnd = async (name, args = [], tok = token) => {
      const res = await fetch(`${pageURL.origin}/call/${name}?token=${encodeURIComponent(tok)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return { status: res.status, body: res.status === 200 ? await res.json() : await res.text() };
    };

    // The token guards the operations and the events; the right one is let through below.
    step("checking the token guard");
    const guarded = [
      ["POST", "/call/GetBootstrap?token=wrong"],
      ["POST", `/call/GetBootstrap?token=${encodeURIComponent(token.slice(0, -1))}`],
      ["POST", "/call/GetBootstrap"],
      ["POST", "/call/Login?token="],
      ["GET", "/events?token=wrong"],
      ["POST", "/window/quit?token=wrong"],
    ];
    for (const [method, route] of guarded) {
      const res = await fetch(pageURL.origin + route, {
        method,
        body: method === "POST" ? JSON.stringify([ACCOUNT.username, ACCOUNT.password]) : undefined,
      });
      await res.body?.cancel();
      check(res.status === 403, `${method} ${route} answered ${res.status}, not 403`);
    }

    step("signing in through the back end");
    const login = await backEnd("Login", [ACCOUNT.username, ACCOUNT.password]);
    check(login.status === 200 && login.body.ok, `Login failed: ${JSON.stringify(login)}`);
    check(login.body.result.name === ACCOUNT.profile, `Login gave the profile ${login.body.result.name}`);

    step("opening the page in Chromium");
    browser = await chromium.launch({
      executablePath: opts.chromium,
      args: ["--no-sandbox", "--disable-dev-shm-usage"],
    });
    page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
    let recording = true;
    const pending = [];
    const statuses = [];
    page.on("console", (m) => {
      if (!recording || m.type() !== "error") return;
      // Chromium asks for /favicon.ico on its own; the page names no icon, so its 404 is not the page's.
      if (m.location().url === `${pageURL.origin}/favicon.ico`) return;
      problems.push(`console error: ${m.text()} (${m.location().url})`);
    });
    page.on("pageerror", (e) => recording && problems.push(`page error: ${e.stack ?? e.message}`));
    page.on("requestfailed", (r) => {
      if (recording) problems.push(`request failed: ${r.method()} ${r.url()}: ${r.failure()?.errorText}`);
    });
    page.on("response", (r) => {
      if (!recording) return;
      if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${r.request().method()} ${r.url()}`);
      const name = new URL(r.url()).pathname.match(/^\/call\/(.+)$/)?.[1];
      if (!name || r.status() !== 200) return;
      pending.push(
        r.json().then(
          (answer) => {
            if (!answer.ok) problems.push(`the page's call ${name} was refused: ${answer.error}`);
            if (name === "ServerStatus") statuses.push(answer.result);
          },
          (e) => problems.push(`the page's call ${name} answered no JSON: ${e.message}`),
        ),
      );
    });
    const noProblems = async (where) => {
      await Promise.all(pending);
      check(problems.length === 0, `${where}:\n  ${problems.join("\n  ")}`);
    };

    await page.goto(pageURL.href);
    step("waiting for the start-up");
    // The splash gives way to either the view (its header) or the fatal screen.
    await page.locator("header, main.fatal").first().waitFor({ timeout: PAGE_MS });
    const fatal = page.locator("main.fatal");
    if ((await fatal.count()) > 0) throw new Error(`the page shows its fatal screen: ${await fatal.textContent()}`);
    check((await page.locator("main.splash").count()) === 0, "the splash is still up beside the view");

    const paragraph = (re) => page.locator("main > p").filter({ hasText: re });
    await paragraph(new RegExp(`^Account: ${ACCOUNT.profile}$`)).waitFor({ timeout: PAGE_MS });
    const packVersion = manifest.pack_version.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    await paragraph(new RegExp(`^Pack: ${packVersion} \\(`)).waitFor({ timeout: PAGE_MS });
    // The placeholder view does not show the server yet: the page's own status call is what it would show.
    await until(async () => (await Promise.all(pending), statuses.length > 0), PAGE_MS, "the page's server status");
    const st = statuses.at(-1);
    for (const [k, v] of Object.entries(STATUS)) {
      check(st?.[k] === v, `the page's server status has ${k}=${JSON.stringify(st?.[k])}, the world says ${v}`);
    }
    check(Number.isFinite(st.latencyMs) && st.latencyMs >= 0, `the server status latency is ${st.latencyMs}`);
    await noProblems("after start-up");
    await page.screenshot({ path: path.join(opts.artefacts, "page-started.png") });

    step("pressing Play");
    const gameLine = paragraph(/^Game: /);
    await page.getByRole("button", { name: "Play", exact: true }).click();
    await paragraph(/^Game: preparing/).waitFor({ timeout: PAGE_MS });
    await paragraph(/^Game: (running|idle|error)/).waitFor({ timeout: RUNNING_MS });
    const phase = (await gameLine.textContent()).trim();
    const toasts = (await page.locator(".toasts li").allTextContents()).join(" | ");
    check(phase.startsWith("Game: running"), `Play ended in "${phase}" (notices: ${toasts || "none"})`);
    step("running; opening the console");

    await page.getByRole("button", { name: /^Console \(/ }).click();
    const consoleLines = page.locator("ol.console > li");
    // The game was started for the restored account, and its output reaches the page by events.
    for (const text of [`Setting user: ${ACCOUNT.profile}`, "Running until killed"]) {
      await consoleLines.filter({ hasText: text }).first().waitFor({ timeout: PAGE_MS });
      const cls = await consoleLines.filter({ hasText: text }).first().getAttribute("class");
      check(/\bgame\b/.test(cls ?? ""), `the console line "${text}" is not marked as the game's (class "${cls}")`);
    }
    await page.screenshot({ path: path.join(opts.artefacts, "page-running.png") });

    step("stopping the game");
    const stop = await backEnd("StopGame");
    check(stop.status === 200 && stop.body.ok, `StopGame failed: ${JSON.stringify(stop)}`);
    await paragraph(/^Game: idle/).waitFor({ timeout: PAGE_MS });
    await noProblems("after the game");

    // The event stream is cut when the browser goes; that is not the page's fault.
    recording = false;
    await browser.close();
    browser = null;
    page = null;
  }
}

await main();
