import { describe, expect, it } from "vitest";
import { pickTransport } from "./transport";

describe("pickTransport", () => {
  const handler = { postMessage() {} };
  it.each([
    ["the web view's message handler", { webkit: { messageHandlers: { ovl: handler } } }, "?token=abc", "webview"],
    ["a token in the address", {}, "?token=abc", "loopback"],
    ["an empty token", {}, "?token=", "preview"],
    ["no shell at all", {}, "?offline", "preview"],
    ["a web view without our handler", { webkit: { messageHandlers: {} } }, "", "preview"],
  ])("picks by %s", (_, extra, search, kind) => {
    const host = { ...extra, location: { search } } as unknown as Window;
    expect(pickTransport(host).kind).toBe(kind);
  });
});
