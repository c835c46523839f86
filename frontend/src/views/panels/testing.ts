// Mounting a panel over a started store on the fake back end, for the panels' component tests.
import { flushSync, mount, unmount, type Component } from "svelte";
import { PageStore } from "../../lib/store.svelte";
import { fakeBackend, settle, type FakeBackend, type Handler } from "../../lib/testing/fake-backend";

export interface Mounted {
  be: FakeBackend;
  store: PageStore;
  root: HTMLElement;
  /** Runs pending promise chains, then lets the view catch up. */
  settled(): Promise<void>;
}

const live: Array<() => void> = [];

export async function mountPanel(
  view: Component<{ store: PageStore }>,
  overrides: Record<string, Handler> = {},
): Promise<Mounted> {
  const be = fakeBackend(overrides);
  const store = new PageStore(be.transport, { pollMs: 0 });
  await store.init();
  await settle();
  const root = document.createElement("div");
  document.body.appendChild(root);
  const app = mount(view, { target: root, props: { store } });
  flushSync();
  live.push(() => {
    unmount(app);
    store.dispose();
    root.remove();
  });
  return {
    be,
    store,
    root,
    async settled() {
      await settle();
      flushSync();
    },
  };
}

export function unmountAll(): void {
  live.splice(0).forEach((f) => f());
  document.body.innerHTML = "";
}

export function byText<T extends HTMLElement = HTMLElement>(
  root: ParentNode,
  selector: string,
  text: string,
): T | undefined {
  return Array.from(root.querySelectorAll<T>(selector)).find((el) => el.textContent?.trim() === text);
}

export function button(root: ParentNode, name: string): HTMLButtonElement | undefined {
  return Array.from(root.querySelectorAll<HTMLButtonElement>("button")).find(
    (b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name,
  );
}

export function click(el: Element | null | undefined): void {
  if (!el) throw new Error("nothing to click");
  (el as HTMLElement).click();
  flushSync();
}

export function type(input: HTMLInputElement, value: string): void {
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  flushSync();
}

export function press(key: string, target: Element = document.activeElement ?? document.body): void {
  target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  flushSync();
}
