// A window left alone costs nothing: in headless Chromium against orvessa-loopback on the local test world,
// the page's endless animations run while someone is at it, hold once nobody has touched it for a while
// and wake at the next touch, and hold while the game runs; entrances still end meanwhile, so that what
// opens is seen. Any console error, page error, failed request or refused call of the page fails the run.
import fs from "node:fs";
import path from "node:path";
import { ACCOUNT, PAGE_MS, RUNNING_MS, check, session, step, until } from "./harness.mjs";

// The page rests 20 s after the last input.
const REST_MS = 60_000;

await session("idle", async (t) => {
  await t.startWorld();
  // The fake game stays up until it is stopped, so that "running" is a state to observe.
  fs.writeFileSync(path.join(t.gameDir, "fakegame-args.txt"), "--fakeExit\nrun\n");
  await t.startLoopback();
  const login = await t.backEnd("Login", [ACCOUNT.username, ACCOUNT.password]);
  check(login.status === 200 && login.body.ok, `Login failed: ${JSON.stringify(login)}`);

  step("opening the page");
  const page = await t.openPage({ viewport: { width: 1280, height: 780 }, ignoreHTTPSErrors: true });
  await page.locator("main.main").waitFor({ timeout: PAGE_MS });
  await page.locator(".splash").waitFor({ state: "detached", timeout: PAGE_MS });

  // The page's endless animations that are running, by the class of what they move.
  const endless = () =>
    page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations === Infinity && a.playState === "running")
        .map((a) => `${a.animationName}@${a.effect.target?.getAttribute("class")}`),
    );
  const motion = () => page.evaluate(() => document.documentElement.dataset.motion);
  const waitMotion = (want, ms = PAGE_MS) => until(async () => (await motion()) === want, ms, `motion "${want}"`);

  step("live while in use");
  await page.mouse.move(400, 300);
  await waitMotion("live");
  const live = await endless();
  check(live.some((a) => a.includes("drift@picture")), `the pictures do not drift: ${live.join(", ")}`);

  step("at rest after a while without input");
  await waitMotion("resting", REST_MS);
  // Nothing moves at rest but work in progress.
  const resting = (await endless()).filter((a) => !/spinner|^turn@/.test(a));
  check(resting.length === 0, `at rest these still run: ${resting.join(", ")}`);

  step("woken by the pointer");
  await page.mouse.move(600, 400);
  await waitMotion("live");
  await until(async () => (await endless()).length >= live.length, PAGE_MS, "the animations to run again");

  step("stopped while the game runs");
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await page.locator("button.play[data-phase=running]").waitFor({ timeout: RUNNING_MS });
  await waitMotion("stopped");
  await page.mouse.move(300, 200);
  check((await motion()) === "stopped", "input woke the scene while the game runs");
  check((await endless()).length === 0, `while the game runs these still run: ${(await endless()).join(", ")}`);
  // What opens meanwhile comes in all the same: its entrance ends.
  const rail = page.getByRole("navigation", { name: "Sections" });
  await rail.getByRole("button", { name: "Console", exact: true }).click();
  const drawer = page.locator(".dock > *").first();
  await drawer.waitFor({ timeout: PAGE_MS });
  const ended = await drawer.evaluate(
    (el) =>
      Promise.race([
        Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)).then(() => true),
        new Promise((r) => setTimeout(() => r(false), 10_000)),
      ]),
  );
  check(ended, "the console drawer's entrance never ended while the game runs");
  await t.screenshot("running");

  step("live again once the game has ended");
  const stop = await t.backEnd("StopGame");
  check(stop.status === 200 && stop.body.ok, `StopGame failed: ${JSON.stringify(stop)}`);
  await page.locator("button.play[data-phase=idle]").waitFor({ timeout: PAGE_MS });
  await page.mouse.move(500, 300);
  await waitMotion("live");
  await t.noProblems("at the end");
  await t.closeBrowser();
});
