import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import AccountControl from "./AccountControl.svelte";
import { accessibleName, button, key, mountView, text, unmountAll } from "./test-kit";
import { account, deferred, saved } from "../../lib/testing/fake-backend";
import type { Account } from "../../lib/types";

afterEach(unmountAll);

const aldric = saved();
const maerwen = saved({ uuid: "uuid-maerwen", name: "Maerwen", username: "maerwen", active: false, needsSignIn: true });
const brannoc = saved({ uuid: "uuid-brannoc", name: "Brannoc", username: "brannoc@example.test", active: false });

// Maerwen first, so that the checked entry is not simply the first one.
const twoAccounts = { ListAccounts: () => [maerwen, aldric] };

const pointerClick = (el: Element) => {
  el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, detail: 1 }));
  flushSync();
};

async function opened(handlers = {}) {
  const v = await mountView(AccountControl, { ...twoAccounts, ...handlers });
  const trigger = v.root.querySelector<HTMLButtonElement>("button.trigger")!;
  pointerClick(trigger);
  await v.settle();
  return { ...v, trigger, menu: () => v.root.querySelector<HTMLElement>("[role=menu]") };
}

const entries = (menu: HTMLElement) => [...menu.querySelectorAll<HTMLElement>("[role^=menuitem]")];
const label = (el: Element | null) => accessibleName(el);

describe("account control", () => {
  it("shows the current account on the trigger and lists the saved accounts with their state", async () => {
    const v = await opened({
      SkinHead: (uuid: string) => (uuid === "uuid-aldric" ? "data:image/png;base64,AAAA" : ""),
    });
    expect(accessibleName(v.trigger)).toBe("Aldric Accounts");
    expect(v.trigger.querySelector("img.head")?.classList.contains("pixel")).toBe(true);
    expect(v.trigger.getAttribute("aria-expanded")).toBe("true");

    const menu = v.menu()!;
    expect(menu.getAttribute("aria-label")).toBe("Accounts");
    expect(text(menu.querySelector(".eyebrow"))).toBe("Play as");
    expect(entries(menu).map(label)).toEqual([
      "Maerwen Sign in again · maerwen",
      "Remove Maerwen",
      "Aldric aldric",
      "Remove Aldric",
      "Add account",
      "Change character",
      "Sign out of Aldric",
    ]);
    const [maerwenRow, forget, aldricRow] = entries(menu);
    expect(maerwenRow.getAttribute("aria-checked")).toBe("false");
    expect(maerwenRow.closest(".row")!.classList.contains("faded")).toBe(true);
    expect(forget.getAttribute("title")).toBe("Remove Maerwen from this launcher");
    expect(aldricRow.getAttribute("aria-checked")).toBe("true");
    expect(aldricRow.querySelector(".tick")).not.toBeNull();
    expect(maerwenRow.querySelector(".tick")).toBeNull();
  });

  it("opens the sign-in dialog instead of switching to an account that needs sign-in", async () => {
    const v = await opened({ SwitchAccount: () => account() });
    pointerClick(entries(v.menu()!)[0]);
    await v.settle();
    expect(v.be.count("SwitchAccount")).toBe(0);
    expect(v.store.signIn).toEqual({ open: true, adding: false, username: "maerwen" });
    expect(v.menu()).toBeNull();
  });

  // Any saved account, the active one too, goes only after a yes.
  it.each([
    ["the active account", "Aldric", "uuid-aldric", ["Maerwen Sign in again · maerwen", "Remove Maerwen", "Add account"]],
    ["an account that needs sign-in", "Maerwen", "uuid-maerwen", ["Aldric aldric", "Remove Aldric", "Add account"]],
  ])("removes %s after a confirmation", async (_, name, uuid, after) => {
    const v = await opened({ RemoveAccount: () => null });
    pointerClick(button(v.menu()!, `Remove ${name}`));
    await v.settle();
    expect(v.be.count("RemoveAccount")).toBe(0);
    const ask = v.menu()!.querySelector(".confirm")!;
    expect(text(ask.querySelector(".ask"))).toBe(`Remove ${name} from this launcher?`);
    expect(document.activeElement).toBe(button(ask, "Remove"));

    // "Keep" takes the question back and the focus to where it was asked.
    pointerClick(button(ask, "Keep"));
    await v.settle();
    expect(v.menu()!.querySelector(".confirm")).toBeNull();
    expect(document.activeElement).toBe(button(v.menu()!, `Remove ${name}`));
    expect(v.be.count("RemoveAccount")).toBe(0);

    pointerClick(button(v.menu()!, `Remove ${name}`));
    await v.settle();
    v.be.handlers.ListAccounts = () => [maerwen, aldric].filter((a) => a.uuid !== uuid);
    pointerClick(button(v.menu()!.querySelector(".confirm")!, "Remove"));
    await v.settle();
    expect(v.be.calls.filter((c) => c.name === "RemoveAccount").map((c) => c.args)).toEqual([[uuid]]);
    expect(entries(v.menu()!).map(label).slice(0, 3)).toEqual(after);
    expect(v.store.toasts.map((t) => t.text)).toContain(`${name} was removed from this launcher.`);
  });

  it("changes character by signing in again with the current login name", async () => {
    const v = await opened();
    pointerClick(button(v.menu()!, "Change character"));
    await v.settle();
    expect(v.menu()).toBeNull();
    expect(v.store.signIn).toEqual({
      open: true,
      adding: false,
      username: "aldric",
      note: "Sign in again to choose another character.",
    });
  });

  it("switches to another account, disabling every entry meanwhile, and closes on success", async () => {
    const answer = deferred<Account>();
    const v = await opened({ ListAccounts: () => [aldric, brannoc], SwitchAccount: () => answer.promise });
    pointerClick(entries(v.menu()!)[2]);
    flushSync();
    expect(v.be.calls.filter((c) => c.name === "SwitchAccount").map((c) => c.args)).toEqual([["uuid-brannoc"]]);
    expect(text(entries(v.menu()!)[2].querySelector(".sub"))).toBe("Checking…");
    expect(entries(v.menu()!).every((e) => e.getAttribute("aria-disabled") === "true")).toBe(true);
    pointerClick(entries(v.menu()!)[0]);
    expect(v.be.count("SwitchAccount")).toBe(1);

    answer.resolve(account({ name: "Brannoc", uuid: "uuid-brannoc" }));
    await v.settle();
    expect(v.menu()).toBeNull();
  });

  it("just closes when the active account is chosen", async () => {
    const v = await opened();
    pointerClick(entries(v.menu()!)[2]);
    await v.settle();
    expect(v.menu()).toBeNull();
    expect(v.be.count("SwitchAccount")).toBe(0);
  });

  it("adds an account and signs out through the store", async () => {
    const v = await opened({ Logout: () => null });
    pointerClick(button(v.menu()!, "Add account"));
    expect(v.store.signIn).toEqual({ open: true, adding: true, username: "" });
    expect(v.menu()).toBeNull();

    pointerClick(v.trigger);
    await v.settle();
    pointerClick(button(v.menu()!, "Sign out of Aldric"));
    await v.settle();
    expect(v.be.count("Logout")).toBe(1);
    expect(v.menu()).toBeNull();
  });

  it("refreshes the saved accounts on opening and closes on a press outside", async () => {
    const v = await opened();
    const listed = v.be.count("ListAccounts");
    pointerClick(v.trigger);
    expect(v.menu()).toBeNull();
    pointerClick(v.trigger);
    await v.settle();
    expect(v.be.count("ListAccounts")).toBe(listed + 1);
    // A press inside keeps it open.
    v.menu()!.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    flushSync();
    expect(v.menu()).not.toBeNull();
    document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    flushSync();
    expect(v.menu()).toBeNull();
  });

  it("is locked while the game is prepared or runs, and the menu closes then", async () => {
    const v = await opened();
    v.be.emit("state", { phase: "preparing", message: "", exitCode: 0 });
    flushSync();
    expect(v.menu()).toBeNull();
    expect(v.trigger.disabled).toBe(true);
    const tip = "Accounts can't be changed while the game is being installed or running.";
    expect(v.trigger.title).toBe(tip);
    expect(v.trigger.parentElement!.title).toBe(tip);
    key(v.trigger, "ArrowDown");
    expect(v.menu()).toBeNull();

    v.be.emit("state", { phase: "idle", message: "", exitCode: 0 });
    flushSync();
    expect(v.trigger.disabled).toBe(false);
    expect(v.trigger.title).toBe("");
  });

  it("invites to sign in when no account is signed in or saved", async () => {
    const v = await mountView(AccountControl, {
      RestoreSession: () => account({ loggedIn: false, name: "", uuid: "", username: "" }),
      ListAccounts: () => [],
    });
    expect(v.root.querySelector("button")).toBeNull();
    expect(text(v.root)).toMatch(/^Not signed in \S/);
  });

  it("shows a question mark and a dimmed name when saved accounts exist but none is signed in", async () => {
    const v = await mountView(AccountControl, {
      RestoreSession: () => account({ loggedIn: false, name: "", uuid: "", username: "" }),
      ListAccounts: () => [maerwen],
    });
    const trigger = v.root.querySelector("button.trigger")!;
    expect(text(trigger)).toBe("? Not signed in Accounts");
    expect(accessibleName(trigger)).toBe("Not signed in Accounts");
    expect(trigger.querySelector(".name")!.classList.contains("dim")).toBe(true);
  });
});

describe("account menu keyboard", () => {
  async function byKeyboard(k: "ArrowDown" | "ArrowUp") {
    const v = await mountView(AccountControl, twoAccounts);
    const trigger = v.root.querySelector<HTMLButtonElement>("button.trigger")!;
    trigger.focus();
    key(trigger, k);
    await v.settle();
    const menu = v.root.querySelector<HTMLElement>("[role=menu]")!;
    return { ...v, trigger, menu, focused: () => label(document.activeElement) };
  }

  it.each(["ArrowDown", "ArrowUp"] as const)("opens with %s on the trigger at the checked entry", async (k) => {
    const v = await byKeyboard(k);
    expect(v.menu).not.toBeNull();
    expect(v.focused()).toBe("Aldric aldric");
  });

  it("opens at the checked entry when the trigger is pressed with the keyboard", async () => {
    const v = await mountView(AccountControl, twoAccounts);
    const trigger = v.root.querySelector<HTMLButtonElement>("button.trigger")!;
    trigger.focus();
    trigger.dispatchEvent(new MouseEvent("click", { bubbles: true, detail: 0 }));
    await v.settle();
    expect(label(document.activeElement)).toBe("Aldric aldric");
  });

  it("leaves the focus on the trigger when opened with the pointer", async () => {
    const v = await opened();
    v.trigger.focus();
    expect(v.menu()).not.toBeNull();
    expect(document.activeElement).toBe(v.trigger);
  });

  it("moves through the entries cyclically, and Home and End reach the ends", async () => {
    const v = await byKeyboard("ArrowDown");
    const seen: string[] = [];
    for (const k of ["ArrowDown", "ArrowDown", "ArrowDown", "ArrowUp", "Home", "ArrowUp", "End", "ArrowDown"]) {
      expect(key(document.activeElement!, k).defaultPrevented).toBe(true);
      seen.push(v.focused());
    }
    expect(seen).toEqual([
      "Remove Aldric",
      "Add account",
      "Change character",
      "Add account",
      "Maerwen Sign in again · maerwen",
      "Sign out of Aldric",
      "Sign out of Aldric",
      "Maerwen Sign in again · maerwen",
    ]);
  });

  it("closes on Escape and gives the focus back to the trigger", async () => {
    const v = await byKeyboard("ArrowDown");
    key(document.activeElement!, "ArrowDown");
    key(document.activeElement!, "Escape");
    expect(v.root.querySelector("[role=menu]")).toBeNull();
    expect(document.activeElement).toBe(v.trigger);
    expect(v.trigger.getAttribute("aria-expanded")).toBe("false");
  });

  it("closes on Tab without holding the key back", async () => {
    const v = await byKeyboard("ArrowUp");
    const tab = key(document.activeElement!, "Tab");
    expect(tab.defaultPrevented).toBe(false);
    expect(v.root.querySelector("[role=menu]")).toBeNull();
    expect(document.activeElement).toBe(v.trigger);
  });
});
