// Simulated back end for design work in a plain browser (no shell around the page).
//
// Page-address switches (combine freely, e.g. index.html?expired&update&fail=Play):
//   ?signedOut        no saved accounts, nobody signed in
//   ?expired          the saved session needs signing in again
//   ?offline          pack from cache with an error, no news, server unreachable
//   ?update           a launcher update is available; ?update=manual: it cannot be applied here
//   ?updated=1.3.0    the launcher has just been updated from that version
//   ?crash            the game exits with code 1 a few seconds after it starts
//   ?running          the page opens while the game is already running
//   ?fail=A,B         the named operations fail (e.g. fail=Play,News,Login)
//   ?latency=ms       delay of every answer (default 120)
import type { Transport } from "../transport";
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
  Progress,
  SavedAccount,
  ServerStatus,
  Settings,
} from "../types";

const version = "1.3.1";

const stages: Array<[string, string, number]> = [
  ["manifest", "Reading the pack manifest", 1],
  ["java", "Preparing the Java runtime", 12],
  ["minecraft", "Downloading the game and its libraries", 12],
  ["assets", "Downloading game assets", 28],
  ["neoforge", "Installing NeoForge", 14],
  ["authlib", "Fetching authlib-injector", 2],
  ["pack", "Synchronising the pack", 28],
  ["launch", "Starting the game", 3],
];

const gameLines = [
  "[Render thread/INFO] [minecraft/Minecraft]: Setting user: %s",
  "[Render thread/INFO] [ne.ne.fm.lo.ModLoader]: Loading 214 mods",
  "[Worker-Main-3/INFO] [minecraft/LoadingOverlay]: Reloading resource packs",
  "[Render thread/WARN] [minecraft/ModelBakery]: Missing texture orvessa:item/ember_sigil",
  "[Render thread/INFO] [minecraft/ConnectScreen]: Connecting to play.orvessa.example, 25565",
  "[Render thread/INFO] [minecraft/ChatComponent]: [CHAT] The bells of Orvessa toll for you.",
];

function head(uuid: string): string {
  let h = 0;
  for (const c of uuid) h = (h * 31 + c.charCodeAt(0)) >>> 0;
  const hue = h % 360;
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8" shape-rendering="crispEdges">` +
    `<rect width="8" height="8" fill="hsl(${hue} 35% 45%)"/>` +
    `<rect y="0" width="8" height="2" fill="hsl(${(hue + 40) % 360} 40% 22%)"/>` +
    `<rect x="1" y="4" width="2" height="1" fill="#fff"/><rect x="5" y="4" width="2" height="1" fill="#fff"/>` +
    `<rect x="2" y="4" width="1" height="1" fill="#2a2a5a"/><rect x="5" y="4" width="1" height="1" fill="#2a2a5a"/>` +
    `<rect x="3" y="6" width="2" height="1" fill="hsl(${hue} 30% 30%)"/></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

interface Session {
  uuid: string;
  name: string;
  username: string;
  signedIn: boolean;
}

export function previewTransport(params: URLSearchParams = new URLSearchParams()): Transport {
  const has = (k: string) => params.has(k);
  const failing = new Set((params.get("fail") ?? "").split(",").filter(Boolean));
  const latency = Number(params.get("latency") ?? 120) || 0;
  const listeners = new Map<string, Array<(p: unknown) => void>>();
  const emit = (name: string, payload: unknown) => {
    for (const cb of listeners.get(name) ?? []) cb(payload);
  };

  let settings: Settings = {
    gameDir: "/home/player/.orvessa",
    memoryMB: 6144,
    javaPath: "",
    closeOnLaunch: false,
    manifestURL: "https://pack.orvessa.example/pack/manifest.json",
    authURL: "",
    autoConnect: true,
    disabledFiles: null,
  };
  let sessions: Session[] = has("signedOut")
    ? []
    : [
        { uuid: "3f2a9c1e6b7d4e0f8a1b2c3d4e5f6a7b", name: "Aldric_Vane", username: "aldric@example.org", signedIn: !has("expired") },
        { uuid: "9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e", name: "Maerwen", username: "maerwen", signedIn: true },
      ];
  let active = sessions[0]?.uuid ?? "";
  let state: GameState = has("running")
    ? { phase: "running", message: "", exitCode: 0 }
    : { phase: "idle", message: "", exitCode: 0 };
  let history: LogLine[] = [
    { source: "launcher", text: `Orvessa Launcher ${version} started (preview)`, time: Date.now() - 4000 },
    { source: "launcher", text: "Configuration read from /home/player/.config/orvessa", time: Date.now() - 3900 },
  ];
  let timers: ReturnType<typeof setTimeout>[] = [];
  let installed = false;

  const later = (ms: number, fn: () => void) => {
    timers.push(setTimeout(fn, ms));
  };
  const stopTimers = () => {
    timers.forEach(clearTimeout);
    timers = [];
  };
  const log = (source: LogLine["source"], text: string) => {
    const line = { source, text, time: Date.now() };
    history.push(line);
    emit("console", [line]);
  };
  const setState = (s: GameState) => {
    state = s;
    emit("state", s);
  };
  const current = () => sessions.find((s) => s.uuid === active);
  const accountOf = (s: Session | undefined, warning = ""): Account =>
    s
      ? { loggedIn: s.signedIn, name: s.name, uuid: s.uuid, username: s.username, authURL: "", warning, characters: [] }
      : { loggedIn: false, name: "", uuid: "", username: "", authURL: "", warning, characters: [] };
  // A sign-in waiting for its character: login names starting with "multi" have two.
  let choosing: { username: string; characters: Character[] } | null = null;
  const charactersOf = (username: string): Character[] =>
    username.toLowerCase().startsWith("multi")
      ? [
          { uuid: "0000000000000000000000000000a003", name: "MultiOne" },
          { uuid: "0000000000000000000000000000b004", name: "MultiTwo" },
        ]
      : [];
  const signInAs = (s: Session) => {
    const known = sessions.find((x) => x.uuid === s.uuid);
    if (known) known.signedIn = true;
    else sessions = [...sessions, s];
    active = s.uuid;
    log("launcher", `Signed in as ${s.name}`);
    return accountOf(known ?? s);
  };

  const pack = (): PackInfo => ({
    packVersion: "2.4.0",
    minecraft: "1.21.1",
    neoforge: "21.1.77",
    serverName: "Orvessa",
    serverAddress: "play.orvessa.example:25565",
    newsURL: "https://orvessa.example/news.json",
    authURL: "https://auth.orvessa.example/api/yggdrasil",
    registerURL: "https://orvessa.example/register",
    offline: has("offline"),
    error: has("offline") ? "dial tcp pack.orvessa.example:443: connection refused" : "",
    fileCount: 214,
    totalBytes: 734_003_200,
    java: 21,
    optional: [
      { path: "mods/distant-horizons.jar", name: "distant-horizons.jar", enabled: !settings.disabledFiles?.includes("mods/distant-horizons.jar") },
      { path: "shaderpacks/ember-glow.zip", name: "ember-glow.zip", enabled: !settings.disabledFiles?.includes("shaderpacks/ember-glow.zip") },
    ],
  });

  const news: NewsItem[] = [
    { title: "The Ember Gate opens", summary: "The eastern marches are open to all sworn houses. Bring torches.", url: "https://orvessa.example/news/ember-gate", image: "", date: "2025-03-14", tag: "Event" },
    { title: "Season of Ash: pack 2.4", summary: "New forges, a rebalanced economy and the return of the tithe wagons.", url: "https://orvessa.example/news/2-4", image: "", date: "2025-02-28T18:00:00Z", tag: "Update" },
    { title: "Совет гильдий", summary: "Собрание гильдий пройдёт в субботу в тронном зале Орвессы.", url: "https://orvessa.example/news/guilds", image: "", date: "2025-02-10", tag: "Гильдии" },
  ];

  const update = (): LauncherUpdate =>
    has("update")
      ? {
          available: true,
          current: version,
          version: "1.4.0",
          size: 18_400_000,
          url: "https://orvessa.example/launcher/1.4.0",
          canApply: params.get("update") !== "manual",
          reason: params.get("update") === "manual" ? "This copy of the launcher is not writable." : "",
          error: "",
        }
      : { available: false, current: version, version: "", size: 0, url: "", canApply: false, reason: "", error: "" };

  function startGame() {
    setState({ phase: "running", message: "", exitCode: 0 });
    const name = current()?.name ?? "Player";
    gameLines.forEach((l, i) => later(400 + i * 700, () => log("game", l.replace("%s", name))));
    if (has("crash")) {
      later(400 + gameLines.length * 700, () => {
        log("error", "The game exited with code 1");
        setState({ phase: "error", message: "The game closed unexpectedly (exit code 1).", exitCode: 1 });
      });
    }
  }

  function prepare() {
    let t = 0;
    let done = 0;
    const total = stages.reduce((n, s) => n + s[2], 0);
    for (const [stage, label, weight] of stages) {
      log("launcher", label);
      const steps = 5;
      for (let i = 1; i <= steps; i++) {
        const base = done;
        t += 90;
        const fraction = i / steps;
        const p: Progress = {
          stage,
          label,
          fraction,
          overall: (base + weight * fraction) / total,
          doneBytes: Math.round(weight * 1_200_000 * fraction),
          totalBytes: weight * 1_200_000,
          doneFiles: Math.round(weight * 3 * fraction),
          totalFiles: weight * 3,
          // A rate of a few MB/s that moves a little, as a real one does.
          rate: i < steps ? 3_400_000 + ((weight * 7 + i * 131) % 17) * 100_000 : 0,
          stalled: false,
        };
        later(t, () => emit("progress", p));
        // "?stall": the assets' server falls silent for a while halfway.
        if (has("stall") && stage === "assets" && i === 2) {
          later(t + 200, () => emit("progress", { ...p, rate: 0, stalled: true }));
          t += 4_000;
        }
      }
      done += weight;
    }
    later(t + 150, startGame);
  }

  const ops: Record<string, (...a: any[]) => unknown> = {
    GetBootstrap: (): Bootstrap => ({
      settings,
      launcherVersion: version,
      systemMemoryMB: 16_384,
      defaultGameDir: "/home/player/.orvessa",
      configDir: "/home/player/.config/orvessa",
      platform: "linux/amd64",
      state,
      updatedFrom: params.get("updated") ?? "",
    }),
    ConsoleBacklog: () => history.slice(),
    LoadPack: pack,
    News: () => {
      if (has("offline")) throw new Error("the news feed could not be reached");
      return news;
    },
    CheckLauncherUpdate: update,
    UpdateLauncher: () => {
      const size = update().size;
      [0.25, 0.5, 0.75, 1].forEach((f, i) =>
        later(300 * (i + 1), () =>
          emit("launcher-update", { phase: "downloading", fraction: f, doneBytes: size * f, totalBytes: size, message: "" }),
        ),
      );
      later(1500, () => emit("launcher-update", { phase: "installing", fraction: 1, doneBytes: size, totalBytes: size, message: "" }));
      later(2100, () => emit("launcher-update", { phase: "restarting", fraction: 1, doneBytes: size, totalBytes: size, message: "" }));
      return null;
    },
    RestoreSession: () => accountOf(current(), has("expired") ? "Your session has expired; sign in again." : ""),
    ListAccounts: (): SavedAccount[] =>
      sessions.map((s) => ({ uuid: s.uuid, name: s.name, username: s.username, active: s.uuid === active, needsSignIn: !s.signedIn })),
    Login: (username: string, password: string) => {
      if (password === "wrong") throw new Error("Wrong username or password.");
      const characters = charactersOf(username);
      if (characters.length > 0) {
        choosing = { username, characters };
        return { ...accountOf(undefined), username, characters };
      }
      let s = sessions.find((x) => x.username === username);
      if (!s) {
        const name = username.split("@")[0].replace(/[^A-Za-z0-9_]/g, "_").slice(0, 16) || "Wanderer";
        s = { uuid: Math.random().toString(16).slice(2).padEnd(32, "0").slice(0, 32), name, username, signedIn: true };
        sessions = [...sessions, s];
      }
      s.signedIn = true;
      active = s.uuid;
      log("launcher", `Signed in as ${s.name}`);
      return accountOf(s);
    },
    ChooseCharacter: (uuid: string) => {
      if (!choosing) throw new Error("Sign in again to choose a character.");
      const c = choosing.characters.find((x) => x.uuid === uuid);
      if (!c) throw new Error("That character is not on this account.");
      const username = choosing.username;
      choosing = null;
      return signInAs({ uuid: c.uuid, name: c.name, username, signedIn: true });
    },
    Logout: () => {
      sessions = sessions.filter((s) => s.uuid !== active);
      active = sessions[0]?.uuid ?? "";
      emit("account", accountOf(current()));
      return null;
    },
    SwitchAccount: (uuid: string) => {
      const s = sessions.find((x) => x.uuid === uuid);
      if (!s) throw new Error("That account is no longer saved in this launcher.");
      active = uuid;
      const a = accountOf(s);
      emit("account", a);
      return a;
    },
    RemoveAccount: (uuid: string) => {
      sessions = sessions.filter((s) => s.uuid !== uuid);
      if (active === uuid) {
        active = sessions[0]?.uuid ?? "";
        emit("account", accountOf(current()));
      }
      return null;
    },
    SkinHead: (uuid: string) => head(uuid),
    ServerStatus: (): ServerStatus => {
      if (has("offline")) throw new Error("the server did not answer");
      return { online: true, players: 17 + (Date.now() % 5), max: 100, version: "NeoForge 1.21.1", motd: "The realm of Orvessa awaits", latencyMs: 38 };
    },
    Play: () => {
      if (state.phase === "preparing" || state.phase === "running") throw new Error("The game is already running.");
      if (!current()?.signedIn) throw new Error("Sign in before you play.");
      setState({ phase: "preparing", message: "", exitCode: 0 });
      prepare();
      return null;
    },
    Cancel: () => {
      if (state.phase !== "preparing") return null;
      stopTimers();
      log("launcher", "Preparation cancelled");
      setState({ phase: "idle", message: "", exitCode: 0 });
      return null;
    },
    StopGame: () => {
      if (state.phase !== "running") return null;
      stopTimers();
      log("launcher", "The game was stopped");
      setState({ phase: "idle", message: "", exitCode: 0 });
      return null;
    },
    ClearConsole: () => {
      history = [];
      return null;
    },
    OpenLogs: () => null,
    OpenGameDir: () => null,
    OpenURL: (url: string) => {
      if (typeof window !== "undefined" && typeof window.open === "function") window.open(url, "_blank", "noopener");
      return null;
    },
    SaveSettings: (s: Settings) => {
      if (!(s.memoryMB >= 1024)) throw new Error("Give the game at least 1 GB of memory.");
      settings = { ...s };
      return settings;
    },
    ProbeJava: (path: string) => {
      if (!path) throw new Error("Choose a Java executable.");
      return /8/.test(path) ? 8 : 21;
    },
    BrowseDirectory: (_title: string, current: string) => current || settings.gameDir,
    BrowseJava: () => "/usr/lib/jvm/java-21/bin/java",
    GetInstallState: (): InstallState => ({
      supported: true,
      installed,
      running: false,
      dir: "/home/player/.local/share/orvessa-launcher",
      exe: "/home/player/Downloads/orvessa-launcher",
      reason: "",
    }),
    InstallForUser: (): InstallState => {
      installed = true;
      return ops.GetInstallState() as InstallState;
    },
  };

  return {
    kind: "preview",
    call(name, args) {
      return new Promise((resolve, reject) => {
        const answer = () => {
          const op = ops[name];
          try {
            if (!op) throw new Error(`unknown operation ${name}`);
            if (failing.has(name)) throw new Error(`${name} failed (preview)`);
            // Hand out copies so the page never shares objects with the fake.
            resolve(structuredClone(op(...args)) ?? null);
          } catch (e) {
            reject(e instanceof Error ? e : new Error(String(e)));
          }
        };
        if (latency > 0) setTimeout(answer, latency);
        else queueMicrotask(answer);
      });
    },
    on(event, cb) {
      const list = listeners.get(event) ?? [];
      list.push(cb);
      listeners.set(event, list);
    },
    window(op) {
      if (op === "quit") log("launcher", "Quit requested (preview keeps the page open)");
    },
  };
}
