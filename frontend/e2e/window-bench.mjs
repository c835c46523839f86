// The launcher's real window (WebKitGTK) on the display in DISPLAY, for bench/run page:
//   ready       ms from starting the launcher executable to the live main screen (start-up over, the
//               screen taking input; the launcher says so on its console with OVL_ANNOUNCE_LIVE), best of RUNS;
//   peer_ready  the same for the bare window (bench/window_peer) showing a static copy of that screen, from
//               its start to "loaded";
//   idle        the launcher once more, left alone on the main screen: once the scene has come to rest, the
//               CPU use of the launcher and its web engine's processes (% of one core) and the growth of their
//               resident memory (%) over OVL_BENCH_IDLE_S seconds (600).
//
//   node window-bench.mjs LAUNCHER PEER SNAPSHOT.html [RUNS]
//
// The launcher runs with this environment (the world's endpoints, a configuration folder with a signed-in
// account). Prints {"ready_ms": …, "peer_ready_ms": …, "idle_cpu": …, "idle_rss_growth": …}; progress goes to
// standard error.
import { spawn } from "node:child_process";
import readline from "node:readline";
import { IDLE, cpuBetween, idle, tree } from "./procs.mjs";

const READY_MS = 120_000;
const LIVE = "ovl: main screen live";

const [launcher, peer, snapshotFile, runsArg = "3"] = process.argv.slice(2);
if (!launcher || !peer || !snapshotFile) {
  console.error("usage: node window-bench.mjs LAUNCHER PEER SNAPSHOT.html [RUNS]");
  process.exit(2);
}
const runs = Number(runsArg);
const say = (what) => console.error(`window-bench: ${what}`);

// Starts a program and resolves when one of its output lines holds `mark`: the program and the ms it took.
function startUntil(program, args, env, stream, mark) {
  const t0 = performance.now();
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const other = stream === "stdout" ? child.stderr : child.stdout;
  other.resume();
  const said = [];
  return new Promise((resolve, reject) => {
    const fail = () => reject(new Error(`${program}: no "${mark}" in ${READY_MS} ms:\n${said.join("\n")}`));
    const timer = setTimeout(fail, READY_MS);
    const lines = readline.createInterface({ input: child[stream] });
    lines.on("line", (line) => {
      said.push(line);
      if (said.length > 40) said.shift();
      if (line.includes(mark)) {
        clearTimeout(timer);
        lines.removeAllListeners("line");
        child[stream].resume();
        resolve({ child, ms: performance.now() - t0 });
      }
    });
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`${program} ended (${code ?? signal}) before "${mark}":\n${said.join("\n")}`));
    });
  });
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await gone;
}

const env = { ...process.env, OVL_ANNOUNCE_LIVE: "1" };
const best = async (what, start) => {
  const times = [];
  for (let i = 1; i <= runs; i++) {
    const { child, ms } = await start();
    await stop(child);
    say(`${what} run ${i}: ${ms.toFixed(0)} ms`);
    times.push(ms);
  }
  return Math.min(...times);
};

const ready = await best("launcher", () => startUntil(launcher, [], env, "stderr", LIVE));
const peerReady = await best("bare window", () => startUntil(peer, [snapshotFile], process.env, "stdout", "loaded"));

const { child } = await startUntil(launcher, [], env, "stderr", LIVE);
let still;
try {
  const live = tree(child.pid);
  await new Promise((r) => setTimeout(r, IDLE.settleS * 1000));
  const moving = cpuBetween(live, tree(child.pid), IDLE.settleS);
  say(`the first ${IDLE.settleS} s on the main screen, before it rests: ${moving.percent.toFixed(1)} % of a core`);
  say(`at rest for ${IDLE.seconds} s`);
  still = await idle(child.pid, IDLE.seconds, say);
  say(
    `at rest: ${still.cpu.toFixed(2)} % of a core (${Object.entries(still.byProcess)
      .map(([n, v]) => `${n} ${v}`)
      .join(", ")}); ${still.rssStartMiB.toFixed(1)} -> ${still.rssEndMiB.toFixed(1)} MiB`,
  );
} finally {
  await stop(child);
}
console.log(
  JSON.stringify({
    ready_ms: Number(ready.toFixed(1)),
    peer_ready_ms: Number(peerReady.toFixed(1)),
    idle_cpu: Number(still.cpu.toFixed(2)),
    idle_rss_growth: Number(still.rssGrowth.toFixed(2)),
  }),
);
