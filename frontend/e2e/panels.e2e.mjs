// The panels and dialogs in headless Chromium against orvessa-loopback on the local test world: the
// first sign-in (not dismissible, empty fields, a refused password, the real one), the settings panel
// (memory bounds by machine size, an optional mod switched off and saved, the scrim discarding), the
// console's "Problems" filter over a running game, and the update dialog when the update cannot be
// applied in place and while the game runs. States the world cannot produce are made by changing one
// field of one back-end answer in the browser; everything else is real.
import fs from "node:fs";
import path from "node:path";
import { ACCOUNT, PAGE_MS, RUNNING_MS, check, loadAxe, session, step, until } from "./harness.mjs";

const VIEWPORT = { width: 1280, height: 780 };
// The news pictures come from the world's servers, whose certificates come from the world's own CA.
// Reduced motion: the panels are captured in place rather than halfway through their entrance, and the
// background does not keep a busy machine's renderer drawing.
const PAGE_OPTIONS = { viewport: VIEWPORT, ignoreHTTPSErrors: true, reducedMotion: "reduce" };
const WRONG = "Wrong username or password.";

await session("panels", async (t) => {
  const { manifest } = await t.startWorld();
  fs.writeFileSync(path.join(t.gameDir, "fakegame-args.txt"), "--fakeExit\nrun\n");
  await t.startLoopback();
  const settingsFile = path.join(t.configDir, "settings.json");
  const readSettings = () => JSON.parse(fs.readFileSync(settingsFile, "utf8"));
  t.expectedRefusals.push(new RegExp(`^Login: ${WRONG.replace(/[.]/g, "\\.")}$`));

  // Calls the pages made, by operation name.
  const called = {};
  const count = (name) => called[name] ?? 0;

  // A watched page whose answers to the named operations pass through edit(result) first. The page
  // before it is closed once it has shown no problems, so that only one page draws at a time.
  let current = null;
  async function open(edits = {}) {
    if (current) {
      await t.noProblems("before leaving a page");
      // Closing cuts the page's event stream; its watchers go first so that this is not taken as a fault.
      current.removeAllListeners();
      await current.close();
    }
    let page;
    if (!t.browser) {
      // The harness launches the browser with a page of its own, which goes straight to the address.
      check(Object.keys(edits).length === 0, "the first page cannot have edited answers");
      page = await t.openPage(PAGE_OPTIONS);
    } else {
      page = await t.browser.newPage(PAGE_OPTIONS);
      t.watch(page);
      t.page = page;
    }
    current = page;
    page.on("request", (r) => {
      const name = new URL(r.url()).pathname.match(/^\/call\/(.+)$/)?.[1];
      if (name) called[name] = (called[name] ?? 0) + 1;
    });
    for (const [name, edit] of Object.entries(edits)) {
      await page.route(
        (url) => url.pathname === `/call/${name}`,
        async (route) => {
          const response = await route.fetch();
          const answer = await response.json();
          if (answer.ok) answer.result = edit(answer.result);
          await route.fulfill({ response, json: answer });
        },
      );
    }
    if (page.url() !== t.pageURL.href) await page.goto(t.pageURL.href);
    await page.locator("main.main").waitFor({ timeout: PAGE_MS });
    return page;
  }

  // WCAG A and AA rules over one of the panels.
  async function accessible(page, selector, what) {
    await loadAxe(page);
    const violations = await page.evaluate(async (sel) => {
      const r = await window.axe.run({ include: [sel] }, { runOnly: ["wcag2a", "wcag2aa"] });
      return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
    }, selector);
    check(violations.length === 0, `axe finds in the ${what}:\n  ${violations.join("\n  ")}`);
  }

  // Screenshots wait for the entrances of the panel and of what holds it: even reduced to nothing, an
  // animation starts only with the next frame, which a busy machine can be slow to draw.
  async function shoot(locator, what) {
    await locator.evaluate((el) => {
      const ends = [el, el.parentElement]
        .flatMap((e) => (e ? e.getAnimations() : []))
        .filter((a) => a.effect?.getComputedTiming().endTime !== Infinity)
        .map((a) => a.finished);
      return Promise.all(ends);
    });
    // Two frames, so that the capture shows the page as it now is rather than tiles of an earlier one.
    await locator.page().evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await t.screenshot(what);
  }

  const rail = (page, name) =>
    page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name, exact: true });

  // First start: nobody has signed in on this machine.
  step("first start without an account");
  let page = await open();
  const signIn = page.getByRole("dialog", { name: "Cross the Threshold" });
  await signIn.waitFor({ timeout: PAGE_MS });
  const closeButtons = await signIn.getByRole("button", { name: "Close", exact: true }).count();
  check(closeButtons === 0, "the first sign-in offers a close button");
  await page.keyboard.press("Escape");
  await page.waitForTimeout(300);
  check(await signIn.isVisible(), "Escape dismissed the first sign-in");
  check(
    (await page.evaluate(() => document.activeElement?.id)) === "signin-user",
    "the focus does not start in the empty username field",
  );
  await shoot(signIn, "sign-in");

  step("empty password");
  await signIn.getByLabel("Username").fill(ACCOUNT.username);
  await signIn.getByRole("button", { name: "Sign in" }).click();
  const alert = (text) => signIn.getByRole("alert").filter({ hasText: text });
  await alert("Enter your username and password.").waitFor({ timeout: PAGE_MS });
  check(count("Login") === 0, "an empty password reached the back end");

  step("wrong password");
  await signIn.getByLabel("Password", { exact: true }).fill("not-the-password");
  await signIn.getByRole("button", { name: "Sign in" }).click();
  await alert(WRONG).waitFor({ timeout: PAGE_MS });
  await accessible(page, '[role="dialog"]', "sign-in dialog");
  await Promise.all(t.pending);
  check(t.answers.Login?.[0]?.error === WRONG, `the back end refused with ${JSON.stringify(t.answers.Login?.[0])}`);
  check(await signIn.getByLabel("Password", { exact: true }).isEnabled(), "the form stays disabled after a refusal");

  step("signing in as alice");
  await signIn.getByLabel("Password", { exact: true }).fill(ACCOUNT.password);
  await signIn.getByRole("button", { name: "Sign in" }).click();
  await signIn.waitFor({ state: "hidden", timeout: PAGE_MS });
  // Nobody had signed in on this machine: a welcome, not a welcome back.
  await page.getByText(`Welcome, ${ACCOUNT.profile}.`).first().waitFor({ timeout: PAGE_MS });
  await t.noProblems("after signing in");

  // The memory slider follows the machine's memory, which only the bootstrap tells.
  const slider = (p) => p.getByRole("slider", { name: "Maximum memory" });
  for (const [system, max, installed] of [
    [8192, 6144, "8 GB"],
    [65536, 32768, "64 GB"],
    [4096, 4096, "4 GB"],
  ]) {
    step(`settings on a machine of ${system} MiB`);
    page = await open({ GetBootstrap: (b) => ({ ...b, systemMemoryMB: system }) });
    await rail(page, "Settings").click();
    const panel = page.getByRole("dialog", { name: "The Keeper's Ledger" });
    await panel.waitFor({ timeout: PAGE_MS });
    const [min, maxAttr, stepAttr] = await slider(page).evaluate((el) => [el.min, el.max, el.step]);
    check(
      min === "2048" && maxAttr === String(max) && stepAttr === "512",
      `the slider runs ${min}–${maxAttr} by ${stepAttr}, not 2048–${max} by 512`,
    );
    await panel.getByText(`of ${installed} installed · 6–10 GB suits this pack`).waitFor({ timeout: PAGE_MS });
    if (system === 65536) {
      await shoot(panel, "settings");
      await panel.getByRole("button", { name: "Servers" }).click();
      await accessible(page, '[role="dialog"]', "settings panel");
    }
    await panel.getByRole("button", { name: "Cancel" }).click();
    await panel.waitFor({ state: "hidden", timeout: PAGE_MS });
  }

  step("switching an optional mod off");
  const optional = (manifest.files ?? []).find((f) => f.optional);
  check(optional, "the world's pack has no optional file");
  const optionalName = optional.path.split("/").pop();
  page = await open();
  await rail(page, "Settings").click();
  let panel = page.getByRole("dialog", { name: "The Keeper's Ledger" });
  await panel.waitFor({ timeout: PAGE_MS });
  const modSwitch = panel.getByRole("switch", { name: optionalName });
  check((await modSwitch.getAttribute("aria-checked")) === "true", `${optionalName} starts switched off`);
  await modSwitch.click();
  check((await modSwitch.getAttribute("aria-checked")) === "false", `${optionalName} did not switch off`);
  await panel.getByRole("button", { name: "Save" }).click();
  await panel.waitFor({ state: "hidden", timeout: PAGE_MS });
  const disabled = () => (readSettings().disabledFiles ?? []).includes(optional.path);
  await until(disabled, PAGE_MS, "disabledFiles in settings.json");
  await page.getByText("Settings saved.").first().waitFor({ timeout: PAGE_MS });

  step("the scrim discards the changes");
  const before = fs.readFileSync(settingsFile, "utf8");
  const saves = count("SaveSettings");
  await rail(page, "Settings").click();
  panel = page.getByRole("dialog", { name: "The Keeper's Ledger" });
  await panel.waitFor({ timeout: PAGE_MS });
  const isOn = async (name) => (await panel.getByRole("switch", { name }).getAttribute("aria-checked")) === "true";
  check(!(await isOn(optionalName)), "the saved switch came back on");
  const memory = await slider(page).inputValue();
  await slider(page).focus();
  await page.keyboard.press("ArrowRight");
  check((await slider(page).inputValue()) !== memory, "the slider did not move");
  await panel.getByRole("switch", { name: "Close on launch" }).click();
  // Left of the panel, over the main area.
  await page.mouse.click(240, 400);
  await panel.waitFor({ state: "hidden", timeout: PAGE_MS });
  await page.waitForTimeout(300);
  check(count("SaveSettings") === saves, "closing by the scrim saved the settings");
  check(fs.readFileSync(settingsFile, "utf8") === before, "settings.json changed without Save");
  await rail(page, "Settings").click();
  await panel.waitFor({ timeout: PAGE_MS });
  check((await slider(page).inputValue()) === memory, "the discarded memory value came back");
  check(!(await isOn("Close on launch")), "the discarded switch came back");
  await panel.getByRole("button", { name: "Close", exact: true }).click();
  await t.noProblems("after the settings");

  step("playing until the game runs");
  await page.getByRole("button", { name: "Play", exact: true }).click();
  await page.getByText("Minecraft is running").waitFor({ timeout: RUNNING_MS });

  // The world announces no launcher build; the check's answer is made to announce one that this build
  // could apply, so that only the running game stands in the way. A launcher line with an exception
  // joins the backlog, as a failing download would write it.
  step("update dialog and console while the game runs");
  const announce = (u, canApply) => ({
    ...u,
    available: true,
    version: "9.1.0",
    size: 23_456_789,
    url: `${t.pageURL.origin}/downloads/orvessa-launcher-9.1.0`,
    canApply,
    reason: canApply ? "" : u.reason,
  });
  const exceptionLine = "Mirror 2 gave up: java.net.SocketTimeoutException: read timed out";
  page = await open({
    CheckLauncherUpdate: (u) => announce(u, true),
    ConsoleBacklog: (lines) => [...(lines ?? []), { source: "launcher", text: exceptionLine, time: Date.now() }],
  });
  const update = page.getByRole("dialog", { name: "A newer sigil has been forged" });
  await update.waitFor({ timeout: PAGE_MS });
  const apply = update.getByRole("button", { name: "Update and restart" });
  check(await apply.isDisabled(), "Update and restart is enabled while the game runs");
  const why = "Finish the install or close the game first; the launcher has to restart to update.";
  await update.getByText(why).waitFor({ timeout: PAGE_MS });
  await shoot(update, "update");
  await accessible(page, '[role="dialog"]', "update dialog");
  await update.getByRole("button", { name: "Later" }).click();
  await update.waitFor({ state: "hidden", timeout: PAGE_MS });

  await rail(page, "Console").click();
  const drawer = page.getByRole("region", { name: "Console" });
  await drawer.waitFor({ timeout: PAGE_MS });
  await drawer.getByRole("tab", { name: "Problems" }).click();
  const lines = drawer.locator(".line");
  await lines.filter({ hasText: exceptionLine }).waitFor({ timeout: PAGE_MS });
  await lines.filter({ hasText: "/WARN]" }).first().waitFor({ timeout: PAGE_MS });
  const shown = await lines.locator(".text").allTextContents();
  check(!shown.some((l) => l.includes(`Setting user: ${ACCOUNT.profile}`)), "Problems shows an ordinary game line");
  check(!shown.some((l) => l.includes("Running until killed")), "Problems shows an ordinary game line");
  const exceptionSource = await lines.filter({ hasText: exceptionLine }).locator(".src").textContent();
  check(exceptionSource === "ovl", `the launcher line is labelled ${exceptionSource}`);
  await drawer.getByRole("tab", { name: "Game" }).click();
  await lines.filter({ hasText: `Setting user: ${ACCOUNT.profile}` }).first().waitFor({ timeout: PAGE_MS });
  // The game writes its own time before each line; the drawer shows one time, in its own column.
  const gameTexts = await lines.locator(".text").allTextContents();
  const stamped = gameTexts.filter((l) => /^\[\d{2}:\d{2}:\d{2}\]/.test(l));
  check(stamped.length === 0, `game lines keep the game's time beside the drawer's:\n  ${stamped.slice(0, 3).join("\n  ")}`);
  // A notice raised while the console is open stands clear of it, newest lines included.
  await drawer.getByRole("button", { name: "Copy visible lines" }).click();
  const notice = page.getByRole("region", { name: "Notices" }).locator("li.toast").last();
  await notice.waitFor({ timeout: PAGE_MS });
  await until(async () => (await notice.evaluate((el) => el.getAnimations().length)) === 0, PAGE_MS, "the notice to settle");
  const [noticeBox, drawerBox] = [await notice.boundingBox(), await drawer.boundingBox()];
  check(
    noticeBox.y + noticeBox.height <= drawerBox.y,
    `the notice (${JSON.stringify(noticeBox)}) covers the console (${JSON.stringify(drawerBox)})`,
  );
  await notice.getByRole("button", { name: "Dismiss" }).click();
  await drawer.getByRole("tab", { name: "Problems" }).click();
  await lines.filter({ hasText: exceptionLine }).waitFor({ timeout: PAGE_MS });
  await shoot(drawer, "console-problems");
  await accessible(page, "section.drawer", "console drawer");
  await t.noProblems("after the console");

  step("an update that cannot be applied in place");
  let opened = null;
  page = await open({ CheckLauncherUpdate: (u) => announce(u, false) });
  // The desktop's URL opener must not run from a test: the page's call is answered here.
  await page.route(
    (url) => url.pathname === "/call/OpenURL",
    async (route) => {
      opened = JSON.parse(route.request().postData() ?? "[]");
      await route.fulfill({ json: { ok: true, result: null } });
    },
  );
  const manual = page.getByRole("dialog", { name: "A newer sigil has been forged" });
  await manual.waitFor({ timeout: PAGE_MS });
  const applyButtons = await manual.getByRole("button", { name: "Update and restart" }).count();
  check(applyButtons === 0, "Update and restart is offered for an update that cannot be applied");
  await manual.getByRole("button", { name: "Download it" }).click();
  await until(() => opened !== null, PAGE_MS, "the page's OpenURL call");
  const wanted = `${t.pageURL.origin}/downloads/orvessa-launcher-9.1.0`;
  check(opened[0] === wanted, `Download it opened ${JSON.stringify(opened)}`);
  await t.noProblems("after the update dialogs");

  step("stopping the game");
  const stop = await t.backEnd("StopGame");
  check(stop.status === 200 && stop.body.ok, `StopGame failed: ${JSON.stringify(stop)}`);
  await page.getByText("Minecraft is running").waitFor({ state: "hidden", timeout: PAGE_MS });
  await t.noProblems("at the end");
  await t.closeBrowser();
});
