// What a group of processes costs, read from /proc: a process and all its descendants, their CPU time
// and their resident memory. For the page group of bench/run.
import { execFileSync } from "node:child_process";
import fs from "node:fs";

const TICKS = Number(execFileSync("getconf", ["CLK_TCK"]).toString().trim()) || 100;

function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    // The command name may hold spaces and parentheses: the fields start after the last ")".
    const f = text.slice(text.lastIndexOf(")") + 2).split(" ");
    const name = text.slice(text.indexOf("(") + 1, text.lastIndexOf(")"));
    return { pid: Number(pid), name, ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / TICKS };
  } catch {
    return null;
  }
}

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

/** The process and its descendants now: pid, name, CPU seconds so far, resident KiB. */
export function tree(root) {
  const all = fs
    .readdirSync("/proc")
    .filter((d) => /^\d+$/.test(d))
    .map(stat)
    .filter(Boolean);
  const keep = new Set([root]);
  // Parents come before their children only by chance: repeat until nothing is added.
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all)
      if (!keep.has(p.pid) && keep.has(p.ppid)) {
        keep.add(p.pid);
        grew = true;
      }
  }
  return all.filter((p) => keep.has(p.pid)).map((p) => ({ ...p, rss: rssKiB(p.pid) }));
}

/** The processes a process started itself. */
export const children = (pid) =>
  fs
    .readdirSync("/proc")
    .filter((d) => /^\d+$/.test(d))
    .map(stat)
    .filter((p) => p && p.ppid === pid)
    .map((p) => p.pid);

/** Resident memory of the tree, KiB. */
export const rss = (procs) => procs.reduce((s, p) => s + p.rss, 0);

/** CPU use between two looks at the tree, as % of one core over `seconds`; processes started meanwhile
 * count from nothing, those gone meanwhile are lost. Also per process name. */
export function cpuBetween(before, after, seconds) {
  const start = new Map(before.map((p) => [p.pid, p.cpu]));
  const by = {};
  let total = 0;
  for (const p of after) {
    const used = p.cpu - (start.get(p.pid) ?? 0);
    total += used;
    by[p.name] = (by[p.name] ?? 0) + (100 * used) / seconds;
  }
  return { percent: (100 * total) / seconds, by };
}

/** Watches a quiet spell: CPU % of one core over it and resident memory growth in % from its start to
 * its end. */
export async function idle(root, seconds, say) {
  const before = tree(root);
  const t0 = performance.now();
  const marks = Math.max(1, Math.floor(seconds / 60));
  for (let i = 1; i <= marks; i++) {
    await new Promise((r) => setTimeout(r, (seconds * 1000) / marks));
    say?.(`idle ${Math.round((performance.now() - t0) / 1000)} s: ${(rss(tree(root)) / 1024).toFixed(1)} MiB`);
  }
  const after = tree(root);
  const spent = (performance.now() - t0) / 1000;
  const cpu = cpuBetween(before, after, spent);
  const mib = (procs) => procs.reduce((by, p) => ({ ...by, [p.name]: (by[p.name] ?? 0) + p.rss / 1024 }), {});
  const [startBy, endBy] = [mib(before), mib(after)];
  return {
    cpu: cpu.percent,
    byProcess: Object.fromEntries(
      Object.entries(cpu.by).map(([n, v]) => {
        const memory = `${(startBy[n] ?? 0).toFixed(0)} -> ${(endBy[n] ?? 0).toFixed(0)} MiB`;
        return [n, `${v.toFixed(2)} %, ${memory}`];
      }),
    ),
    rssStartMiB: rss(before) / 1024,
    rssEndMiB: rss(after) / 1024,
    rssGrowth: (100 * (rss(after) - rss(before))) / rss(before),
  };
}

/** The settings of the idle measurement: how long the scene has to come to rest first, and the spell. */
export const IDLE = {
  // The page rests 20 s after the last input; a little more for its last frames.
  settleS: 25,
  seconds: Number(process.env.OVL_BENCH_IDLE_S || 600),
};
