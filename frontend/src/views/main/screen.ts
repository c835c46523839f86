// Pure rules of the main screen's views: what to show for a given store state.
import type { GameState, PackInfo, Progress, Settings } from "../../lib/types";
import { formatBytes, formatMemory } from "../../lib/format";

export const STAGES = [
  { key: "manifest", name: "Manifest" },
  { key: "java", name: "Java runtime" },
  { key: "minecraft", name: "Minecraft" },
  { key: "assets", name: "Assets" },
  { key: "neoforge", name: "NeoForge" },
  { key: "authlib", name: "Authlib" },
  { key: "pack", name: "Pack" },
  { key: "launch", name: "Launch" },
] as const;

export type StageMark = "done" | "current" | "pending";

/** Each stage marked against the one under way; an unknown stage leaves them all pending. */
export function stageMarks(current: string): Array<{ key: string; name: string; mark: StageMark }> {
  const at = STAGES.findIndex((s) => s.key === current);
  return STAGES.map((s, i) => ({
    ...s,
    mark: at < 0 ? "pending" : i < at ? "done" : i === at ? "current" : "pending",
  }));
}

const hues: Record<string, number> = {
  announcement: 348,
  "объявление": 348,
  lore: 40,
  "лор": 40,
  update: 172,
  "обновление": 172,
  event: 265,
  "событие": 265,
};

export function newsHue(tag: string | null | undefined): number {
  return hues[(tag ?? "").trim().toLowerCase()] ?? 300;
}

/** The amounts beside the stage label: bytes when known, else files, else nothing. */
export function progressAmounts(p: Progress): string {
  if (p.totalBytes > 0) return `${formatBytes(p.doneBytes)} / ${formatBytes(p.totalBytes)}`;
  if (p.totalFiles > 0) return `${p.doneFiles} / ${p.totalFiles} files`;
  return "";
}

export const percent = (fraction: number) => Math.round(Math.min(1, Math.max(0, fraction || 0)) * 100);

export function badgeText(unread: number): string {
  return unread >= 10 ? "9+" : String(unread);
}

export function playDisabled(loggedIn: boolean, game: GameState, pack: PackInfo | null): boolean {
  if (!loggedIn) return true;
  if (game.phase === "preparing" || game.phase === "running") return true;
  return game.phase === "idle" && !pack?.packVersion && !pack?.offline;
}

export type StatusMode = "progress" | "running" | "idle";

export function statusMode(game: GameState, progress: Progress | null): StatusMode {
  if (game.phase === "preparing" && progress) return "progress";
  if (game.phase === "running") return "running";
  return "idle";
}

/** First line of the idle status: the pack and, when it has files, their count and size. */
export function packLine(pack: PackInfo | null): { title: string; files: string } {
  return {
    title: pack?.packVersion ? `Pack ${pack.packVersion}` : "Pack unavailable",
    files: pack && pack.fileCount > 0 ? `${pack.fileCount} files · ${formatBytes(pack.totalBytes)}` : "",
  };
}

/** Second line of the idle status, and whether it reports a fault. */
export function detailLine(
  game: GameState,
  pack: PackInfo | null,
  settings: Settings | null,
): { text: string; fault: boolean } {
  if (game.phase === "error" && game.message) return { text: game.message, fault: true };
  if (pack?.error) return { text: pack.offline ? "The pack server cannot be reached." : pack.error, fault: true };
  const memory = formatMemory(settings?.memoryMB ?? 0);
  let text = `Minecraft ${pack?.minecraft ?? ""} · NeoForge ${pack?.neoforge ?? ""} · ${memory} memory `;
  if (settings?.autoConnect && pack?.serverAddress) text += `· joins ${pack.serverAddress}`;
  return { text, fault: false };
}

/** The letter shown in place of a missing head. */
export function initialOf(name: string | null | undefined): string {
  const first = (name ?? "").trim()[0];
  return first ?? "?";
}

/** Skin heads come as PNG and keep their hard pixels; anything else is a painted portrait. */
export function headKind(src: string): "pixel" | "portrait" {
  return /^data:image\/png[;,]/i.test(src) ? "pixel" : "portrait";
}
