// Durations for script-driven transitions; CSS animations are quietened by the base style sheet.
export function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export const ms = (duration: number) => (reducedMotion() ? 0 : duration);
