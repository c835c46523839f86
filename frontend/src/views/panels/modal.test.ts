import { afterEach, describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import SignInDialog from "./SignInDialog.svelte";
import UpdateDialog from "./UpdateDialog.svelte";
import { PageStore } from "../../lib/store.svelte";
import { account, fakeBackend, noUpdate, settle } from "../../lib/testing/fake-backend";
import { button, click, press } from "./testing";

let cleanup: Array<() => void> = [];
afterEach(() => {
  cleanup.splice(0).forEach((f) => f());
  document.body.innerHTML = "";
});

const nobody = {
  RestoreSession: () => account({ loggedIn: false, name: "", uuid: "", username: "" }),
  ListAccounts: () => [],
};

async function both(signedIn = false) {
  const be = fakeBackend({
    ...(signedIn ? {} : nobody),
    CheckLauncherUpdate: () => ({ ...noUpdate, available: true, version: "1.4.0", canApply: true }),
  });
  const store = new PageStore(be.transport, { pollMs: 0 });
  const opener = document.createElement("button");
  document.body.appendChild(opener);
  opener.focus();
  // Mounted in the page's order: the update dialog comes later and sits on top.
  const views = [SignInDialog, UpdateDialog].map((v) => mount(v, { target: document.body, props: { store } }));
  cleanup.push(() => {
    views.forEach((v) => unmount(v));
    store.dispose();
  });
  await store.init();
  await settle();
  flushSync();
  await settle();
  return { store, opener };
}

const dialogs = () => Array.from(document.querySelectorAll<HTMLElement>('[role="dialog"]'));

describe("stacked dialogs", () => {
  it("give the focus and Escape to the update dialog first, then to the sign-in dialog", async () => {
    const { store } = await both();
    const [signIn, update] = dialogs();
    expect(update.getAttribute("aria-labelledby")).toBe("update-title");
    expect(update.contains(document.activeElement)).toBe(true);

    // Escape reaches only the top dialog.
    press("Escape");
    expect(store.updatePrompt).toBe(false);
    expect(dialogs()).toEqual([signIn]);
    expect(document.activeElement?.id).toBe("signin-user");

    // The sign-in dialog cannot be dismissed here, so Escape changes nothing.
    press("Escape");
    expect(dialogs()).toEqual([signIn]);
  });

  it("brings the focus back into the sign-in dialog when the update dialog closes by its button", async () => {
    await both();
    click(button(dialogs()[1], "Later"));
    expect(dialogs()).toHaveLength(1);
    expect(dialogs()[0].contains(document.activeElement)).toBe(true);
  });

  it("lets a sign-in dialog that opens beneath wait for the focus, then hands it back to the opener", async () => {
    const { store, opener } = await both(true);
    expect(dialogs()).toHaveLength(1);
    const update = dialogs()[0];
    expect(update.contains(document.activeElement)).toBe(true);

    store.openSignIn(false);
    flushSync();
    await settle();
    expect(dialogs()).toHaveLength(2);
    expect(update.contains(document.activeElement)).toBe(true);

    press("Escape");
    expect(dialogs()).toHaveLength(1);
    // Prefilled with the current account's username, so the password is next.
    expect(document.activeElement?.id).toBe("signin-pass");
    press("Escape");
    expect(dialogs()).toHaveLength(0);
    expect(document.activeElement).toBe(opener);
  });
});
