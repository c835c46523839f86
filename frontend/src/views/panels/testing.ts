// Helpers of the panels' component tests; mounting is the views' shared kit.
import { flushSync, type Component } from "svelte";
import type { PageStore } from "../../lib/store.svelte";
import type { Handler } from "../../lib/testing/fake-backend";
import { mountView, type Mounted } from "../main/test-kit";

export { unmountAll } from "../main/test-kit";

/** Mounts a panel over a page whose start-up has already ended. */
export async function mountPanel(
  view: Component<{ store: PageStore }>,
  overrides: Record<string, Handler> = {},
): Promise<Mounted & { settled(): Promise<void> }> {
  const m = await mountView(view, overrides, { startFirst: true });
  return { ...m, settled: m.settle };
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
