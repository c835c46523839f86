// Bounds of the settings panel's memory slider.

export const MEMORY_MIN_MB = 2048;
export const MEMORY_STEP_MB = 512;
/** What the pack plays well with; shown as a band on the slider. */
export const SUITED_FROM_MB = 4096;
const SUITED_TO_MB = 10240;
const CEILING_MB = 32768;
const FLOOR_OF_MAX_MB = 4096;
/** Left to the system and the launcher itself. */
const RESERVED_MB = 2048;
/** Assumed when the machine does not say how much it has. */
export const UNKNOWN_SYSTEM_MB = 16384;

export interface MemoryRange {
  /** The machine's memory as the panel counts it. */
  systemMB: number;
  min: number;
  max: number;
  step: number;
  bandFrom: number;
  bandTo: number;
}

export function memoryRange(systemMB: number): MemoryRange {
  const system = systemMB > 0 ? systemMB : UNKNOWN_SYSTEM_MB;
  const room = Math.floor((system - RESERVED_MB) / MEMORY_STEP_MB) * MEMORY_STEP_MB;
  const max = Math.min(CEILING_MB, Math.max(FLOOR_OF_MAX_MB, room));
  return {
    systemMB: system,
    min: MEMORY_MIN_MB,
    max,
    step: MEMORY_STEP_MB,
    bandFrom: SUITED_FROM_MB,
    bandTo: Math.min(SUITED_TO_MB, max),
  };
}

/** The machine's memory in whole GB for "of %s installed". */
export function installedGB(systemMB: number): string {
  return `${Math.round(systemMB / 1024)} GB`;
}
