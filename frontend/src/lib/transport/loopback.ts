// Loopback shell: the same operations and events over HTTP on 127.0.0.1; the
// token from the page address proves the caller is the page it served.
import type { Transport, WindowOp } from "../transport";

type EventSourceLike = {
  addEventListener(type: string, cb: (e: { data: string }) => void): void;
};

export interface LoopbackOptions {
  token: string;
  /** Origin of the shell; empty means the page's own origin. */
  base?: string;
  fetch?: typeof fetch;
  EventSource?: new (url: string) => EventSourceLike;
}

const STREAM_FREE = new Set(["LoadPack", "News", "ServerStatus"]);

export function loopbackTransport(opts: LoopbackOptions): Transport {
  const base = opts.base ?? "";
  const doFetch = opts.fetch ?? ((...a: Parameters<typeof fetch>) => fetch(...a));
  const token = encodeURIComponent(opts.token);
  let source: EventSourceLike | null = null;
  // Calls wait until the event stream is open: a line said between a call's answer (the console backlog)
  // and the stream's start would otherwise reach the page by neither. Answers that no event amends need
  // not wait, and the pack, the slowest step of start-up, is then on its way while the stream connects.
  let opened: Promise<void> | null = null;
  // Once it is open a call goes out at once, not a microtask later: the start-up's calls are then on their way
  // before the views that their predecessors' answers change are built.
  let open = false;

  const events = () => {
    if (!source) {
      const ES = opts.EventSource ?? (globalThis.EventSource as unknown as LoopbackOptions["EventSource"]);
      if (!ES) throw new Error("EventSource is not available");
      const s = new ES(`${base}/events?token=${token}`);
      source = s;
      opened = new Promise<void>((resolve) => {
        s.addEventListener("open", () => resolve());
        // A stream that cannot connect holds nothing up; it keeps trying on its own.
        s.addEventListener("error", () => resolve());
      }).then(() => {
        open = true;
      });
    }
    return source;
  };

  return {
    kind: "loopback",
    async call(name, args) {
      if (opened && !open && !STREAM_FREE.has(name)) await opened;
      const res = await doFetch(`${base}/call/${encodeURIComponent(name)}?token=${token}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      if (res.status !== 200) throw new Error(`HTTP ${res.status}`);
      const answer = (await res.json()) as { ok?: boolean; result?: unknown; error?: unknown };
      if (answer.ok) return answer.result ?? null;
      throw new Error(typeof answer.error === "string" ? answer.error : "the launcher gave no answer");
    },
    on(event, cb) {
      events().addEventListener(event, (e) => cb(JSON.parse(e.data)));
    },
    window(op: WindowOp) {
      doFetch(`${base}/window/${op}?token=${token}`, { method: "POST" }).catch(() => {});
    },
  };
}
