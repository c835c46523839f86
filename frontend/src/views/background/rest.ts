// When the scene may move. Players keep the launcher open beside the game, so a window nobody looks at or
// touches must cost nothing: hidden or with the game running everything stops, and after a while without
// input the scene comes to rest until the pointer or a key wakes it.

/** Without pointer or key input for this long, the scene rests. */
export const REST_MS = 20_000;

export interface SceneInputs {
  /** The window is minimised or otherwise out of sight. */
  hidden: boolean;
  gamePhase: string;
  reducedMotion: boolean;
  /** No input for REST_MS. */
  quiet: boolean;
  /** Start-up runs under the splash. */
  booting: boolean;
}

/** live: everything moves; resting: the scene holds, work in progress still shows; stopped: nothing moves. */
export type Motion = "live" | "resting" | "stopped";

export function sceneMotion(i: SceneInputs): Motion {
  if (i.hidden || i.gamePhase === "running") return "stopped";
  // Preparation shows its progress; the player is waiting on it, not away.
  if (i.quiet && i.gamePhase !== "preparing") return "resting";
  return "live";
}

/** What of the scene moves: the embers and the drift (pointer parallax and the pictures' pan), and the turn
 * from one picture to the next. */
export function sceneParts(i: SceneInputs): { embers: boolean; drift: boolean; turn: boolean } {
  const live = sceneMotion(i) === "live" && !i.booting;
  return { embers: live && !i.reducedMotion, drift: live && !i.reducedMotion, turn: live };
}

/** Embers are drawn at all: reduced motion has none, not even still ones. */
export const embersShown = (i: Pick<SceneInputs, "reducedMotion">) => !i.reducedMotion;

const WAKING = ["pointermove", "pointerdown", "keydown", "wheel", "focus"] as const;

/** Watches the window's input and calls back with quiet = true once none has come for REST_MS, and with
 * false at the next input. */
export function watchQuiet(win: Window, onChange: (quiet: boolean) => void, restMs = REST_MS): () => void {
  let last = Date.now();
  let quiet = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // One timer per quiet spell, not one per pointer move: it looks at the last input when it fires.
  const arm = (delay: number) => {
    timer = setTimeout(() => {
      const left = last + restMs - Date.now();
      if (left > 0) return arm(left);
      timer = undefined;
      quiet = true;
      onChange(true);
    }, delay);
  };
  const wake = () => {
    last = Date.now();
    if (quiet) {
      quiet = false;
      onChange(false);
    }
    if (timer === undefined) arm(restMs);
  };
  for (const e of WAKING) win.addEventListener(e, wake, { passive: true, capture: true });
  arm(restMs);
  return () => {
    clearTimeout(timer);
    for (const e of WAKING) win.removeEventListener(e, wake, { capture: true });
  };
}

// Work in progress keeps turning at rest: it is what the player waits for.
const IN_PROGRESS = ".spinner, .spinning svg";

const endless = (a: Animation) => a.effect?.getTiming().iterations === Infinity;
const targetOf = (a: Animation) => (a.effect instanceof KeyframeEffect ? a.effect.target : null);

/** Holds the page's endless animations (the decoration) while the scene does not move; entrances and other
 * animations that end run on, or what they bring in would stay hidden. Those that start while held are held
 * as they start. */
export function holdEndless(doc: Document): { set(motion: Motion): void; dispose(): void } {
  let motion: Motion = "live";
  const held = new Set<Animation>();
  const wanted = (a: Animation) => {
    if (motion === "live" || !endless(a)) return false;
    const el = targetOf(a);
    return motion === "stopped" || !(el instanceof Element && el.matches(IN_PROGRESS));
  };
  const hold = (a: Animation) => {
    if (!wanted(a) || held.has(a) || a.playState !== "running") return;
    a.pause();
    held.add(a);
  };
  const onStart = (e: Event) => {
    const el = e.target;
    if (el instanceof Element && typeof el.getAnimations === "function") el.getAnimations().forEach(hold);
  };
  doc.addEventListener("animationstart", onStart, true);
  return {
    set(m) {
      motion = m;
      if (typeof doc.getAnimations !== "function") return;
      for (const a of held)
        if (!targetOf(a)?.isConnected) held.delete(a);
        else if (!wanted(a)) {
          held.delete(a);
          a.play();
        }
      doc.getAnimations().forEach(hold);
    },
    dispose() {
      doc.removeEventListener("animationstart", onStart, true);
      for (const a of held) a.play();
      held.clear();
    },
  };
}
