// The page store: the one state object every view reads, and every back-end
// call the page makes.
import type { Transport } from "./transport";
import type {
  Account,
  Bootstrap,
  Character,
  GameState,
  InstallState,
  LauncherUpdate,
  LogLine,
  NewsItem,
  PackInfo,
  Panel,
  Progress,
  SavedAccount,
  ServerStatus,
  Settings,
  SignInRequest,
  Toast,
  ToastKind,
  UpdateProgress,
} from "./types";
import { errorText } from "./format";

export const MAX_CONSOLE_LINES = 4000;
export const SERVER_POLL_MS = 30_000;
export const TOAST_MS = { error: 9000, other: 4500 } as const;
export const FIRST_STEP_LABEL = "Unrolling the charter of the realm…";

export const noAccount: Account = Object.freeze({
  loggedIn: false,
  name: "",
  uuid: "",
  username: "",
  authURL: "",
  warning: "",
  characters: [],
});

export const lineKey = (l: LogLine) => `${l.time} ${l.source} ${l.text}`;

// One pass, so that a value containing "%s" is not filled again.
const fill = (text: string, ...values: string[]) => {
  let i = 0;
  return text.replace(/%s/g, () => values[i++] ?? "");
};

// An answer that start-up takes later: its failure is reported when it is taken, not as an unhandled rejection.
function quiet<T>(p: Promise<T>): Promise<T> {
  p.catch(() => {});
  return p;
}

export interface StoreOptions {
  /** Interval of the server status poll; tests shorten or disable it (0). */
  pollMs?: number;
}

export class PageStore {
  boot = $state.raw<Bootstrap | null>(null);
  settings = $state.raw<Settings | null>(null);
  pack = $state.raw<PackInfo | null>(null);
  account = $state.raw<Account>(noAccount);
  accountChecked = $state(false);
  head = $state("");
  accounts = $state.raw<SavedAccount[]>([]);
  heads = $state.raw<Record<string, string>>({});
  switching = $state("");
  signIn = $state.raw<SignInRequest>({ open: false, adding: false, username: "" });
  /** The characters a sign-in offers; the dialog shows the choice while this is not empty. */
  characters = $state.raw<Character[]>([]);
  news = $state.raw<NewsItem[]>([]);
  newsState = $state<"loading" | "ready" | "error">("loading");
  server = $state.raw<ServerStatus | null>(null);
  game = $state.raw<GameState>({ phase: "idle", message: "", exitCode: 0 });
  progress = $state.raw<Progress | null>(null);
  console = $state.raw<LogLine[]>([]);
  unread = $state(0);
  panel = $state<Panel>("none");
  toasts = $state.raw<Toast[]>([]);
  update = $state.raw<LauncherUpdate | null>(null);
  updateProgress = $state.raw<UpdateProgress | null>(null);
  updatePrompt = $state(false);
  checkingUpdate = $state(false);
  installState = $state.raw<InstallState | null>(null);

  /** Start-up still running: the splash stays up. */
  booting = $state(true);
  /** Start-up failure text; non-empty shows the fatal screen. */
  fatal = $state("");

  accountsLocked = $derived(this.game.phase === "preparing" || this.game.phase === "running");

  signInVisible = $derived(
    !this.booting &&
      this.accountChecked &&
      (this.signIn.open || (!this.account.loggedIn && this.accounts.length === 0)),
  );

  updateVisible = $derived(
    !this.booting && this.updatePrompt && (!!this.update?.available || this.updateProgress !== null),
  );

  // Bookkeeping that no view reads.
  private toastSeq = 0;
  private accountSeq = 0;
  private savedBefore = new Set<string>();
  readonly headLoads = new Map<string, Promise<string>>();
  backlogKeys = new Set<string>();
  private toastTimers = new Map<number, ReturnType<typeof setTimeout>>();
  private poll: ReturnType<typeof setInterval> | null = null;
  private started = false;
  private readonly pollMs: number;

  constructor(
    readonly transport: Transport,
    opts: StoreOptions = {},
  ) {
    this.pollMs = opts.pollMs ?? SERVER_POLL_MS;
  }

  private call<T>(name: string, ...args: unknown[]): Promise<T> {
    return this.transport.call(name, args) as Promise<T>;
  }

  /**
   * Start-up; resolves when the splash may go, with or without a fatal error. Each call goes out as soon as
   * what it needs is in place (the session, news and server status need the manifest that LoadPack stores),
   * and the answers are taken in the start-up order, so the first failing step is the one reported.
   */
  async init(): Promise<void> {
    if (this.started) return;
    this.started = true;
    try {
      this.subscribe();
      const boot = this.call<Bootstrap>("GetBootstrap");
      const backlog = quiet(this.call<LogLine[] | null>("ConsoleBacklog"));
      const pack = quiet(this.call<PackInfo>("LoadPack"));
      // What needs the manifest goes out once the back end has it, without waiting for the bootstrap's answer.
      const followers = quiet(
        pack.then(() => {
          const news = this.loadNews();
          void this.checkUpdate(true);
          return { news, session: quiet(this.call<Account>("RestoreSession")), server: this.refreshServer() };
        }),
      );
      this.boot = await boot;
      this.settings = this.boot.settings;
      this.game = this.boot.state;
      this.takeBacklog(await backlog);
      if (this.boot.updatedFrom) {
        this.toast("ok", fill("The launcher was updated from %s to %s.", this.boot.updatedFrom, this.boot.launcherVersion));
      }
      this.takePack(await pack);
      const { news, session, server } = await followers;
      await news;
      this.setAccount(await session);
      this.accountChecked = true;
      await server;
      if (this.pollMs > 0) this.poll = setInterval(() => void this.refreshServer(), this.pollMs);
    } catch (e) {
      this.fatal = errorText(e) || "unknown error";
    } finally {
      this.booting = false;
    }
  }

  /** Stops the poll and pending toast timers (tests, page teardown). */
  dispose(): void {
    if (this.poll) clearInterval(this.poll);
    this.poll = null;
    for (const t of this.toastTimers.values()) clearTimeout(t);
    this.toastTimers.clear();
  }

  private subscribe(): void {
    const t = this.transport;
    t.on("progress", (p) => {
      this.progress = p as Progress;
    });
    t.on("state", (p) => {
      const s = p as GameState;
      this.game = s;
      if (s.phase !== "preparing") this.progress = null;
      if (s.phase === "error" && s.message) this.toast("error", s.message);
    });
    t.on("console", (p) => {
      const lines = ((p as LogLine[] | null) ?? []).filter((l) => !this.backlogKeys.has(lineKey(l)));
      this.appendLines(lines);
    });
    t.on("account", (p) => this.setAccount(p as Account));
    t.on("launcher-update", (p) => {
      const u = p as UpdateProgress;
      this.updateProgress = u;
      if (u.phase === "error") this.updatePrompt = true;
    });
  }

  // Console

  async loadBacklog(): Promise<void> {
    this.takeBacklog(await this.call<LogLine[] | null>("ConsoleBacklog"));
  }

  private takeBacklog(answer: LogLine[] | null): void {
    const lines = answer ?? [];
    this.backlogKeys = new Set(lines.map(lineKey));
    // Lines that came by event while the backlog was on its way stay, after it.
    const kept = this.console.filter((l) => !this.backlogKeys.has(lineKey(l)));
    this.console = [];
    this.unread = 0;
    this.appendLines(lines);
    this.appendLines(kept);
  }

  appendLines(lines: LogLine[]): void {
    if (lines.length === 0) return;
    let next = this.console.concat(lines);
    if (next.length > MAX_CONSOLE_LINES) next = next.slice(next.length - MAX_CONSOLE_LINES);
    this.console = next;
    if (this.panel !== "console") this.unread += lines.filter((l) => l.source === "error").length;
  }

  async clearConsole(): Promise<void> {
    try {
      await this.call("ClearConsole");
      this.console = [];
      this.unread = 0;
    } catch (e) {
      this.toast("error", errorText(e));
    }
  }

  // Pack, news, server

  async refreshPack(): Promise<void> {
    this.takePack(await this.call<PackInfo>("LoadPack"));
    await this.loadNews();
  }

  private takePack(pack: PackInfo): void {
    this.pack = pack;
    if (pack.error) {
      this.toast("error", pack.offline ? fill("Pack server unreachable: %s", pack.error) : pack.error);
    }
  }

  async loadNews(): Promise<void> {
    this.newsState = "loading";
    try {
      this.news = (await this.call<NewsItem[] | null>("News")) ?? [];
      this.newsState = "ready";
    } catch {
      this.newsState = "error";
    }
  }

  async refreshServer(): Promise<void> {
    try {
      this.server = await this.call<ServerStatus>("ServerStatus");
    } catch {
      this.server = null;
    }
  }

  /** The side rail's refresh button. */
  async refresh(): Promise<void> {
    await Promise.all([
      this.refreshPack().catch((e) => this.toast("error", errorText(e))),
      this.refreshServer(),
    ]);
  }

  // Launcher update and installation

  async checkUpdate(automatic: boolean): Promise<LauncherUpdate | null> {
    this.checkingUpdate = true;
    try {
      const u = await this.call<LauncherUpdate>("CheckLauncherUpdate");
      this.update = u;
      if (u?.available && automatic) this.updatePrompt = true;
      return u;
    } catch (e) {
      this.update = null;
      if (!automatic) this.toast("error", errorText(e));
      return null;
    } finally {
      this.checkingUpdate = false;
    }
  }

  async applyUpdate(): Promise<void> {
    this.updatePrompt = true;
    const start: UpdateProgress = {
      phase: "downloading",
      fraction: 0,
      doneBytes: 0,
      totalBytes: this.update?.size ?? 0,
      message: "",
    };
    this.updateProgress = start;
    try {
      await this.call("UpdateLauncher");
    } catch (e) {
      this.updateProgress = { ...(this.updateProgress ?? start), phase: "error", message: errorText(e) };
    }
  }

  dismissUpdate(): void {
    this.updatePrompt = false;
    if (this.updateProgress?.phase === "error") this.updateProgress = null;
  }

  async refreshInstall(): Promise<void> {
    try {
      this.installState = await this.call<InstallState>("GetInstallState");
    } catch {
      this.installState = null;
    }
  }

  async installForUser(desktop: boolean): Promise<void> {
    try {
      this.installState = await this.call<InstallState>("InstallForUser", desktop, true);
    } catch (e) {
      this.toast("error", errorText(e));
    }
  }

  // Accounts

  openSignIn(adding: boolean, username = "", note = ""): void {
    this.signIn = note ? { open: true, adding, username, note } : { open: true, adding, username };
    this.characters = [];
  }

  closeSignIn(): void {
    this.signIn = { open: false, adding: false, username: "" };
    this.characters = [];
  }

  /** Makes `a` the current account; resolves once its head has been settled. */
  setAccount(a: Account): Promise<void> {
    const seq = ++this.accountSeq;
    this.account = a;
    this.head = "";
    if (a.warning) this.toast("info", a.warning);
    if (!a.loggedIn && (this.accountChecked || a.username)) this.openSignIn(false, a.username);
    void this.refreshAccounts();
    if (!a.loggedIn || !a.uuid) return Promise.resolve();
    return this.loadHead(a.uuid).then((src) => {
      // A later account change wins over a slow head.
      if (seq === this.accountSeq) this.head = src;
    });
  }

  loadHead(uuid: string): Promise<string> {
    let req = this.headLoads.get(uuid);
    if (!req) {
      req = this.call<string>("SkinHead", uuid).then(
        (src) => {
          this.heads = { ...this.heads, [uuid]: src };
          return src;
        },
        () => {
          // Forget the failure so the next refresh asks again.
          if (this.headLoads.get(uuid) === req) this.headLoads.delete(uuid);
          return "";
        },
      );
      this.headLoads.set(uuid, req);
    }
    return req;
  }

  async refreshAccounts(): Promise<void> {
    try {
      this.accounts = (await this.call<SavedAccount[] | null>("ListAccounts")) ?? [];
    } catch (e) {
      this.toast("error", errorText(e));
      return;
    }
    await Promise.all(this.accounts.map((a) => this.loadHead(a.uuid)));
  }

  /**
   * Sign-in dialog; a failure is thrown back to the dialog. An account with several characters
   * leaves the dialog open on the choice.
   */
  async login(username: string, password: string): Promise<void> {
    this.savedBefore = new Set(this.accounts.map((x) => x.uuid));
    const a = await this.call<Account>("Login", username, password);
    if (a.characters?.length) {
      this.characters = a.characters;
      for (const c of a.characters) void this.loadHead(c.uuid);
      return;
    }
    this.signedIn(a);
  }

  /** The choice step of the sign-in dialog; a failure is thrown back to the dialog. */
  async chooseCharacter(uuid: string): Promise<void> {
    this.signedIn(await this.call<Account>("ChooseCharacter", uuid));
  }

  /** Back from the choice to the form. */
  cancelChoice(): void {
    this.characters = [];
  }

  private signedIn(a: Account): void {
    // "back" only for an account this launcher had saved before.
    const back = this.savedBefore.has(a.uuid);
    this.closeSignIn();
    this.setAccount(a);
    this.toast("ok", fill(back ? "Welcome back, %s." : "Welcome, %s.", a.name));
  }

  async logout(): Promise<void> {
    try {
      await this.call("Logout");
    } catch (e) {
      this.toast("error", errorText(e));
    }
  }

  async forgetAccount(a: SavedAccount): Promise<void> {
    try {
      await this.call("RemoveAccount", a.uuid);
      this.toast("ok", fill("%s was removed from this launcher.", a.name));
    } catch (e) {
      this.toast("error", errorText(e));
    }
    await this.refreshAccounts();
  }

  /** Reports to the account menu whether the switch went through. */
  async switchAccount(a: SavedAccount): Promise<boolean> {
    if (a.needsSignIn) {
      this.openSignIn(false, a.username);
      return false;
    }
    this.switching = a.uuid;
    try {
      await this.call("SwitchAccount", a.uuid);
      return true;
    } catch (e) {
      this.toast("error", errorText(e));
      await this.refreshAccounts();
      const now = this.accounts.find((x) => x.uuid === a.uuid);
      if (!now || now.needsSignIn) this.openSignIn(false, a.username);
      return false;
    } finally {
      this.switching = "";
    }
  }

  // Game

  async play(): Promise<void> {
    // Show preparation at once; the back end confirms it by events.
    this.progress = {
      stage: "manifest",
      label: FIRST_STEP_LABEL,
      fraction: 0,
      overall: 0,
      doneBytes: 0,
      totalBytes: 0,
      doneFiles: 0,
      totalFiles: 0,
    };
    this.game = { phase: "preparing", message: "", exitCode: 0 };
    try {
      await this.call("Play");
    } catch (e) {
      this.game = { phase: "idle", message: "", exitCode: 0 };
      this.progress = null;
      this.toast("error", errorText(e));
    }
  }

  /** Calls whose only visible outcome is a toast when they fail. */
  private async act(name: string, ...args: unknown[]): Promise<void> {
    try {
      await this.call(name, ...args);
    } catch (e) {
      this.toast("error", errorText(e));
    }
  }

  cancel = () => this.act("Cancel");
  stopGame = () => this.act("StopGame");
  openLogs = () => this.act("OpenLogs");
  openGameDir = () => this.act("OpenGameDir");
  openURL = (url: string) => this.act("OpenURL", url);

  // Settings

  /** Settings panel; a failure is thrown back to the panel. */
  async saveSettings(s: Settings): Promise<void> {
    const old = this.settings;
    const saved = await this.call<Settings>("SaveSettings", s);
    this.settings = saved;
    const changed = (k: "manifestURL" | "gameDir" | "authURL") => (old?.[k] ?? "") !== (saved?.[k] ?? "");
    try {
      if (changed("manifestURL") || changed("gameDir") || changed("authURL")) await this.refreshPack();
      if ((changed("manifestURL") || changed("authURL")) && !this.accountsLocked) {
        this.setAccount(await this.call<Account>("RestoreSession"));
      }
    } catch (e) {
      // The save itself went through; what follows it is reported on its own.
      this.toast("error", errorText(e));
    }
    this.toast("ok", "Settings saved.");
  }

  probeJava = (path: string) => this.call<number>("ProbeJava", path);
  browseDirectory = (title: string, current: string) => this.call<string>("BrowseDirectory", title, current);
  browseJava = (current: string) => this.call<string>("BrowseJava", current);

  // Notices and panels

  toast(kind: ToastKind, text: string): number {
    const id = ++this.toastSeq;
    this.toasts = [...this.toasts, { id, kind, text }];
    const life = kind === "error" ? TOAST_MS.error : TOAST_MS.other;
    this.toastTimers.set(
      id,
      setTimeout(() => this.dismiss(id), life),
    );
    return id;
  }

  dismiss(id: number): void {
    const t = this.toastTimers.get(id);
    if (t) clearTimeout(t);
    this.toastTimers.delete(id);
    this.toasts = this.toasts.filter((x) => x.id !== id);
  }

  openPanel(p: Exclude<Panel, "none">): void {
    if (this.panel === p) {
      this.panel = "none";
      return;
    }
    this.panel = p;
    if (p === "console") this.unread = 0;
  }
}

export function createStore(transport: Transport, opts?: StoreOptions): PageStore {
  return new PageStore(transport, opts);
}
