// WebKitGTK shell: requests go out through a script message handler, answers
// and events come back as calls into window.__ovl.
import type { Transport, WindowOp } from "../transport";

export interface OvlBridge {
  resolve(id: number, ok: boolean, value: unknown): void;
  emit(name: string, payload: unknown): void;
}

export interface WebviewHost {
  webkit?: { messageHandlers?: { ovl?: { postMessage(msg: string): void } } };
  __ovl?: OvlBridge;
  addEventListener?: Window["addEventListener"];
}

export function webviewTransport(host: WebviewHost): Transport {
  const handler = host.webkit?.messageHandlers?.ovl;
  if (!handler) throw new Error("no ovl message handler");
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void }>();
  const listeners = new Map<string, Array<(p: unknown) => void>>();
  let nextId = 1;
  // The shell needs the pointer position of the press that started a drag.
  let press = { x: 0, y: 0 };
  host.addEventListener?.(
    "mousedown",
    (e) => {
      press = { x: e.screenX, y: e.screenY };
    },
    true,
  );

  host.__ovl = {
    resolve(id, ok, value) {
      const p = pending.get(id);
      if (!p) return; // window operations and stale ids have no waiter
      pending.delete(id);
      if (ok) p.resolve(value ?? null);
      else p.reject(new Error(typeof value === "string" ? value : JSON.stringify(value)));
    },
    emit(name, payload) {
      for (const cb of listeners.get(name) ?? []) cb(payload);
    },
  };

  const post = (id: number, name: string, args: unknown[]) =>
    handler.postMessage(JSON.stringify({ id, name, args }));

  return {
    kind: "webview",
    call(name, args) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          post(id, name, args);
        } catch (e) {
          pending.delete(id);
          reject(e instanceof Error ? e : new Error(String(e)));
        }
      });
    },
    on(event, cb) {
      const list = listeners.get(event) ?? [];
      list.push(cb);
      listeners.set(event, list);
    },
    window(op: WindowOp) {
      post(nextId++, `window:${op}`, op === "drag" ? [press.x, press.y] : []);
    },
  };
}
