// Mounting a view over a PageStore on the fake back end, for the views' component tests.
import { flushSync, mount, unmount, type Component } from "svelte";
import { PageStore } from "../../lib/store.svelte";
import { fakeBackend, settle, type FakeBackend, type Handler } from "../../lib/testing/fake-backend";

// jsdom has no Web Animations; Svelte's transitions only need an animation that finishes.
if (typeof Element !== "undefined" && !Element.prototype.animate) {
  Element.prototype.animate = function () {
    let done: ((e: unknown) => void) | null = null;
    const a = {
      playState: "running",
      currentTime: 0,
      effect: null,
      cancel() {
        a.playState = "idle";
      },
      get onfinish() {
        return done;
      },
      set onfinish(fn: ((e: unknown) => void) | null) {
        done = fn;
        queueMicrotask(() => {
          if (a.playState !== "running") return;
          a.playState = "finished";
          done?.({});
        });
      },
    };
    return a as unknown as Animation;
  };
  Element.prototype.getAnimations = () => [];
}

// Nor media queries; the views are tested as a user who asked for reduced motion sees them.
if (typeof window !== "undefined" && !window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: /prefers-reduced-motion:\s*reduce/.test(query),
      media: query,
      onchange: null,
      addEventListener() {},
      removeEventListener() {},
      addListener() {},
      removeListener() {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

// Nor canvases: the background's particles are simply not drawn.
if (typeof HTMLCanvasElement !== "undefined") {
  HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
}

export interface Mounted {
  be: FakeBackend;
  store: PageStore;
  root: HTMLElement;
  /** Lets pending calls finish and the view catch up. */
  settle(): Promise<void>;
}

const live: Array<() => void> = [];

/**
 * Mounts `view` with a fresh store. `init` runs the page's start-up (unless told not to), by default after the
 * view is up, as in the page; `startFirst` runs it to its end before mounting, for views that open over a
 * started page.
 */
export async function mountView(
  view: Component<{ store: PageStore }>,
  handlers: Record<string, Handler> = {},
  { init = true, startFirst = false }: { init?: boolean; startFirst?: boolean } = {},
): Promise<Mounted> {
  const be = fakeBackend(handlers);
  const store = new PageStore(be.transport, { pollMs: 0 });
  const catchUp = async () => {
    await settle();
    flushSync();
  };
  if (startFirst) await store.init().then(settle);
  const root = document.createElement("div");
  document.body.append(root);
  const app = mount(view, { target: root, props: { store } });
  live.push(() => {
    unmount(app);
    store.dispose();
    root.remove();
  });
  if (init) await store.init();
  await catchUp();
  return { be, store, root, settle: catchUp };
}

/** Unmounts everything mounted since the last call (afterEach). */
export function unmountAll(): void {
  while (live.length) live.pop()!();
  document.body.innerHTML = "";
}

export const text = (el: Element | null | undefined) => (el?.textContent ?? "").replace(/\s+/g, " ").trim();

/** Roughly what assistive technology announces: the label, else the text that is not hidden from it. */
export function accessibleName(el: Element | null | undefined): string {
  if (!el) return "";
  const label = el.getAttribute("aria-label");
  if (label !== null) return label;
  const copy = el.cloneNode(true) as Element;
  copy.querySelectorAll("[aria-hidden=true]").forEach((h) => h.remove());
  return text(copy);
}

export function button(root: ParentNode, name: string | RegExp): HTMLButtonElement {
  const all = [...root.querySelectorAll<HTMLButtonElement>("button")];
  const found = all.find((b) =>
    typeof name === "string" ? accessibleName(b) === name : name.test(accessibleName(b)),
  );
  if (!found) throw new Error(`no button named ${name}; there are: ${all.map(accessibleName).join(" | ")}`);
  return found;
}

export function key(el: Element, k: string, extra: KeyboardEventInit = {}): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...extra });
  el.dispatchEvent(e);
  flushSync();
  return e;
}
