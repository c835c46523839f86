import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import Toasts from "./Toasts.svelte";
import { button, mountView, text, unmountAll } from "./test-kit";

afterEach(unmountAll);

describe("toasts", () => {
  it("stacks notices newest last with an icon by kind, and dismisses one", async () => {
    const v = await mountView(Toasts, {}, { init: false });
    v.store.toast("error", "The game could not be stopped.");
    const ok = v.store.toast("ok", "Settings saved.");
    v.store.toast("info", "Your session has expired; sign in again.");
    flushSync();
    const items = () => [...v.root.querySelectorAll("li.toast")];
    const kind = (t: Element) => t.className.match(/\b(ok|error|info)\b/)?.[0];
    expect(items().map((t) => [kind(t), t.querySelector("p")?.getAttribute("role"), text(t)])).toEqual([
      ["error", "alert", "The game could not be stopped."],
      ["ok", "status", "Settings saved."],
      ["info", "status", "Your session has expired; sign in again."],
    ]);
    expect(items().map((t) => t.querySelector(".icon svg")?.getAttribute("class"))).toEqual([
      expect.stringContaining("circle-x"),
      expect.stringContaining("circle-check"),
      expect.stringContaining("info"),
    ]);

    button(items()[1], "Dismiss").click();
    await v.settle();
    expect(v.store.toasts.map((t) => t.id)).not.toContain(ok);
    expect(items().map((t) => text(t))).toEqual([
      "The game could not be stopped.",
      "Your session has expired; sign in again.",
    ]);
    v.store.dispose();
  });

  it("stands above the console drawer while it is open, where the newest lines are", async () => {
    const v = await mountView(Toasts, {}, { init: false });
    v.store.toast("error", "The game folder could not be opened.");
    flushSync();
    const stack = v.root.querySelector("section.toasts")!;
    expect(stack.classList.contains("over-console")).toBe(false);
    v.store.openPanel("console");
    flushSync();
    expect(stack.classList.contains("over-console")).toBe(true);
    v.store.openPanel("settings");
    flushSync();
    expect(stack.classList.contains("over-console")).toBe(false);
    v.store.dispose();
  });
});
