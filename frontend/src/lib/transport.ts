// The page's only way to reach the back end. The desktop shell, the loopback
// shell and the in-browser preview each provide one.
import { webviewTransport, type WebviewHost } from "./transport/webview";
import { loopbackTransport } from "./transport/loopback";
import { previewTransport } from "./transport/preview";

export type WindowOp = "minimise" | "toggleMaximise" | "quit" | "drag";

export interface Transport {
  call(name: string, args: unknown[]): Promise<unknown>;
  on(event: string, cb: (payload: unknown) => void): void;
  window(op: WindowOp): void;
  readonly kind: "webview" | "loopback" | "preview";
}

export function pickTransport(host: Window = window): Transport {
  const w = host as unknown as WebviewHost;
  if (w.webkit?.messageHandlers?.ovl) return webviewTransport(w);
  const params = new URLSearchParams(host.location.search);
  const token = params.get("token");
  if (token) return loopbackTransport({ token });
  return previewTransport(params);
}
