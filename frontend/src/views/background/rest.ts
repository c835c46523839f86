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
