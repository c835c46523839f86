// The page in headless Chromium against orvessa-loopback on the local test world: start-up, the
// restored session, the pack, the server status, Play up to the running game and its lines in the
// console, and the token guard. Any console error, page error, failed request or refused call of the
// page fails the run.
import fs from "node:fs";
import path from "node:path";
import { ACCOUNT, PAGE_MS, RUNNING_MS, check, session, step, until } from "./harness.mjs";

// What the world's game server answers to the server list ping (testbed/world/status_side.h).
const STATUS = { online: true, players: 3, max: 20, version: "NeoForge 1.21.1" };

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
  const page = await t.openPage({ viewport: { width: 1100, height: 760 } });
  const noProblems = (where) => t.noProblems(where);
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
  await until(async () => (await Promise.all(t.pending), (t.answers.ServerStatus ?? []).length > 0), PAGE_MS, "the page's server status");
  const st = t.answers.ServerStatus.at(-1).result;
  for (const [k, v] of Object.entries(STATUS)) {
    check(st?.[k] === v, `the page's server status has ${k}=${JSON.stringify(st?.[k])}, the world says ${v}`);
  }
  check(Number.isFinite(st.latencyMs) && st.latencyMs >= 0, `the server status latency is ${st.latencyMs}`);
  await noProblems("after start-up");
  await t.screenshot("started");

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
  await t.screenshot("running");

  step("stopping the game");
  const stop = await backEnd("StopGame");
  check(stop.status === 200 && stop.body.ok, `StopGame failed: ${JSON.stringify(stop)}`);
  await paragraph(/^Game: idle/).waitFor({ timeout: PAGE_MS });
  await noProblems("after the game");

  await t.closeBrowser();
});
