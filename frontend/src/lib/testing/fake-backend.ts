// In-memory stand-in for the native side, for store tests. Answers are plain
// values, thrown errors or promises the test resolves when it wants to.
import type { Transport } from "../transport";
import type { Account, Bootstrap, LauncherUpdate, PackInfo, SavedAccount, Settings } from "../types";

export type Handler = (...args: any[]) => unknown;

export const settings: Settings = {
  gameDir: "/games/orvessa",
  memoryMB: 6144,
  javaPath: "",
  closeOnLaunch: false,
  manifestURL: "https://pack.test/pack/manifest.json",
  authURL: "",
  autoConnect: true,
  disabledFiles: null,
};

export const bootstrap = (over: Partial<Bootstrap> = {}): Bootstrap => ({
  settings,
  launcherVersion: "1.3.1",
  systemMemoryMB: 16384,
  defaultGameDir: "/games/orvessa",
  configDir: "/cfg",
  platform: "linux/amd64",
  state: { phase: "idle", message: "", exitCode: 0 },
  updatedFrom: "",
  ...over,
});

export const pack = (over: Partial<PackInfo> = {}): PackInfo => ({
  packVersion: "2.4.0",
  minecraft: "1.21.1",
  neoforge: "21.1.77",
  serverName: "Orvessa",
  serverAddress: "play.test:25565",
  newsURL: "https://pack.test/news.json",
  authURL: "https://auth.test",
  registerURL: "",
  offline: false,
  error: "",
  fileCount: 3,
  totalBytes: 1000,
  java: 21,
  optional: null,
  ...over,
});

export const account = (over: Partial<Account> = {}): Account => ({
  loggedIn: true,
  name: "Aldric",
  uuid: "uuid-aldric",
  username: "aldric",
  authURL: "",
  warning: "",
  characters: [],
  ...over,
});

export const saved = (over: Partial<SavedAccount> = {}): SavedAccount => ({
  uuid: "uuid-aldric",
  name: "Aldric",
  username: "aldric",
  active: true,
  needsSignIn: false,
  ...over,
});

export const noUpdate: LauncherUpdate = {
  available: false,
  current: "1.3.1",
  version: "",
  size: 0,
  url: "",
  canApply: false,
  reason: "",
  error: "",
};

export function defaults(): Record<string, Handler> {
  return {
    GetBootstrap: () => bootstrap(),
    ConsoleBacklog: () => [],
    LoadPack: () => pack(),
    News: () => [],
    CheckLauncherUpdate: () => noUpdate,
    RestoreSession: () => account(),
    ListAccounts: () => [saved()],
    SkinHead: (uuid: string) => `data:head/${uuid}`,
    ServerStatus: () => ({ online: true, players: 3, max: 20, version: "1.21.1", motd: "", latencyMs: 10 }),
    SaveSettings: (s: Settings) => s,
  };
}

export interface FakeBackend {
  transport: Transport;
  /** Every call and subscription in order: "GetBootstrap", "on:state", ... */
  log: string[];
  calls: Array<{ name: string; args: unknown[] }>;
  handlers: Record<string, Handler>;
  emit(event: string, payload: unknown): void;
  count(name: string): number;
}

export function fakeBackend(overrides: Record<string, Handler> = {}): FakeBackend {
  const handlers = { ...defaults(), ...overrides };
  const listeners = new Map<string, Array<(p: unknown) => void>>();
  const log: string[] = [];
  const calls: FakeBackend["calls"] = [];
  const transport: Transport = {
    kind: "webview",
    call(name, args) {
      log.push(name);
      calls.push({ name, args });
      const h = handlers[name];
      if (!h) return Promise.reject(new Error(`unexpected call ${name}`));
      try {
        return Promise.resolve(h(...args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    on(event, cb) {
      log.push(`on:${event}`);
      listeners.set(event, [...(listeners.get(event) ?? []), cb]);
    },
    window() {},
  };
  return {
    transport,
    log,
    calls,
    handlers,
    emit: (event, payload) => (listeners.get(event) ?? []).forEach((cb) => cb(payload)),
    count: (name) => calls.filter((c) => c.name === name).length,
  };
}

export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise chain run to its end. */
export const settle = () => new Promise((r) => setTimeout(r, 0));

export const fail = (message: string) => () => {
  throw new Error(message);
};
