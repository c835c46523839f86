import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import SignInDialog from "./SignInDialog.svelte";
import { button, click, mountPanel, press, type, unmountAll } from "./testing";
import { account, deferred, fail, pack, saved, settle } from "../../lib/testing/fake-backend";
import type { Account } from "../../lib/types";

afterEach(unmountAll);

const nobody = {
  RestoreSession: () => account({ loggedIn: false, name: "", uuid: "", username: "" }),
  ListAccounts: () => [],
};
const dialog = () => document.querySelector<HTMLElement>('[role="dialog"]');
const field = (id: string) => document.getElementById(id) as HTMLInputElement;

function submit() {
  dialog()!.querySelector("form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  flushSync();
}

describe("sign-in dialog", () => {
  it("cannot be dismissed when there is nobody to fall back to", async () => {
    const { store } = await mountPanel(SignInDialog, nobody);
    await settle();
    const d = dialog()!;
    expect(d.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(d.getAttribute("aria-labelledby")!)?.textContent).toBeTruthy();
    expect(button(d, "Close")).toBeUndefined();
    expect(document.activeElement).toBe(field("signin-user"));
    press("Escape");
    expect(dialog()).not.toBeNull();
    expect(store.signIn.open).toBe(false);
    expect(store.signInVisible).toBe(true);
  });

  it.each([
    ["", "secret"],
    ["alice", ""],
    ["   ", "secret"],
  ])("asks for both fields without calling the back end (%j, %j)", async (user, pass) => {
    const { be } = await mountPanel(SignInDialog, nobody);
    type(field("signin-user"), user);
    type(field("signin-pass"), pass);
    submit();
    expect(dialog()!.querySelector('[role="alert"]')?.textContent).toBe("Enter your username and password.");
    expect(be.count("Login")).toBe(0);
  });

  it("signs in with the trimmed username, waiting with the form disabled", async () => {
    const answer = deferred<Account>();
    const { be, store, settled } = await mountPanel(SignInDialog, { ...nobody, Login: () => answer.promise });
    type(field("signin-user"), "  alice@example.test ");
    type(field("signin-pass"), "alice-password");
    submit();
    expect(be.calls.find((c) => c.name === "Login")?.args).toEqual(["alice@example.test", "alice-password"]);
    expect(dialog()!.querySelector("fieldset")!.disabled).toBe(true);
    expect(dialog()!.querySelector('button[type="submit"]')!.textContent).not.toContain("Sign in");

    be.handlers.ListAccounts = () => [saved({ name: "Alice", uuid: "u-alice", username: "alice@example.test" })];
    answer.resolve(account({ name: "Alice", uuid: "u-alice", username: "alice@example.test" }));
    await settled();
    await settled();
    expect(dialog()).toBeNull();
    // Nothing was saved before: a first sign-in.
    expect(store.toasts.map((t) => t.text)).toContain("Welcome, Alice.");
  });

  it("shows the back end's refusal inside the dialog and lets the player try again", async () => {
    const { store, settled } = await mountPanel(SignInDialog, {
      ...nobody,
      Login: fail("Wrong username or password."),
    });
    type(field("signin-user"), "alice@example.test");
    type(field("signin-pass"), "nope");
    submit();
    await settled();
    await settled();
    expect(dialog()!.querySelector('[role="alert"]')?.textContent).toBe("Wrong username or password.");
    expect(dialog()!.querySelector("fieldset")!.disabled).toBe(false);
    expect(dialog()!.querySelector('button[type="submit"]')!.textContent?.trim()).toBe("Sign in");
    expect(store.toasts).toEqual([]);
    expect(document.activeElement).toBe(field("signin-pass"));
  });

  it("clears a message about the fields as soon as the player edits them", async () => {
    const { be, settled } = await mountPanel(SignInDialog, { ...nobody, Login: fail("Wrong username or password.") });
    const alert = () => dialog()!.querySelector('[role="alert"]')?.textContent ?? null;
    for (const edit of ["signin-pass", "signin-user"]) {
      type(field("signin-user"), "alice@example.test");
      type(field("signin-pass"), "nope");
      submit();
      await settled();
      await settled();
      expect(alert()).toBe("Wrong username or password.");
      type(field(edit), field(edit).value + "x");
      expect(alert()).toBeNull();
    }
    type(field("signin-pass"), "");
    submit();
    expect(alert()).toBe("Enter your username and password.");
    type(field("signin-pass"), "s");
    expect(alert()).toBeNull();
    expect(be.count("Login")).toBe(2);
  });

  it("offers the characters of an account that has several, with their heads, and signs in as the chosen one", async () => {
    const characters = [
      { uuid: "u-one", name: "MultiOne" },
      { uuid: "u-two", name: "MultiTwo" },
    ];
    const chosen = deferred<Account>();
    const { be, store, settled } = await mountPanel(SignInDialog, {
      ...nobody,
      Login: () => account({ loggedIn: false, name: "", uuid: "", username: "multi@example.test", characters }),
      SkinHead: (uuid: string) => (uuid === "u-one" ? "data:image/png;base64,AAAA" : ""),
      ChooseCharacter: () => chosen.promise,
    });
    type(field("signin-user"), "multi@example.test");
    type(field("signin-pass"), "multi-password");
    submit();
    await settled();
    await settled();
    const d = dialog()!;
    expect(d.querySelector("h2")?.textContent).toBe("Choose your character");
    expect(d.querySelector("form")).toBeNull();
    const one = button(d, "MultiOne")!;
    const two = button(d, "MultiTwo")!;
    expect(one.querySelector("img.head")?.getAttribute("src")).toBe("data:image/png;base64,AAAA");
    expect(two.querySelector("img")).toBeNull();
    expect(two.querySelector(".head.initial")?.textContent).toBe("M");
    expect(document.activeElement).toBe(one);

    click(two);
    expect(be.calls.filter((c) => c.name === "ChooseCharacter").map((c) => c.args)).toEqual([["u-two"]]);
    expect(one.disabled).toBe(true);
    be.handlers.ListAccounts = () => [saved({ name: "MultiTwo", uuid: "u-two", username: "multi@example.test" })];
    chosen.resolve(account({ name: "MultiTwo", uuid: "u-two", username: "multi@example.test" }));
    await settled();
    await settled();
    expect(dialog()).toBeNull();
    expect(store.account.name).toBe("MultiTwo");
    expect(store.toasts.map((t) => t.text)).toContain("Welcome, MultiTwo.");
  });

  it("shows a refused choice in the dialog and goes back to the form on request", async () => {
    const { be, store, settled } = await mountPanel(SignInDialog, {
      ...nobody,
      Login: () =>
        account({
          loggedIn: false,
          name: "",
          uuid: "",
          username: "multi@example.test",
          characters: [
            { uuid: "u-one", name: "MultiOne" },
            { uuid: "u-two", name: "MultiTwo" },
          ],
        }),
      ChooseCharacter: fail("The login server refused MultiOne: auth server: The profile cannot be selected."),
    });
    type(field("signin-user"), "multi@example.test");
    type(field("signin-pass"), "multi-password");
    submit();
    await settled();
    await settled();
    click(button(dialog()!, "MultiOne"));
    await settled();
    await settled();
    expect(dialog()!.querySelector('[role="alert"]')?.textContent).toBe(
      "The login server refused MultiOne: auth server: The profile cannot be selected.",
    );
    expect(button(dialog()!, "MultiTwo")!.disabled).toBe(false);
    expect(document.activeElement).toBe(button(dialog()!, "MultiOne"));
    expect(store.account.loggedIn).toBe(false);

    click(button(dialog()!, "Use another account"));
    await settled();
    expect(dialog()!.querySelector("form")).not.toBeNull();
    expect(dialog()!.querySelector('[role="alert"]')).toBeNull();
    expect(field("signin-user").value).toBe("multi@example.test");
    expect(field("signin-pass").value).toBe("");
    expect(document.activeElement).toBe(field("signin-pass"));
    expect(be.count("Login")).toBe(1);
  });

  it("starts adding an account with empty fields while someone is signed in", async () => {
    const { store, settled } = await mountPanel(SignInDialog);
    expect(store.account.username).toBe("aldric");
    store.openSignIn(true);
    flushSync();
    await settled();
    expect(field("signin-user").value).toBe("");
    expect(field("signin-pass").value).toBe("");
    expect(document.activeElement).toBe(field("signin-user"));
    press("Escape");
    // Signing in again (not adding) still offers the current login name.
    store.openSignIn(false);
    flushSync();
    await settled();
    expect(field("signin-user").value).toBe("aldric");
  });

  it("toggles the password between hidden and shown", async () => {
    await mountPanel(SignInDialog, nobody);
    expect(field("signin-pass").type).toBe("password");
    expect(field("signin-user").getAttribute("autocomplete")).toBe("username");
    expect(field("signin-user").getAttribute("spellcheck")).toBe("false");
    expect(field("signin-pass").getAttribute("autocomplete")).toBe("current-password");
    click(button(dialog()!, "Show"));
    expect(field("signin-pass").type).toBe("text");
    click(button(dialog()!, "Hide"));
    expect(field("signin-pass").type).toBe("password");
  });

  it("adds an account when asked, can be closed, and gives the focus back", async () => {
    const { store, settled } = await mountPanel(SignInDialog);
    expect(dialog()).toBeNull();
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();

    store.openSignIn(true, "maerwen");
    flushSync();
    await settled();
    expect(dialog()!.querySelector("h2")?.textContent).toBe("Add an account");
    expect(field("signin-user").value).toBe("maerwen");
    // The username is there, so the focus starts in the password.
    expect(document.activeElement).toBe(field("signin-pass"));

    press("Escape");
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(opener);

    store.openSignIn(true);
    flushSync();
    await settled();
    click(button(dialog()!, "Close"));
    expect(dialog()).toBeNull();
    expect(store.signIn.open).toBe(false);
  });

  it("keeps Tab inside the dialog", async () => {
    await mountPanel(SignInDialog, nobody);
    await settle();
    const d = dialog()!;
    const inside = Array.from(d.querySelectorAll<HTMLElement>("input, button"));
    inside.at(-1)!.focus();
    press("Tab");
    expect(document.activeElement).toBe(inside[0]);
    press("Tab", inside[0]);
    expect(document.activeElement).toBe(inside[0]); // the browser moves it on from there itself
    const outside = document.createElement("button");
    document.body.appendChild(outside);
    outside.focus();
    expect(d.contains(document.activeElement)).toBe(true);
  });

  it.each([
    ["https://site.test/register", "No account? Sign up", "auth.test"],
    ["", "No account? Sign up on the website.", "auth.test"],
  ])("offers the sign-up link %j", async (registerURL, text, host) => {
    const { be, settled } = await mountPanel(SignInDialog, {
      ...nobody,
      LoadPack: () => pack({ registerURL }),
      OpenURL: () => null,
    });
    const d = dialog()!;
    expect(d.querySelector(".signup")!.textContent).toContain(text);
    expect(d.querySelector(".host")?.textContent).toBe(host);
    expect(d.textContent).toContain(
      "Your password goes only to the login server; the launcher keeps a session token, never the password.",
    );
    expect(d.textContent).toContain("A GM approves your character on the website before you play.");
    const link = button(d, "No account? Sign up");
    if (registerURL) {
      click(link);
      await settled();
      expect(be.calls.find((c) => c.name === "OpenURL")?.args).toEqual([registerURL]);
    } else {
      expect(link).toBeUndefined();
    }
  });
});
