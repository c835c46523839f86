// A player's whole road through the page, in headless Chromium against orvessa-loopback on the local
// test world, starting with no account saved: the first sign-in, the hero with the world's news and
// server status, an optional mod switched off in the settings, Play through the eight stages to the
// running game, its lines in the console, stopping it, and signing out. Controls are found by role and
// accessible name, as a screen reader finds them. Screenshots at every step, and of the signed-in main
// screen at 1080 × 680 and 1920 × 1080.
import fs from "node:fs";
import path from "node:path";
import { ACCOUNT, PAGE_MS, RUNNING_MS, check, session, settle, step, until } from "./harness.mjs";

// What the world's game server answers to the server list ping (testbed/world/status_side.h).
const PLAYERS = "3 / 20";
const STAGES = ["Manifest", "Java runtime", "Minecraft", "Assets", "NeoForge", "Authlib", "Pack", "Launch"];
const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");


// The sign-in dialog, whatever its themed title: the dialog that asks for a username.
const signInDialog = (page) =>
  page.getByRole("dialog").filter({ has: page.getByRole("textbox", { name: "Username", exact: true }) });

// The main screen once start-up has ended with the account signed in and the pack loaded.
async function signedIn(page, packVersion) {
  await page.getByRole("heading", { level: 1, name: "Orvessa" }).waitFor({ timeout: PAGE_MS });
  await page.getByRole("button", { name: `${ACCOUNT.profile} Accounts`, exact: true }).waitFor({ timeout: PAGE_MS });
  // The hero's pack chip and the footer's status both name the pack.
  await page.getByText(`Pack ${packVersion}`, { exact: true }).first().waitFor({ timeout: PAGE_MS });
}

await session("road", async (t) => {
  const { manifest } = await t.startWorld();
  // The fake game stays up until it is stopped, so that "In game" is a state to observe, not a blink.
  fs.writeFileSync(path.join(t.gameDir, "fakegame-args.txt"), "--fakeExit\nrun\n");
  await t.startLoopback();
  const settingsFile = path.join(t.configDir, "settings.json");

  step("first start: the sign-in dialog");
  let page = await t.openPage({ viewport: { width: 1280, height: 780 } });
  const dialog = signInDialog(page);
  await dialog.waitFor({ timeout: PAGE_MS });
  // Nobody to fall back to: the dialog cannot be dismissed, by button or by Escape.
  const dialogClose = dialog.getByRole("button", { name: "Close", exact: true });
  check((await dialogClose.count()) === 0, "the first sign-in has a close button");
  await page.keyboard.press("Escape");
  // A dismissal would be under way by now; settling lets it finish before the dialog is looked for.
  await settle(page);
  check(await dialog.isVisible(), "Escape dismissed the first sign-in");
  await t.screenshot("1-sign-in");

  step("signing in as Alice");
  await dialog.getByRole("textbox", { name: "Username", exact: true }).fill(ACCOUNT.username);
  await dialog.getByLabel("Password", { exact: true }).fill(ACCOUNT.password);
  await dialog.getByRole("button", { name: "Sign in", exact: true }).click();
  await dialog.waitFor({ state: "detached", timeout: PAGE_MS });
  // A first sign-in on this machine: a welcome, not a welcome back.
  await page.getByText(`Welcome, ${ACCOUNT.profile}.`, { exact: true }).waitFor({ timeout: PAGE_MS });
  await signedIn(page, manifest.pack_version);
  await t.noProblems("after signing in");

  step("the hero, the news and the server status");
  const pack = t.answers.LoadPack.at(-1).result;
  // The news as the world served it to the page, each item shown as a card, a link when it has one.
  const news = t.answers.News?.at(-1)?.result ?? [];
  check(news.length > 0, "the world served no news");
  for (const item of news) {
    await page.getByRole("heading", { level: 3, name: item.title, exact: true }).waitFor({ timeout: PAGE_MS });
    if (item.url) {
      const link = page.getByRole("link", { name: new RegExp(literal(item.title)) });
      check((await link.count()) === 1, `the news item "${item.title}" with a link is not one link card`);
      check((await link.getAttribute("href")) === item.url, `the card of "${item.title}" does not lead to ${item.url}`);
    }
  }
  const status = t.answers.ServerStatus?.at(-1)?.result;
  check(status?.online === true, `the page's server status is ${JSON.stringify(status)}`);
  const chip = page.getByRole("listitem").filter({ hasText: PLAYERS });
  await chip.waitFor({ timeout: PAGE_MS });
  const chipText = (await chip.innerText()).replace(/\s+/g, " ").trim();
  const server = literal(pack.serverName || "Orvessa OV");
  const online = new RegExp(`^${server} ${literal(PLAYERS)} \\S+ ${status.latencyMs} ms$`);
  check(online.test(chipText), `the server chip reads "${chipText}"`);
  await settle(page);
  await t.screenshot("2-main");

  step("switching an optional mod off in the settings");
  const optional = pack.optional?.[0];
  check(optional?.path && optional?.name, `the world's pack has no optional file: ${JSON.stringify(pack.optional)}`);
  const rail = page.getByRole("navigation", { name: "Sections" });
  await rail.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = page.getByRole("dialog").filter({ has: page.getByRole("button", { name: "Save", exact: true }) });
  await settings.waitFor({ timeout: PAGE_MS });
  const mod = settings.getByRole("switch", { name: optional.name, exact: true });
  await mod.scrollIntoViewIfNeeded();
  check((await mod.getAttribute("aria-checked")) === "true", `the optional mod ${optional.name} starts switched off`);
  await mod.click();
  check((await mod.getAttribute("aria-checked")) === "false", `the optional mod ${optional.name} did not switch off`);
  await settle(page);
  await t.screenshot("3-settings");
  await settings.getByRole("button", { name: "Save", exact: true }).click();
  await settings.waitFor({ state: "detached", timeout: PAGE_MS });
  await page.getByText("Settings saved.", { exact: true }).waitFor({ timeout: PAGE_MS });
  const saved = JSON.parse(fs.readFileSync(settingsFile, "utf8"));
  check(
    Array.isArray(saved.disabledFiles) && saved.disabledFiles.includes(optional.path),
    `settings.json does not list ${optional.path} as disabled: ${JSON.stringify(saved.disabledFiles)}`,
  );
  check(saved.gameDir === t.gameDir, `saving the settings moved the game directory to ${saved.gameDir}`);

  step("pressing Play");
  const play = page.getByRole("button", { name: "Play", exact: true });
  check(await play.isEnabled(), "Play is disabled for a signed-in player with a pack");
  // Every state the footer passes through, seen at each change of the page rather than by sampling.
  await page.evaluate((button) => {
    const seen = { current: [], labels: [], listed: [] };
    window.roadSeen = seen;
    const look = () => {
      const current = document.querySelector("[aria-current=step]");
      if (current) {
        const name = current.textContent.trim();
        if (seen.current.at(-1) !== name) seen.current.push(name);
        const listed = [...current.parentElement.children].map((li) => li.textContent.trim());
        if (seen.listed.join("|") !== listed.join("|")) seen.listed = listed;
      }
      const label = button.textContent.trim();
      if (seen.labels.at(-1) !== label) seen.labels.push(label);
    };
    new MutationObserver(look).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    });
    look();
  }, await play.elementHandle());
  await play.click();
  const progress = page.getByRole("progressbar", { name: "Preparation" });
  await progress.waitFor({ timeout: PAGE_MS });
  // Caught in passing: the preparation does not wait for the screen to settle.
  await t.screenshot("4-preparing");
  const inGame = page.getByRole("button", { name: "In game", exact: true });
  await page
    .getByRole("button", { name: /^(In game|Retry|Play)$/ })
    .waitFor({ timeout: RUNNING_MS });
  if (!(await inGame.isVisible())) {
    const notices = await page.getByRole("button", { name: "Dismiss" }).locator("..").allInnerTexts();
    throw new Error(`Play did not reach the game (notices: ${notices.join(" | ") || "none"})`);
  }
  check(await inGame.isDisabled(), "the play button can be pressed while the game runs");
  await page.getByText("Minecraft is running", { exact: true }).waitFor({ timeout: PAGE_MS });

  const seen = await page.evaluate(() => window.roadSeen);
  step(`stages seen: ${seen.current.join(" → ")}; labels: ${seen.labels.join(", ")}`);
  check(seen.listed.join("|") === STAGES.join("|"), `the stages listed were ${JSON.stringify(seen.listed)}`);
  const order = seen.current.map((s) => STAGES.indexOf(s));
  check(
    order.every((i, k) => i >= 0 && (k === 0 || i > order[k - 1])),
    `the current stage did not move forward through the stages: ${seen.current.join(" → ")}`,
  );
  check(seen.current[0] === "Manifest", `the preparation began at ${seen.current[0]}, not Manifest`);
  check(seen.current.at(-1) === "Launch", `the preparation ended at ${seen.current.at(-1)}, not Launch`);
  const percents = seen.labels.filter((l) => /^\d+%$/.test(l)).map((l) => Number(l.slice(0, -1)));
  check(percents.length > 0, `the play button showed no percentage: ${seen.labels.join(", ")}`);
  check(
    percents.every((p, k) => p <= 100 && (k === 0 || p >= percents[k - 1])),
    `the percentage went back or past 100: ${percents.join(", ")}`,
  );
  check(
    seen.labels[0] === "Play" && seen.labels.at(-1) === "In game",
    `the play button went ${seen.labels.join(" → ")}`,
  );
  await settle(page);
  await t.screenshot("5-running");

  step("the game's lines in the console");
  await rail.getByRole("button", { name: "Console", exact: true }).click();
  const drawer = page.getByRole("region", { name: "Console", exact: true });
  await drawer.waitFor({ timeout: PAGE_MS });
  // The game for the account that pressed Play, its output streamed to the page.
  const userLine = drawer.getByText(`Setting user: ${ACCOUNT.profile}`).first();
  await userLine.waitFor({ timeout: PAGE_MS });
  // The line's source label sits beside its text.
  const lineText = (await userLine.locator("..").innerText()).replace(/\s+/g, " ");
  check(/\bgame\b/.test(lineText), `the line "${lineText}" is not marked as the game's`);
  await settle(page);
  await t.screenshot("6-console");
  await drawer.getByRole("button", { name: "Close", exact: true }).click();
  await drawer.waitFor({ state: "detached", timeout: PAGE_MS });

  step("stopping the game");
  const stop = page.getByRole("button", { name: "Stop the game", exact: true });
  await stop.click();
  await play.waitFor({ timeout: PAGE_MS });
  check(await play.isEnabled(), "Play stays disabled after the game was stopped");
  await stop.waitFor({ state: "detached", timeout: PAGE_MS });
  await t.noProblems("after the game");
  await settle(page);
  await t.screenshot("7-stopped");

  step("signing out through the account menu");
  await page.getByRole("button", { name: `${ACCOUNT.profile} Accounts`, exact: true }).click();
  const menu = page.getByRole("menu", { name: "Accounts" });
  await menu.waitFor({ timeout: PAGE_MS });
  await settle(page);
  await t.screenshot("8-account-menu");
  await menu.getByRole("menuitem", { name: `Sign out of ${ACCOUNT.profile}`, exact: true }).click();
  await dialog.waitFor({ timeout: PAGE_MS });
  check(!(await play.isEnabled()), "Play is enabled after signing out");
  // Asked back in by name: the username is kept and the player types only the password.
  const username = await dialog.getByRole("textbox", { name: "Username", exact: true }).inputValue();
  check(username === ACCOUNT.username, `the sign-in dialog after signing out offers the username "${username}"`);
  const password = dialog.getByLabel("Password", { exact: true });
  const passwordFocused = () => password.evaluate((el) => el === document.activeElement);
  await until(passwordFocused, PAGE_MS, "the focus in the password field");
  // Signed out of the only account, the player has nobody to fall back to.
  const left = await t.backEnd("ListAccounts");
  check(left.status === 200 && left.body.ok, `ListAccounts failed: ${JSON.stringify(left)}`);
  const closable = (await dialogClose.count()) > 0;
  const kept = left.body.result?.length ?? 0;
  const has = closable ? "has" : "lacks";
  check(closable === kept > 0, `the sign-in dialog ${has} a close button with ${kept} saved accounts`);
  await settle(page);
  await t.screenshot("9-signed-out");

  step("signing in again, then the main screen at two window sizes");
  await dialog.getByRole("textbox", { name: "Username", exact: true }).fill(ACCOUNT.username);
  await dialog.getByLabel("Password", { exact: true }).fill(ACCOUNT.password);
  await dialog.getByRole("button", { name: "Sign in", exact: true }).click();
  await dialog.waitFor({ state: "detached", timeout: PAGE_MS });
  await signedIn(page, manifest.pack_version);
  await t.noProblems("after signing in again");

  for (const [width, height] of [
    [1080, 680],
    [1920, 1080],
  ]) {
    // One page draws at a time; closing cuts the old page's event stream, which is no fault of its own.
    page.removeAllListeners();
    await page.close();
    page = await t.openPage({ viewport: { width, height } });
    await signedIn(page, manifest.pack_version);
    check(!(await signInDialog(page).isVisible()), `the sign-in dialog shows at ${width} × ${height}`);
    await page.getByRole("listitem").filter({ hasText: PLAYERS }).waitFor({ timeout: PAGE_MS });
    await settle(page);
    await t.screenshot(`10-main-${width}x${height}`);
    await t.noProblems(`at ${width} × ${height}`);
  }

  await t.closeBrowser();
});
