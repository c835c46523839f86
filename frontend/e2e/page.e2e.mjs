// The page in headless Chromium against orvessa-loopback on the local test world: start-up, the
// restored session, the pack, the server status (as the hero's server chip shows it), Play up to the
// running game and its lines in the console, and the token guard. Any console error, page error, failed
// request or refused call of the page fails the run.
import fs from "node:fs";
import path from "node:path";
import { ACCOUNT, PAGE_MS, RUNNING_MS, check, session, step, until } from "./harness.mjs";

// What the world's game server answers to the server list ping (testbed/world/status_side.h).
const STATUS = { online: true, players: 3, max: 20, version: "NeoForge 1.21.1" };
const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

await session("page", async (t) => {
  const { manifest } = await t.startWorld();
  // The fake game stays up until it is stopped, so that "running" is a state to observe, not a blink.
  fs.writeFileSync(path.join(t.gameDir, "fakegame-args.txt"), "--fakeExit\nrun\n");
  const pageURL = await t.startLoopback();
  const token = t.token;
  const backEnd = (...a) => t.backEnd(...a);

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
  // The news pictures come from the world's servers, whose certificates come from the world's own CA.
  const page = await t.openPage({ viewport: { width: 1100, height: 760 }, ignoreHTTPSErrors: true });
  const noProblems = (where) => t.noProblems(where);
  step("waiting for the start-up");
  // The splash gives way to either the main screen or the fatal box.
  await page.locator("main.main, div.fatal").first().waitFor({ timeout: PAGE_MS });
  const fatal = page.locator("div.fatal");
  if ((await fatal.count()) > 0) throw new Error(`the page shows its fatal screen: ${await fatal.textContent()}`);
  await page.locator(".splash").waitFor({ state: "detached", timeout: PAGE_MS });

  const accountName = page.locator(".account .trigger .name");
  await accountName.filter({ hasText: new RegExp(`^${ACCOUNT.profile}$`) }).waitFor({ timeout: PAGE_MS });
  const packVersion = literal(manifest.pack_version);
  await page
    .locator(".status .label")
    .filter({ hasText: new RegExp(`^Pack ${packVersion}$`) })
    .waitFor({ timeout: PAGE_MS });
  await page
    .locator(".hero .chip")
    .filter({ hasText: new RegExp(`^\\s*Pack\\s+${packVersion}\\s*$`) })
    .waitFor({ timeout: PAGE_MS });

  // The server's answer as the page received it, and as the hero's server chip shows it.
  await until(async () => (await Promise.all(t.pending), (t.answers.ServerStatus ?? []).length > 0), PAGE_MS, "the page's server status");
  const st = t.answers.ServerStatus.at(-1).result;
  for (const [k, v] of Object.entries(STATUS)) {
    check(st?.[k] === v, `the page's server status has ${k}=${JSON.stringify(st?.[k])}, the world says ${v}`);
  }
  check(Number.isFinite(st.latencyMs) && st.latencyMs >= 0, `the server status latency is ${st.latencyMs}`);
  const chip = page.locator(".hero .server-chip.online");
  await chip.waitFor({ timeout: PAGE_MS });
  const serverName = t.answers.LoadPack.at(-1).result.serverName || "Orvessa OV";
  // The chip follows the page's latest answer, which the poll may renew at any time.
  const shown = () => {
    const latency = t.answers.ServerStatus.at(-1).result.latencyMs;
    return new RegExp(`^${literal(serverName)} ${STATUS.players} / ${STATUS.max} \\S+ ${latency} ms$`);
  };
  const chipText = async () => (await chip.textContent()).replace(/\s+/g, " ").trim();
  await until(async () => shown().test(await chipText()), PAGE_MS, "the server chip to show the server's answer").catch(
    async (e) => {
      throw new Error(`${e.message}; it reads "${await chipText()}"`);
    },
  );
  await noProblems("after start-up");
  await t.screenshot("started");

  step("pressing Play");
  const play = page.locator("button.play");
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await page.locator("button.play[data-phase=preparing]").waitFor({ timeout: PAGE_MS });
  const settled = page.locator("button.play:is([data-phase=running], [data-phase=idle], [data-phase=error])");
  await settled.waitFor({ timeout: RUNNING_MS });
  const phase = await play.getAttribute("data-phase");
  const toasts = (await page.locator(".toasts li").allTextContents()).join(" | ");
  check(phase === "running", `Play ended in "${phase}" (notices: ${toasts || "none"})`);
  step("running; opening the console");

  const rail = page.getByRole("navigation", { name: "Sections" });
  await rail.getByRole("button", { name: "Console", exact: true }).click();
  const consoleLines = page.locator(".dock [data-source]");
  // The game was started for the restored account, and its output reaches the page by events.
  for (const text of [`Setting user: ${ACCOUNT.profile}`, "Running until killed"]) {
    await consoleLines.filter({ hasText: text }).first().waitFor({ timeout: PAGE_MS });
    const source = await consoleLines.filter({ hasText: text }).first().getAttribute("data-source");
    check(source === "game", `the console line "${text}" is not marked as the game's (source "${source}")`);
  }
  await t.screenshot("running");

  step("stopping the game");
  const stop = await backEnd("StopGame");
  check(stop.status === 200 && stop.body.ok, `StopGame failed: ${JSON.stringify(stop)}`);
  await page.locator("button.play[data-phase=idle]").waitFor({ timeout: PAGE_MS });
  await noProblems("after the game");

  await t.closeBrowser();
});
