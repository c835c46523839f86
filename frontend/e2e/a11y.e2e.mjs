// Accessibility of the page in headless Chromium against orvessa-loopback on the local test world:
// axe-core on the signed-in main screen, with the settings panel open and with the sign-in dialog open
// (no serious or critical violation), and the keyboard alone: Tab from the top reaches the title bar,
// the side rail, the account trigger, the console toggle and Play, each with a visible focus ring;
// Enter and Space open the settings and Escape or "Close" close them; the sign-in dialog holds the
// focus while it is open and gives it back when it closes.
import { ACCOUNT, PAGE_MS, check, loadAxe, session, settle, step, until } from "./harness.mjs";

// The keyboard focus ring: 2 px of the arcane colour (--arcane).
const ARCANE = "rgb(111, 227, 214)";
const TABS = 80;


// Runs axe-core on the whole document; every violation is printed, serious and critical ones fail.
async function axe(page, where) {
  await settle(page);
  await loadAxe(page);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(" "), html: n.html.slice(0, 160), why: n.failureSummary })),
    }));
  });
  const told = violations.map(
    (v) =>
      `[${v.impact}] ${v.id}: ${v.help}\n` +
      v.nodes
        .map((n) => `      ${n.target}\n        ${n.html}\n        ${n.why.replace(/\n/g, "\n        ")}`)
        .join("\n"),
  );
  step(`axe on ${where}: ${violations.length ? `\n  ${told.join("\n  ")}` : "no violations"}`);
  const grave = violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  check(grave.length === 0, `axe on ${where} found serious or critical violations:\n  ${told.join("\n  ")}`);
}

await session("a11y", async (t) => {
  const { manifest } = await t.startWorld();
  await t.startLoopback();
  step("signing in through the back end");
  const login = await t.backEnd("Login", [ACCOUNT.username, ACCOUNT.password]);
  check(login.status === 200 && login.body.ok, `Login failed: ${JSON.stringify(login)}`);

  const page = await t.openPage({ viewport: { width: 1280, height: 780 } });
  const trigger = page.getByRole("button", { name: `${ACCOUNT.profile} Accounts`, exact: true });
  await page.getByRole("heading", { level: 1, name: "Orvessa" }).waitFor({ timeout: PAGE_MS });
  await trigger.waitFor({ timeout: PAGE_MS });
  await page.getByText(`Pack ${manifest.pack_version}`, { exact: true }).first().waitFor({ timeout: PAGE_MS });
  await t.noProblems("after start-up");

  step("Tab from the top of the page");
  const bar = page.getByRole("banner");
  const rail = page.getByRole("navigation", { name: "Sections" });
  const railButtons = await rail.getByRole("button").all();
  check(railButtons.length === 5, `the side rail has ${railButtons.length} buttons, not 5`);
  const wanted = [
    ["Minimise", bar.getByRole("button", { name: "Minimise", exact: true })],
    ["Maximise", bar.getByRole("button", { name: "Maximise", exact: true })],
    ["Close", bar.getByRole("button", { name: "Close", exact: true })],
    ...railButtons.map((b, i) => [`rail button ${i + 1}`, b]),
    ["the account trigger", trigger],
    ["the console toggle", page.getByRole("main").getByRole("button", { name: "Console", exact: true })],
    ["Play", page.getByRole("button", { name: "Play", exact: true })],
  ];
  const handles = [];
  for (const [, loc] of wanted) handles.push(await loc.elementHandle({ timeout: PAGE_MS }));
  // Each Tab stop: which wanted control it is (-1 for others), a description, and what is wrong with its
  // focus ring. The ring is matched by :focus-visible and drawn either as the 2 px arcane outline or, by
  // a control that draws its own frame (Play), as arcane strokes of that frame.
  const stops = [];
  for (let i = 0; i < TABS && !stops.some((s) => s.at === wanted.length - 1); i++) {
    await page.keyboard.press("Tab");
    stops.push(
      await page.evaluate(
        ([list, arcane]) => {
          const el = document.activeElement;
          const label = (el.getAttribute("aria-label") ?? el.textContent).trim().slice(0, 40);
          const what = `${el.tagName.toLowerCase()} "${label}"`;
          const s = getComputedStyle(el);
          let ring = "";
          if (!el.matches(":focus-visible")) ring = "not :focus-visible";
          else if (s.outlineStyle === "none" || parseFloat(s.outlineWidth) < 2 || s.outlineColor !== arcane) {
            const drawn = [...el.querySelectorAll("svg *")].some((n) => getComputedStyle(n).stroke === arcane);
            if (!drawn) ring = `outline ${s.outlineWidth} ${s.outlineStyle} ${s.outlineColor}`;
          }
          return { at: list.indexOf(el), what, ring };
        },
        [handles, ARCANE],
      ),
    );
  }
  const walk = stops.map((s) => s.what).join(", ");
  step(`Tab stops: ${walk}`);
  const firsts = wanted.map((_, i) => stops.findIndex((s) => s.at === i));
  wanted.forEach(([name], i) => check(firsts[i] >= 0, `Tab never reached ${name} in ${TABS} presses: ${walk}`));
  check(
    firsts.every((f, i) => i === 0 || f > firsts[i - 1]),
    `Tab reached the controls out of their order on screen: ${walk}`,
  );
  const unringed = stops.filter((s) => s.ring).map((s) => `${s.what}: ${s.ring}`);
  check(unringed.length === 0, `Tab stops without the focus ring:\n  ${unringed.join("\n  ")}`);

  await axe(page, "the main screen");
  await t.screenshot("main");

  step("the settings panel by keyboard");
  const settingsButton = rail.getByRole("button", { name: "Settings", exact: true });
  const settings = page.getByRole("dialog").filter({ has: page.getByRole("button", { name: "Save", exact: true }) });
  const focusedIs = (loc) => loc.evaluate((el) => el === document.activeElement);
  const focusInside = (loc) => loc.evaluate((el) => el.contains(document.activeElement));
  await settingsButton.focus();
  await page.keyboard.press("Enter");
  await settings.waitFor({ timeout: PAGE_MS });
  await until(() => focusInside(settings), PAGE_MS, "the focus in the opened settings panel");
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached", timeout: PAGE_MS });
  await until(() => focusedIs(settingsButton), PAGE_MS, "the focus back on Settings after Escape");

  await page.keyboard.press("Space");
  await settings.waitFor({ timeout: PAGE_MS });
  await until(() => focusInside(settings), PAGE_MS, "the focus in the settings panel opened by Space");
  await axe(page, "the settings panel");
  await t.screenshot("settings");
  const close = settings.getByRole("button", { name: "Close", exact: true });
  for (let i = 0; i < 10 && !(await focusedIs(close)); i++) await page.keyboard.press("Tab");
  check(await focusedIs(close), "Tab did not reach the settings panel's Close button");
  await page.keyboard.press("Enter");
  await settings.waitFor({ state: "detached", timeout: PAGE_MS });
  await until(() => focusedIs(settingsButton), PAGE_MS, "the focus back on Settings after Close");

  step("the sign-in dialog from the account menu");
  await trigger.focus();
  await page.keyboard.press("ArrowDown");
  const menu = page.getByRole("menu", { name: "Accounts" });
  await menu.waitFor({ timeout: PAGE_MS });
  const current = menu.getByRole("menuitemradio", { checked: true });
  await until(() => focusedIs(current), PAGE_MS, "the focus on the checked account");
  await page.keyboard.press("ArrowDown");
  const remove = menu.getByRole("menuitem", { name: /^Remove / });
  check(await focusedIs(remove.first()), "ArrowDown from the current account does not reach its Remove entry");
  await page.keyboard.press("ArrowDown");
  const add = menu.getByRole("menuitem", { name: "Add account", exact: true });
  check(await focusedIs(add), "ArrowDown past the saved accounts does not reach Add account");
  await page.keyboard.press("Enter");
  const adding = page.getByRole("heading", { name: "Add an account", exact: true });
  const dialog = page.getByRole("dialog").filter({ has: adding });
  await dialog.waitFor({ timeout: PAGE_MS });
  await until(() => focusInside(dialog), PAGE_MS, "the focus in the sign-in dialog");
  await axe(page, "the sign-in dialog");
  await t.screenshot("sign-in");

  // Round the dialog both ways, further than it has controls: the focus never leaves it.
  const visited = new Set();
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < 16; i++) {
      await page.keyboard.press(key);
      const at = await page.evaluate(() => {
        const el = document.activeElement;
        const label = (el.getAttribute("aria-label") || el.id || el.textContent).trim().slice(0, 30);
        return `${el.tagName.toLowerCase()} "${label}"`;
      });
      check(await focusInside(dialog), `${key} number ${i + 1} took the focus out of the sign-in dialog, to ${at}`);
      visited.add(at);
    }
  }
  const places = [...visited].join(", ");
  check(visited.size >= 4, `Tab moved among only ${visited.size} places in the sign-in dialog: ${places}`);
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", timeout: PAGE_MS });
  await until(() => focusedIs(trigger), PAGE_MS, "the focus back on the account trigger");

  step("saving the settings by keyboard, and the notice it leaves");
  await settingsButton.focus();
  await page.keyboard.press("Enter");
  await settings.waitFor({ timeout: PAGE_MS });
  const save = settings.getByRole("button", { name: "Save", exact: true });
  for (let i = 0; i < TABS && !(await focusedIs(save)); i++) await page.keyboard.press("Tab");
  check(await focusedIs(save), "Tab did not reach the settings panel's Save button");
  await page.keyboard.press("Enter");
  await settings.waitFor({ state: "detached", timeout: PAGE_MS });
  await page.getByText("Settings saved.", { exact: true }).waitFor({ timeout: PAGE_MS });
  await axe(page, "the main screen with a notice");
  await t.noProblems("at the end");

  await t.closeBrowser();
});
