// @vitest-environment node
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { EventSource } from "eventsource";
import { loopbackTransport } from "./loopback";

const token = "s3cr3t+/= token";

interface Seen {
  method: string;
  path: string;
  token: string | null;
  contentType: string | undefined;
  body: string;
}

const seen: Seen[] = [];
const sources: EventSource[] = [];
let server: Server;
let base = "";
// While set, the event stream's answer waits for it.
let holdEvents: Promise<void> | null = null;

class TrackedEventSource extends EventSource {
  constructor(url: string) {
    super(url);
    sources.push(this);
  }
}

const readBody = (req: IncomingMessage) =>
  new Promise<string>((resolve) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => resolve(body));
  });

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://localhost");
    const body = await readBody(req);
    seen.push({
      method: req.method ?? "",
      path: url.pathname,
      token: url.searchParams.get("token"),
      contentType: req.headers["content-type"],
      body,
    });
    if (url.searchParams.get("token") !== token) {
      res.writeHead(403).end();
      return;
    }
    const json = (v: unknown) => res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(v));
    if (url.pathname === "/events") {
      if (holdEvents) await holdEvents;
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(`event: state\ndata: ${JSON.stringify({ phase: "running", message: "", exitCode: 0 })}\n\n`);
      res.write(`event: console\ndata: ${JSON.stringify([{ source: "game", text: "hello", time: 5 }])}\n\n`);
      return;
    }
    if (url.pathname.startsWith("/window/")) return void res.writeHead(204).end();
    switch (url.pathname) {
      case "/call/Echo":
        return json({ ok: true, result: JSON.parse(body) });
      case "/call/Logout":
        return json({ ok: true });
      case "/call/Login":
        return json({ ok: false, error: "Wrong username or password." });
      case "/call/Crash":
        return void res.writeHead(500).end("oops");
      default:
        return void res.writeHead(404).end();
    }
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  sources.forEach((s) => s.close());
  server.closeAllConnections();
  await new Promise((r) => server.close(r));
});

describe("loopback transport against a local HTTP server", () => {
  const transport = () => loopbackTransport({ token, base, EventSource: TrackedEventSource });

  it("posts the arguments as JSON with the token and returns the result", async () => {
    const args = ["Aldric", 42, { nested: [true, null] }];
    await expect(transport().call("Echo", args)).resolves.toEqual(args);
    const req = seen.findLast((s) => s.path === "/call/Echo")!;
    expect(req).toMatchObject({ method: "POST", token, contentType: "application/json" });
    expect(JSON.parse(req.body)).toEqual(args);
  });

  it.each([
    ["Logout", { token }, { ok: null }],
    ["Login", { token }, { error: "Wrong username or password." }],
    ["Crash", { token }, { error: "HTTP 500" }],
    ["Echo", { token: "wrong" }, { error: "HTTP 403" }],
  ])("%s with %j answers %j", async (name, opts, want) => {
    const call = loopbackTransport({ ...opts, base }).call(name, []);
    if ("error" in want) await expect(call).rejects.toThrow(want.error);
    else await expect(call).resolves.toBe(want.ok);
  });

  it("delivers server-sent events by name with their JSON payload", async () => {
    const t = transport();
    const got: Array<[string, unknown]> = [];
    t.on("state", (p) => got.push(["state", p]));
    t.on("console", (p) => got.push(["console", p]));
    await vi.waitFor(() => expect(got).toHaveLength(2), { timeout: 5000 });
    expect(got).toEqual([
      ["state", { phase: "running", message: "", exitCode: 0 }],
      ["console", [{ source: "game", text: "hello", time: 5 }]],
    ]);
    // One stream serves every event name.
    expect(sources).toHaveLength(1);
    expect(seen.filter((s) => s.path === "/events").map((s) => s.token)).toEqual([token]);
  });

  it("sends no call before the event stream is open, so nothing said in between is lost", async () => {
    let release!: () => void;
    holdEvents = new Promise<void>((r) => (release = r));
    try {
      const t = transport();
      t.on("console", () => {});
      const answer = t.call("Echo", ["after the stream"]);
      // The pack's answer is amended by no event: it need not wait.
      await expect(t.call("LoadPack", [])).rejects.toThrow("HTTP 404");
      await vi.waitFor(() => expect(seen.filter((s) => s.path === "/events").length).toBeGreaterThan(0));
      await new Promise((r) => setTimeout(r, 150));
      expect(seen.some((s) => s.body.includes("after the stream"))).toBe(false);
      release();
      await expect(answer).resolves.toEqual(["after the stream"]);
    } finally {
      holdEvents = null;
    }
  });

  it("sends a call at once, without a microtask's delay, once the stream is open", async () => {
    const sent: string[] = [];
    const t = loopbackTransport({
      token,
      base,
      EventSource: TrackedEventSource,
      fetch: (input, init) => {
        sent.push(String(input));
        return fetch(input, init);
      },
    });
    t.on("state", () => {});
    await t.call("Echo", ["first"]);
    // A store that sets state right after sending lets its views rebuild in the next microtask; the call
    // must not wait behind that.
    const answer = t.call("Echo", ["second"]);
    expect(sent.filter((u) => u.includes("/call/Echo"))).toHaveLength(2);
    await expect(answer).resolves.toEqual(["second"]);
  });

  it("posts window operations with the token", async () => {
    transport().window("toggleMaximise");
    await vi.waitFor(() => expect(seen.some((s) => s.path === "/window/toggleMaximise")).toBe(true));
    expect(seen.findLast((s) => s.path === "/window/toggleMaximise")).toMatchObject({ method: "POST", token, body: "" });
  });
});
