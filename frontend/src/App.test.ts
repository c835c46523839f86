import { afterEach, describe, expect, it } from "vitest";
import { flushSync, mount, unmount } from "svelte";
import App from "./App.svelte";
import { PageStore } from "./lib/store.svelte";
import { bootstrap, deferred, fakeBackend } from "./lib/testing/fake-backend";
import type { Bootstrap } from "./lib/types";

let app: ReturnType<typeof mount> | null = null;

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = "";
});

describe("App", () => {
  it.each([
    ["fails", true],
    ["succeeds", false],
  ])("keeps the splash until start-up %s, then shows the fatal screen: %s", async (_, fails) => {
    const boot = deferred<Bootstrap>();
    const be = fakeBackend({ GetBootstrap: () => boot.promise });
    const store = new PageStore(be.transport, { pollMs: 0 });
    app = mount(App, { target: document.body, props: { store } });
    const done = store.init();
    flushSync();
    expect(document.body.textContent).toContain("Orvessa");
    expect(document.body.textContent).not.toContain("Play");

    if (fails) boot.reject(new Error("The configuration directory is not writable."));
    else boot.resolve(bootstrap());
    await done;
    flushSync();
    const text = document.body.textContent ?? "";
    expect(text.includes("The launcher could not start")).toBe(fails);
    expect(text.includes("The configuration directory is not writable.")).toBe(fails);
    expect(text.includes("Play")).toBe(!fails);
    store.dispose();
  });
});
