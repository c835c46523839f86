// The main screen in headless Chromium against orvessa-loopback on the local test world: the splash
// giving way to the main screen, the hero's server chip, the news cards, the rail's console badge, the
// account menu by keyboard, and Play through the status area's stages to the running game and back.
// Screenshots: idle, preparing and running at 1280×780, and the main screen at 1080×680 and 1920×1080.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { ACCOUNT, PAGE_MS, RUNNING_MS, check, loadAxe, session, step, until } from "./harness.mjs";

// What the world's game server answers to the server list ping (testbed/world/status_side.h).
const STATUS = { players: 3, max: 20 };
const STAGES = ["manifest", "java", "minecraft", "assets", "neoforge", "authlib", "pack", "launch"];
const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const squash = (text) => (text ?? "").replace(/\s+/g, " ").trim();

// Runs in the page before its script: notes which screens were up, in order, and what the footer showed
// during the preparation, so that states that only last a moment are not missed.
function watchScreens() {
  const seen = (window.__screens = []);
  const progress = (window.__progress = []);
  const note = () => {
    const splash = !!document.querySelector(".splash");
    const main = !!document.querySelector("main.main");
    const now = [splash && "splash", main && "main"].filter(Boolean).join("+") || "none";
    if (seen.at(-1) !== now) seen.push(now);
    const current = document.querySelector(".status [data-mark=current]")?.getAttribute("data-stage");
    const label = document.querySelector("button.play")?.textContent?.replace(/\s+/g, " ").trim();
    const beside = document.querySelector("footer button.aside")?.textContent?.trim() ?? "";
    const last = progress.at(-1);
    if (current && label && (last?.stage !== current || last?.label !== label || last?.beside !== beside)) {
      progress.push({ stage: current, label, beside });
    }
  };
  const all = { childList: true, subtree: true, characterData: true, attributes: true };
  new MutationObserver(note).observe(document, all);
}

await session("main-screen", async (t) => {
  await t.startWorld();
  // The fake game stays up until it is stopped.
  fs.writeFileSync(path.join(t.gameDir, "fakegame-args.txt"), "--fakeExit\nrun\n");
  await t.startLoopback();
  const login = await t.backEnd("Login", [ACCOUNT.username, ACCOUNT.password]);
  check(login.status === 200 && login.body.ok, `Login failed: ${JSON.stringify(login)}`);

  step("opening the page");
  // The news pictures come from the world's servers, whose certificates come from the world's own CA.
  const options = { viewport: { width: 1280, height: 780 }, ignoreHTTPSErrors: true };
  // The harness's first page starts the browser; the page under test is a second one, watched from its
  // very first script on, since a reload would cut the first one's event stream.
  const starter = await t.openPage(options);
  await starter.locator("main.main").waitFor({ timeout: PAGE_MS });
  const page = await t.browser.newPage(options);
  t.watch(page);
  t.page = page;
  const answers = {};
  page.on("response", (r) => {
    const name = new URL(r.url()).pathname.match(/^\/call\/(.+)$/)?.[1];
    if (name && r.status() === 200) r.json().then((a) => a.ok && (answers[name] ??= []).push(a.result), () => {});
  });
  await page.addInitScript(watchScreens);
  await page.goto(t.pageURL.href);
  await page.locator("main.main, div.fatal").first().waitFor({ timeout: PAGE_MS });
  const fatal = page.locator("div.fatal");
  if ((await fatal.count()) > 0) throw new Error(`the page shows its fatal box: ${squash(await fatal.textContent())}`);
  await page.locator(".splash").waitFor({ state: "detached", timeout: PAGE_MS });
  const screens = (await page.evaluate(() => window.__screens)).filter((s) => s !== "none");
  const went = screens.join(" → ");
  check(screens[0] === "splash", `the page did not start on the splash: ${went}`);
  check(screens.at(-1) === "main", `the page did not end on the main screen: ${went}`);
  check(!screens.slice(0, -1).includes("main"), `the main screen showed without the splash over it first: ${went}`);

  step("the hero's server chip");
  await until(async () => answers.ServerStatus?.length > 0 && answers.LoadPack?.length > 0, PAGE_MS, "the answers");
  const pack = answers.LoadPack.at(-1);
  const chip = page.locator(".hero .server-chip.online");
  await chip.waitFor({ timeout: PAGE_MS });
  // The chip follows the page's latest answer, which the poll may renew at any time.
  const chipWants = () => {
    const latency = answers.ServerStatus.at(-1).latencyMs;
    const name = literal(pack.serverName || "Orvessa OV");
    return new RegExp(`^${name} ${STATUS.players} / ${STATUS.max} \\S+ ${latency} ms$`);
  };
  const chipText = async () => squash(await chip.textContent());
  await until(async () => chipWants().test(await chipText()), PAGE_MS, "the server chip").catch(async (e) => {
    throw new Error(`${e.message}; it reads "${await chipText()}"`);
  });
  const heroChips = (await page.locator(".hero .chip").allTextContents()).map(squash);
  check(
    heroChips.includes(`Pack ${pack.packVersion}`) && heroChips.includes(`NeoForge ${pack.neoforge}`),
    `the hero's chips are ${JSON.stringify(heroChips)}`,
  );
  const eyebrow = squash(await page.locator(".hero .eyebrow").textContent());
  check(eyebrow.endsWith(` · Minecraft ${pack.minecraft}`), `the hero's eyebrow reads "${eyebrow}"`);

  step("the news cards");
  await until(async () => (answers.News ?? []).length > 0, PAGE_MS, "the news");
  const news = answers.News.at(-1);
  const mixed = news.length >= 2 && news.some((n) => n.url) && news.some((n) => !n.url);
  check(mixed, `the world's news lacks linked and unlinked items: ${JSON.stringify(news)}`);
  const cards = page.locator(".news .card:not(.placeholder)");
  await until(async () => (await cards.count()) === news.length, PAGE_MS, `${news.length} news cards`);
  for (const [i, item] of news.entries()) {
    const card = cards.nth(i);
    const [tag, href, hue, title] = await card.evaluate((el) => [
      el.tagName,
      el.getAttribute("href"),
      el.style.getPropertyValue("--hue"),
      el.querySelector("h3")?.textContent,
    ]);
    check(squash(title) === item.title, `card ${i} is titled "${title}", the news says "${item.title}"`);
    if (item.url) check(tag === "A" && href === item.url, `card "${item.title}" does not link to ${item.url}`);
    else check(tag === "ARTICLE" && href === null, `card "${item.title}" has no link but is a ${tag}`);
    const wantHue = item.tag.toLowerCase() === "update" ? "172" : null;
    if (wantHue) check(hue === wantHue, `card "${item.title}" tagged ${item.tag} has the hue ${hue}`);
    if (item.date === "2025-03-01") {
      const date = squash(await card.locator(".date").textContent());
      check(date === "1 Mar 2025", `card "${item.title}" shows the date "${date}"`);
    }
  }
  await t.noProblems("after the start-up");
  await t.screenshot("idle");

  step("the console badge");
  const badge = page.locator("nav .badge");
  check((await badge.count()) === 0, "the console badge shows before any error line");
  // The back end logs a refused link as an error line; each reaches the page as an event.
  const refuse = () => t.backEnd("OpenURL", ["ftp://nowhere.test/"]);
  await refuse();
  const reads = (want) => async () => (await badge.count()) === 1 && (await badge.textContent()) === want;
  const badgeReads = (want) => until(reads(want), PAGE_MS, `the badge "${want}"`);
  await badgeReads("1");
  for (let i = 0; i < 9; i++) await refuse();
  await badgeReads("9+");
  const dot = page.locator("footer .console-toggle .dot");
  check((await dot.count()) === 1, "the footer's console toggle has no unread dot");
  const rail = page.getByRole("navigation", { name: "Sections" });
  const railConsole = rail.getByRole("button", { name: "Console", exact: true });
  await railConsole.click();
  await until(async () => (await badge.count()) === 0, PAGE_MS, "the badge to clear");
  check((await dot.count()) === 0, "the unread dot stayed with the console open");
  await railConsole.click();
  const pressed = rail.locator("button[aria-pressed=true]");
  await until(async () => (await pressed.getAttribute("aria-label")) !== "Console", PAGE_MS, "the console to close");

  step("the account menu by keyboard");
  const trigger = page.locator(".account button.trigger");
  await trigger.focus();
  await page.keyboard.press("ArrowDown");
  const menu = page.getByRole("menu", { name: "Accounts" });
  await menu.waitFor({ timeout: PAGE_MS });
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return {
        role: el?.getAttribute("role"),
        checked: el?.getAttribute("aria-checked"),
        text: el?.textContent?.replace(/\s+/g, " ").trim(),
      };
    });
  const first = await focused();
  check(
    first.role === "menuitemradio" && first.checked === "true" && first.text.startsWith(ACCOUNT.profile),
    `the menu opened with the focus on ${JSON.stringify(first)}`,
  );
  await page.keyboard.press("End");
  const last = await focused();
  check(last.text === `Sign out of ${ACCOUNT.profile}`, `End went to ${JSON.stringify(last)}`);
  await page.keyboard.press("ArrowDown");
  const again = await focused();
  check(JSON.stringify(again) === JSON.stringify(first), "ArrowDown on the last entry did not go round to the first");
  // A loaded machine may not have drawn the menu's rise yet.
  await menu.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
  await t.screenshot("account-menu");
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached", timeout: PAGE_MS });
  const back = await trigger.evaluate((el) => el === document.activeElement);
  check(back, "Escape did not give the focus back to the trigger");

  step("Play");
  const play = page.locator("button.play");
  await play.click();
  await page.locator(".status[data-mode=progress]").waitFor({ timeout: PAGE_MS });
  await t.screenshot("preparing");
  const settled = page.locator("button.play:is([data-phase=running], [data-phase=idle], [data-phase=error])");
  await settled.waitFor({ timeout: RUNNING_MS });
  const phase = await play.getAttribute("data-phase");
  const toasts = (await page.locator(".toasts li").allTextContents()).map(squash).join(" | ");
  check(phase === "running", `Play ended in "${phase}" (notices: ${toasts || "none"})`);

  const progress = await page.evaluate(() => window.__progress);
  const steps = progress.map((p) => `${p.stage} ${p.label}`).join(", ");
  check(progress.length >= 2, `the status area showed too little of the preparation: ${steps}`);
  check(progress.every((p) => /^\d{1,3}%$/.test(p.label)), `the play button showed other labels: ${steps}`);
  check(progress.every((p) => p.beside === "Cancel"), `"Cancel" was not always beside the play button while preparing`);
  const order = progress.map((p) => STAGES.indexOf(p.stage));
  const percents = progress.map((p) => parseInt(p.label, 10));
  check(order.every((o, i) => o >= 0 && (i === 0 || o >= order[i - 1])), `the stages went out of order: ${steps}`);
  check(percents.every((n, i) => i === 0 || n >= percents[i - 1]), `the percentage went back: ${steps}`);
  check(new Set(order).size >= 2, `only one stage was ever current: ${steps}`);
  step(`preparation seen as ${steps}`);

  const inGame = squash(await play.textContent());
  check(inGame === "In game", `the running play button reads "${inGame}"`);
  check(await play.isDisabled(), "the play button is enabled while the game runs");
  const running = squash(await page.locator(".status[data-mode=running]").textContent());
  check(running.startsWith("Minecraft is running 6 GB heap"), `the running status reads "${running}"`);
  await t.screenshot("running");

  step("Stop the game");
  await page.getByRole("button", { name: "Stop the game", exact: true }).click();
  await page.locator("button.play[data-phase=idle]").waitFor({ timeout: PAGE_MS });
  check(squash(await play.textContent()) === "Play" && (await play.isEnabled()), "the play button is not back to Play");
  const stopButtons = await page.getByRole("button", { name: "Stop the game" }).count();
  check(stopButtons === 0, '"Stop the game" stayed after the stop');
  await page.locator(".status[data-mode=idle]").waitFor({ timeout: PAGE_MS });
  await t.noProblems("after the game");

  step("the main screen at other window sizes");
  for (const [width, height] of [
    [1080, 680],
    [1920, 1080],
  ]) {
    await page.setViewportSize({ width, height });
    const overflow = await page.evaluate(() => {
      const out = [];
      for (const el of document.querySelectorAll(".titlebar, nav.rail, .hero, .news, footer, button.play")) {
        const r = el.getBoundingClientRect();
        if (r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) out.push(el.className);
      }
      return out;
    });
    check(overflow.length === 0, `at ${width}×${height} these stick out of the window: ${overflow.join(", ")}`);
    const newsWidth = await page.locator(".news").evaluate((el) => el.getBoundingClientRect().width);
    check(newsWidth === (width <= 1180 ? 330 : 380), `the news column is ${newsWidth} px wide at ${width} px`);
    await page.waitForTimeout(400);
    await t.screenshot(`${width}x${height}`);
  }

  step("accessibility of the main screen");
  const require = createRequire(import.meta.url);
  await page.setViewportSize({ width: 1280, height: 780 });
  await loadAxe(page);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { runOnly: ["wcag2a", "wcag2aa"] });
    return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  check(violations.length === 0, `axe finds:\n  ${violations.join("\n  ")}`);
  await t.noProblems("at the end");

  await t.closeBrowser();
});
