// Records exchanged with the back end, in their JSON shape.

export interface Settings {
  gameDir: string;
  memoryMB: number;
  javaPath: string;
  closeOnLaunch: boolean;
  manifestURL: string;
  authURL: string;
  autoConnect: boolean;
  disabledFiles: string[] | null;
}

export type Phase = "idle" | "preparing" | "running" | "error";

export interface GameState {
  phase: Phase;
  message: string;
  exitCode: number;
}

export interface Bootstrap {
  settings: Settings;
  launcherVersion: string;
  systemMemoryMB: number;
  defaultGameDir: string;
  configDir: string;
  platform: string;
  state: GameState;
  updatedFrom: string;
}

export interface OptionalFile {
  path: string;
  name: string;
  enabled: boolean;
}

export interface PackInfo {
  packVersion: string;
  minecraft: string;
  neoforge: string;
  serverName: string;
  serverAddress: string;
  newsURL: string;
  authURL: string;
  registerURL: string;
  offline: boolean;
  error: string;
  fileCount: number;
  totalBytes: number;
  /** The Java major version the game needs; 0 when the pack could not be read. */
  java: number;
  optional: OptionalFile[] | null;
}

/** One of the characters of an account that has several. */
export interface Character {
  uuid: string;
  name: string;
}

export interface Account {
  loggedIn: boolean;
  name: string;
  uuid: string;
  username: string;
  authURL: string;
  warning: string;
  /** After a sign-in to an account with several characters: the choice the player still has to make. */
  characters: Character[];
}

export interface SavedAccount {
  uuid: string;
  name: string;
  username: string;
  active: boolean;
  needsSignIn: boolean;
}

export interface NewsItem {
  title: string;
  summary: string;
  url: string;
  image: string;
  date: string;
  tag: string;
}

export interface ServerStatus {
  online: boolean;
  players: number;
  max: number;
  version: string;
  motd: string;
  latencyMs: number;
}

export interface Progress {
  stage: string;
  label: string;
  fraction: number;
  overall: number;
  doneBytes: number;
  totalBytes: number;
  doneFiles: number;
  totalFiles: number;
  /** Bytes per second received over the last few seconds; 0 when nothing is downloading. */
  rate?: number;
  /** A download waits on its server and no byte has come for a while. */
  stalled?: boolean;
}

export type LogSource = "launcher" | "game" | "error";

export interface LogLine {
  source: LogSource | string;
  text: string;
  time: number;
}

export interface LauncherUpdate {
  available: boolean;
  current: string;
  version: string;
  size: number;
  url: string;
  canApply: boolean;
  reason: string;
  error: string;
}

export interface UpdateProgress {
  phase: "downloading" | "installing" | "restarting" | "error";
  fraction: number;
  doneBytes: number;
  totalBytes: number;
  message: string;
}

export interface InstallState {
  supported: boolean;
  installed: boolean;
  running: boolean;
  dir: string;
  exe: string;
  reason: string;
}

export type ToastKind = "ok" | "error" | "info";

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export type Panel = "none" | "settings" | "console";

export interface SignInRequest {
  open: boolean;
  adding: boolean;
  username: string;
  /** Why the dialog asks again, when it is not the plain sign-in. */
  note?: string;
}
