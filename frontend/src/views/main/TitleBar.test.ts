import { afterEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import TitleBar from "./TitleBar.svelte";
import { accessibleName, button, mountView, text, unmountAll } from "./test-kit";
import { noUpdate } from "../../lib/testing/fake-backend";
import type { WindowOp } from "../../lib/transport";

afterEach(unmountAll);

const update = { ...noUpdate, available: true, version: "1.4.0", size: 18_400_000, canApply: true };

async function titleBar(handlers = {}, kind: "webview" | "preview" = "webview") {
  const v = await mountView(TitleBar, handlers, { init: false });
  const ops: WindowOp[] = [];
  Object.assign(v.be.transport, { kind, window: (op: WindowOp) => ops.push(op) });
  await v.store.init();
  await v.settle();
  return { ...v, ops, bar: v.root.querySelector("header")! };
}

const mouse = (el: Element, type: string, detail = 1, buttonNo = 0) =>
  el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, detail, button: buttonNo }));

describe("title bar", () => {
  it.each([
    ["webview", "Launcher 1.3.1"],
    ["preview", "Launcher 1.3.1 · preview"],
  ] as const)("names the launcher version in the %s window", async (kind, want) => {
    const v = await titleBar({}, kind);
    expect(text(v.bar.querySelector(".brand"))).toBe(`Orvessa ${want}`);
  });

  it("drags from the bar but not from its buttons, and maximises on a double-click", async () => {
    const v = await titleBar();
    mouse(v.bar.querySelector(".version")!, "mousedown");
    mouse(v.bar, "mousedown", 1, 2);
    mouse(v.bar, "mousedown", 2);
    mouse(v.bar, "dblclick", 2);
    expect(v.ops).toEqual(["drag", "toggleMaximise"]);

    v.ops.length = 0;
    const close = button(v.bar, "Close");
    mouse(close.querySelector("svg")!, "mousedown");
    mouse(close, "dblclick", 2);
    expect(v.ops).toEqual([]);
    for (const name of ["Minimise", "Maximise", "Close"]) {
      const b = button(v.bar, name);
      expect(b.title).toBe(name);
      b.click();
    }
    expect(v.ops).toEqual(["minimise", "toggleMaximise", "quit"]);
  });

  it("offers the update pill while an update is available and its dialog is closed", async () => {
    const v = await titleBar({ CheckLauncherUpdate: () => update });
    // The automatic check opened the dialog, so the pill waits.
    expect(v.store.updateVisible).toBe(true);
    expect(v.bar.querySelector(".pill")).toBeNull();

    v.store.dismissUpdate();
    flushSync();
    const pill = v.bar.querySelector<HTMLButtonElement>(".pill")!;
    expect(pill.textContent).toMatch(/^\s*Update 1\.4\.0\s*$/);
    expect(accessibleName(pill)).toBe("Launcher update available");
    expect(pill.title).toBe("Launcher update available");
    pill.click();
    flushSync();
    expect(v.store.updateVisible).toBe(true);
    expect(v.bar.querySelector(".pill")).toBeNull();
  });

  it("has no pill without an update", async () => {
    const v = await titleBar();
    expect(v.bar.querySelector(".pill")).toBeNull();
  });
});
