// Modal behaviour shared by the dialogs: the focus stays inside the topmost open dialog, Escape goes
// to it alone, and closing one hands the focus back to where it was before it opened.
import type { Attachment } from "svelte/attachments";

/** The update dialog sits above the sign-in dialog. */
export const LAYER = { signIn: 10, update: 20 } as const;

export interface ModalOptions {
  /** Stacking rank: a dialog with a higher rank sits above one with a lower rank. */
  layer: number;
  /** Escape while this dialog is on top; absent means Escape does nothing. */
  onEscape?: () => void;
  /** Where the focus starts; the first focusable element otherwise. */
  initial?: () => HTMLElement | null | undefined;
}

interface Entry {
  node: HTMLElement;
  opts: ModalOptions;
  returnTo: Element | null;
}

const stack: Entry[] = [];

const focusableSelector = [
  "a[href]",
  "button:not([disabled])",
  "input:not([disabled]):not([type=hidden])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "[tabindex]:not([tabindex='-1'])",
].join(",");

export function focusables(node: HTMLElement): HTMLElement[] {
  return Array.from(node.querySelectorAll<HTMLElement>(focusableSelector)).filter(
    (el) => !el.closest("[hidden], [inert]") && !el.closest("fieldset[disabled]"),
  );
}

const top = () => stack[stack.length - 1];

function focusInto(e: Entry) {
  const target = e.opts.initial?.() ?? focusables(e.node)[0] ?? e.node;
  target.focus();
}

function onKeydown(ev: KeyboardEvent) {
  const e = top();
  if (!e) return;
  if (ev.key === "Escape") {
    // Swallowed either way: nothing beneath a modal reacts to it.
    ev.preventDefault();
    ev.stopPropagation();
    e.opts.onEscape?.();
    return;
  }
  if (ev.key !== "Tab") return;
  const list = focusables(e.node);
  const active = document.activeElement as HTMLElement | null;
  if (list.length === 0) {
    ev.preventDefault();
    e.node.focus();
    return;
  }
  const first = list[0];
  const last = list[list.length - 1];
  const inside = !!active && e.node.contains(active);
  if (!inside) {
    ev.preventDefault();
    (ev.shiftKey ? last : first).focus();
  } else if (ev.shiftKey && (active === first || active === e.node)) {
    ev.preventDefault();
    last.focus();
  } else if (!ev.shiftKey && active === last) {
    ev.preventDefault();
    first.focus();
  }
}

// A click or a script can move the focus behind the dialog; bring it back in.
function onFocusIn(ev: FocusEvent) {
  const e = top();
  if (e && ev.target instanceof Node && !e.node.contains(ev.target)) focusInto(e);
}

function listen(on: boolean) {
  const fn = on ? document.addEventListener : document.removeEventListener;
  fn.call(document, "keydown", onKeydown as EventListener, true);
  fn.call(document, "focusin", onFocusIn as EventListener, true);
}

/** Attach to the dialog element: `<div role="dialog" {@attach modal({...})}>`. */
export function modal(opts: ModalOptions): Attachment<HTMLElement> {
  return (node) => {
    const entry: Entry = { node, opts, returnTo: document.activeElement };
    if (stack.length === 0) listen(true);
    // A dialog that opens beneath another one waits for its turn to hold the focus.
    const at = stack.findIndex((x) => x.opts.layer > opts.layer);
    if (at < 0) {
      stack.push(entry);
      queueMicrotask(() => top() === entry && focusInto(entry));
    } else {
      entry.returnTo = stack[at].returnTo;
      stack[at].returnTo = null;
      stack.splice(at, 0, entry);
    }
    return () => {
      const i = stack.indexOf(entry);
      if (i < 0) return;
      const wasTop = i === stack.length - 1;
      stack.splice(i, 1);
      const above = stack[i];
      if (above && (!above.returnTo || entry.node.contains(above.returnTo))) {
        // The dialog above would have returned the focus into this one; send it where this one would.
        above.returnTo = entry.returnTo;
      }
      if (stack.length === 0) listen(false);
      if (!wasTop) return;
      const next = top();
      const back = entry.returnTo as HTMLElement | null;
      if (next && !(back && next.node.contains(back))) focusInto(next);
      else if (back && back.isConnected && typeof back.focus === "function") back.focus();
    };
  };
}
