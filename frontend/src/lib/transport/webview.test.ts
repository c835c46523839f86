import { describe, expect, it, vi } from "vitest";
import { webviewTransport, type WebviewHost } from "./webview";

function host() {
  const postMessage = vi.fn<(msg: string) => void>();
  const target = new EventTarget();
  const h: WebviewHost = {
    webkit: { messageHandlers: { ovl: { postMessage } } },
    addEventListener: target.addEventListener.bind(target) as WebviewHost["addEventListener"],
  };
  const sent = () => postMessage.mock.calls.map(([m]) => JSON.parse(m));
  return { h, target, sent };
}

describe("webview transport", () => {
  it("posts calls as JSON and settles each by its id, in any order", async () => {
    const { h, sent } = host();
    const t = webviewTransport(h);
    const first = t.call("SkinHead", ["uuid-a"]);
    const second = t.call("Login", ["aldric", "pw"]);
    const [a, b] = sent();
    expect(a).toEqual({ id: a.id, name: "SkinHead", args: ["uuid-a"] });
    expect(b).toEqual({ id: b.id, name: "Login", args: ["aldric", "pw"] });
    expect(a.id).not.toBe(b.id);

    h.__ovl!.resolve(b.id, false, "Wrong username or password.");
    h.__ovl!.resolve(a.id, true, "data:image/png;base64,AAAA");
    await expect(second).rejects.toThrow("Wrong username or password.");
    await expect(first).resolves.toBe("data:image/png;base64,AAAA");
    // A second answer for a settled id, or one for an unknown id, is ignored.
    expect(() => h.__ovl!.resolve(a.id, true, "again")).not.toThrow();
    expect(() => h.__ovl!.resolve(9999, true, null)).not.toThrow();
  });

  it("delivers events to the listeners of that name only", () => {
    const { h } = host();
    const t = webviewTransport(h);
    const state = vi.fn();
    const progress = vi.fn();
    t.on("state", state);
    t.on("progress", progress);
    h.__ovl!.emit("state", { phase: "running" });
    expect(state).toHaveBeenCalledWith({ phase: "running" });
    expect(progress).not.toHaveBeenCalled();
  });

  it.each([
    ["minimise", "window:minimise", []],
    ["toggleMaximise", "window:toggleMaximise", []],
    ["quit", "window:quit", []],
    ["drag", "window:drag", [640, 480]],
  ] as const)("window %s posts %s with %j", (op, name, args) => {
    const { h, target, sent } = host();
    const t = webviewTransport(h);
    target.dispatchEvent(new MouseEvent("mousedown", { screenX: 640, screenY: 480 }));
    t.window(op);
    expect(sent()).toEqual([{ id: expect.any(Number), name, args }]);
  });
});
