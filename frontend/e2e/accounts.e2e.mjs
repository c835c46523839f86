// Accounts in headless Chromium against orvessa-loopback on the local test world: an account with two
// characters signs in through the choice (heads from the login server, the chosen one bound and
// saved, never the unbound token), a later change of character, adding an account from empty fields,
// and removing a saved account that is not the active one after a confirmation.
import fs from "node:fs";
import path from "node:path";
import { ACCOUNT, PAGE_MS, check, session, step, until } from "./harness.mjs";

const MULTI = { username: "multi@example.test", password: "multi-password" };

await session("accounts", async (t) => {
  await t.startWorld();
  await t.startLoopback();
  const sessionFile = path.join(t.configDir, "session.json");
  const saved = () => (fs.existsSync(sessionFile) ? JSON.parse(fs.readFileSync(sessionFile, "utf8")) : null);
  const activeName = () => {
    const s = saved();
    return s?.accounts.find((a) => a.profileId === s.active)?.profileName ?? "";
  };

  const page = await t.openPage({ reducedMotion: "reduce" });
  const dialog = page.getByRole("dialog");
  const trigger = page.locator("button.trigger");
  const menu = page.getByRole("menu", { name: "Accounts" });

  step("signing in to an account with two characters");
  await dialog.getByLabel("Username").waitFor({ timeout: PAGE_MS });
  await dialog.getByLabel("Username").fill(MULTI.username);
  await dialog.getByLabel("Password", { exact: true }).fill(MULTI.password);
  await dialog.getByRole("button", { name: "Sign in" }).click();
  await dialog.getByRole("heading", { name: "Choose your character" }).waitFor({ timeout: PAGE_MS });
  const one = dialog.getByRole("button", { name: "MultiOne", exact: true });
  const two = dialog.getByRole("button", { name: "MultiTwo", exact: true });
  // MultiOne wears the world's skin: its head is drawn from it; MultiTwo has none.
  await one.locator("img.head.pixel").waitFor({ timeout: PAGE_MS });
  check((await two.locator("img").count()) === 0, "MultiTwo, who has no skin, shows a picture");
  check((saved()?.accounts ?? []).length === 0, "an account was saved before a character was chosen");
  await Promise.all(t.pending);
  const offer = t.answers.Login?.at(-1);
  check(offer?.ok && !JSON.stringify(offer).includes("ccessToken"), "the sign-in answer carries a token to the page");
  await t.screenshot("choice");

  step("choosing MultiTwo");
  await two.click();
  await dialog.waitFor({ state: "hidden", timeout: PAGE_MS });
  await page.getByText("Welcome, MultiTwo.").first().waitFor({ timeout: PAGE_MS });
  await trigger.getByText("MultiTwo").waitFor({ timeout: PAGE_MS });
  check(activeName() === "MultiTwo", `the active saved account is ${JSON.stringify(activeName())}, not MultiTwo`);
  check(saved().accounts.length === 1, `${saved().accounts.length} accounts were saved, not 1`);
  await t.noProblems("after choosing a character");

  step("changing character from the account menu");
  await trigger.click();
  await menu.getByRole("menuitem", { name: "Change character" }).click();
  await dialog.getByText("Sign in again to choose another character.").waitFor({ timeout: PAGE_MS });
  check(
    (await dialog.getByLabel("Username").inputValue()) === MULTI.username,
    "the change of character does not offer the account's login name",
  );
  await dialog.getByLabel("Password", { exact: true }).fill(MULTI.password);
  await dialog.getByRole("button", { name: "Sign in" }).click();
  await one.click();
  await dialog.waitFor({ state: "hidden", timeout: PAGE_MS });
  await trigger.getByText("MultiOne").waitFor({ timeout: PAGE_MS });
  check(activeName() === "MultiOne", `the active saved account is ${JSON.stringify(activeName())}, not MultiOne`);

  step("adding an account starts with empty fields");
  await trigger.click();
  await menu.getByRole("menuitem", { name: "Add account" }).click();
  await dialog.getByRole("heading", { name: "Add an account" }).waitFor({ timeout: PAGE_MS });
  check((await dialog.getByLabel("Username").inputValue()) === "", "Add account starts with a username filled in");
  await dialog.getByLabel("Username").fill(ACCOUNT.username);
  await dialog.getByLabel("Password", { exact: true }).fill(ACCOUNT.password);
  await dialog.getByRole("button", { name: "Sign in" }).click();
  await dialog.waitFor({ state: "hidden", timeout: PAGE_MS });
  await page.getByText(`Welcome, ${ACCOUNT.profile}.`).first().waitFor({ timeout: PAGE_MS });

  step("removing a saved account that is not the active one");
  await trigger.click();
  await menu.getByRole("menuitem", { name: "Remove MultiTwo" }).click();
  await menu.getByText("Remove MultiTwo from this launcher?").waitFor({ timeout: PAGE_MS });
  check(
    saved().accounts.some((a) => a.profileName === "MultiTwo"),
    "MultiTwo was removed before the removal was confirmed",
  );
  await menu.getByRole("menuitem", { name: "Remove", exact: true }).click();
  await until(() => !saved().accounts.some((a) => a.profileName === "MultiTwo"), PAGE_MS, "MultiTwo to be removed");
  await page.getByText("MultiTwo was removed from this launcher.").first().waitFor({ timeout: PAGE_MS });
  check(activeName() === ACCOUNT.profile, `the active account became ${JSON.stringify(activeName())}`);
  await t.noProblems("at the end");
});
