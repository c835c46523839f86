// Play with everything installed, driven through the application object as the page drives it, on
// the preparation group's test world: from pressing Play to the fake game's first line, plus from
// the game's end to the launcher being idle again. The peer is what such a run cannot do without:
// the warm preparation's reference (a stat walk of every file the run checks plus one SHA-1 pass
// over the libraries), one `java -version` of the same Java, and the game started directly with the
// command line the launcher builds, up to its first line.
//
// Console lines reach the page in batches up to kConsoleBatch late (the exit line after the idle
// state), so the run is timed from the stamps the lines carry (taken when the launcher got them),
// and the game's end from the process itself (a pidfd of the launcher's child) or the exit line's
// stamp, whichever is earlier; the state events are sent at once.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/endpoints.h"
#include "bench/prepare_items.h"
#include "config/config.h"
#include "launcher/auth.h"
#include "launcher/downloader.h"
#include "launcher/launcher.h"
#include "platform/process.h"
#include "shell/shell.h"
#include "world/login_side.h"
#include "world/pack_side.h"
#include "world/world.h"

namespace fs = std::filesystem;
using namespace ovl;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr const char* kUser = "bench@play.test";
constexpr const char* kPassword = "bench-password";
constexpr const char* kProfileID = "b3ec0000000000000000000000000001";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "play_bench: %s\n", what.c_str());
  std::exit(1);
}


// One event the application sent, with when it reached the shell.
struct Seen {
  std::string Name;
  json::Ordered Payload;
  Clock::time_point At;
};

// Keeps the state, progress and console events and wakes whoever waits for a state.
class BenchShell final : public shell::Shell {
 public:
  void Emit(std::string_view name, const json::Ordered& payload) override {
    const auto at = Clock::now();
    if (name != "state" && name != "console" && name != "progress") return;
    std::lock_guard lk(mu_);
    seen_.push_back({std::string(name), payload, at});
    cv_.notify_all();
  }
  Result<std::string> Question(const shell::QuestionDialog&) override { return std::string("No"); }
  Result<std::string> ChooseDirectory(const shell::DirectoryDialog&) override { return std::string(); }
  Result<std::string> ChooseFile(const shell::FileDialog&) override { return std::string(); }
  void OpenBrowser(const std::string&) override {}
  std::string BuildType() override { return "production"; }
  void Quit() override {}

  size_t Size() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  std::vector<Seen> Since(size_t from) {
    std::lock_guard lk(mu_);
    return {seen_.begin() + static_cast<long>(std::min(from, seen_.size())), seen_.end()};
  }
  // The first state event after from whose phase is one of phases; none when the limit passed.
  std::optional<Seen> WaitState(size_t from, const std::vector<std::string>& phases, Clock::duration limit) {
    std::unique_lock lk(mu_);
    std::optional<Seen> found;
    cv_.wait_for(lk, limit, [&] {
      for (size_t i = from; i < seen_.size(); ++i)
        if (seen_[i].Name == "state" &&
            std::ranges::find(phases, seen_[i].Payload["phase"].get<std::string>()) != phases.end()) {
          found = seen_[i];
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// A console line with the time its batch reached the shell.
struct Line {
  std::string Source, Text;
  int64_t StampMs = 0;
  Clock::time_point Arrived;
};

std::vector<Line> linesOf(const std::vector<Seen>& events) {
  std::vector<Line> out;
  for (const auto& e : events) {
    if (e.Name != "console") continue;
    for (const auto& l : e.Payload)
      out.push_back({l["source"].get<std::string>(), l["text"].get<std::string>(), l["time"].get<int64_t>(), e.At});
  }
  return out;
}

const Line* findLine(const std::vector<Line>& lines, std::string_view source, std::string_view prefix) {
  for (const auto& l : lines)
    if (l.Source == source && l.Text.starts_with(prefix)) return &l;
  return nullptr;
}

// The children this process has now, from every thread's list.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(t.path() / "children");
    for (pid_t p; in >> p;) out.push_back(p);
  }
  return out;
}

// A pidfd of the game the launcher started; -1 when it cannot be told apart.
int gamePidfd() {
  auto kids = children();
  if (kids.size() != 1) return -1;
  return static_cast<int>(::syscall(SYS_pidfd_open, kids[0], 0));
}

// What one Play run was made of, in seconds after Play was called.
struct PlayRun {
  double FirstGameLine = 0;  // stamp of the game's first line
  double FirstGameArrived = 0;
  double ExitedLine = 0;  // stamp of "Minecraft exited with code 0"
  double ExitedArrived = 0;
  double GameEnded = -1;  // the game process's end, from its pidfd; -1 when not seen
  double Idle = 0;
  std::string Stages;  // the prepare stages as seen in the throttled progress events
  double PackReady = -1, Launching = -1, Started = -1, Running = -1;

  // Both are seen after the process ended: the pidfd by a thread that may wake late, the line stamped in ms.
  double GameEnd() const { return GameEnded >= 0 ? std::min(GameEnded, ExitedLine) : ExitedLine; }
  double Value() const { return FirstGameLine + (Idle - GameEnd()); }
};

void printRun(int i, const PlayRun& r) {
  std::fprintf(stderr,
               "play_bench: play run %d: %.3f s = to first game line %.3f s + game end to idle %.3f s "
               "(game end from %s)\n",
               i, r.Value(), r.FirstGameLine, r.Idle - r.GameEnd(),
               r.GameEnded >= 0 && r.GameEnded < r.ExitedLine ? "pidfd" : "the exit line's stamp");
  std::fprintf(stderr,
               "play_bench:   timeline (s after Play): prepared (\"Pack ready\") %.3f, \"Launching\" stamp %.3f, "
               "\"Minecraft started\" %.3f, state running %.3f, first game line stamp %.3f (batch arrived %.3f), "
               "game ended %.3f, exit line stamp %.3f (batch arrived %.3f), state idle %.3f\n",
               r.PackReady, r.Launching, r.Started, r.Running, r.FirstGameLine, r.FirstGameArrived, r.GameEnded,
               r.ExitedLine, r.ExitedArrived, r.Idle);
  std::fprintf(stderr, "play_bench:   by stage from progress events (s, throttled to one per 50 ms):%s\n",
               r.Stages.c_str());
  std::fprintf(stderr,
               "play_bench:   as timed from the batches' arrival: %.3f s = %.3f to the first game line + %.3f "
               "from the exit line to idle\n",
               r.FirstGameArrived + (r.Idle - r.ExitedArrived), r.FirstGameArrived, r.Idle - r.ExitedArrived);
}

PlayRun play(app::App& a, BenchShell& sh) {
  const size_t from = sh.Size();
  const auto wall0 = Wall::now();
  const auto t0 = Clock::now();
  if (auto r = a.Play(); !r) die("Play: " + r.error().Message());
  auto since = [&](Clock::time_point t) { return seconds(t - t0); };
  auto stamp = [&](int64_t ms) {
    return std::chrono::duration<double>(std::chrono::milliseconds(ms) - wall0.time_since_epoch()).count();
  };

  PlayRun r;
  auto running = sh.WaitState(from, {"running", "idle", "error"}, 120s);
  if (!running) die("no running state within 120 s");
  if (running->Payload["phase"] != "running") die("the run ended in " + running->Payload.dump());
  // The game is the launcher's only child now; its end is seen here at once.
  if (int fd = gamePidfd(); fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) == 1) r.GameEnded = since(Clock::now());
    ::close(fd);
  }
  auto end = sh.WaitState(from, {"idle", "error"}, 60s);
  if (!end) die("no idle state within 60 s of the game's start");
  if (end->Payload["phase"] != "idle") die("the run ended in " + end->Payload.dump());
  a.join();
  // The exit line's batch goes out up to kConsoleBatch after the idle state.
  std::this_thread::sleep_for(app::kConsoleBatch + 50ms);

  const auto events = sh.Since(from);
  const auto lines = linesOf(events);
  const Line* first = nullptr;
  for (const auto& l : lines)
    if (l.Source == "game") {
      first = &l;
      break;
    }
  const Line* exited = findLine(lines, "launcher", "Minecraft exited with code 0");
  const Line* launching = findLine(lines, "launcher", "Launching: ");
  if (!first || !exited) die("no game line or no exit line on the console");
  r.FirstGameLine = stamp(first->StampMs);
  r.FirstGameArrived = since(first->Arrived);
  r.ExitedLine = stamp(exited->StampMs);
  r.ExitedArrived = since(exited->Arrived);
  r.Idle = since(end->At);
  r.Running = since(running->At);
  if (launching) r.Launching = stamp(launching->StampMs);

  std::vector<std::pair<std::string, double>> firsts;
  for (const auto& e : events) {
    if (e.Name != "progress") continue;
    const auto stage = e.Payload["stage"].get<std::string>();
    const double fraction = e.Payload["fraction"].get<double>();
    if (std::ranges::find(firsts, stage, &std::pair<std::string, double>::first) == firsts.end())
      firsts.emplace_back(stage, since(e.At));
    if (stage == "pack" && fraction >= 1) r.PackReady = since(e.At);
    if (stage == "launch" && fraction >= 1) r.Started = since(e.At);
  }
  for (size_t i = 0; i < firsts.size(); ++i) {
    const double until = i + 1 < firsts.size() ? firsts[i + 1].second : r.FirstGameLine;
    char buf[96];
    std::snprintf(buf, sizeof buf, " %s %.3f", firsts[i].first.c_str(), until - firsts[i].second);
    r.Stages += buf;
  }
  if (!firsts.empty()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " (Play to first: %.3f)", firsts[0].second);
    r.Stages += buf;
  }
  return r;
}

// Spawn to exit of one `java -version`.
double javaVersion(const std::string& java) {
  auto t = Clock::now();
  auto p = platform::Process::Start({.Program = java, .Args = {"-version"}});
  if (!p) die("java -version: " + p.error().Message());
  auto st = p->Wait();
  const double s = seconds(Clock::now() - t);
  if (!st || !st->Success()) die("java -version failed");
  return s;
}

// Spawn to the first line of the game started directly; its output is then read to the end and it must exit 0.
double directGame(const launch::Command& cmd) {
  auto pipe = platform::MakePipe();
  if (!pipe) die("pipe: " + pipe.error().Message());
  platform::SpawnOptions so{.Program = cmd.Java,
                            .Args = cmd.Args,
                            .Dir = cmd.Dir,
                            .Stdout = platform::Stdio::ToFile(pipe->Write),
                            .Stderr = platform::Stdio::ToFile(pipe->Write)};
  auto t = Clock::now();
  auto p = platform::Process::Start(so);
  if (!p) die("direct game: " + p.error().Message());
  (void)pipe->Write.Close();
  double first = -1;
  char buf[65536];
  for (;;) {
    auto n = pipe->Read.Read(buf, sizeof buf);
    if (!n) die("direct game: " + n.error().Message());
    if (*n == 0) break;
    if (first < 0 && std::find(buf, buf + *n, '\n') != buf + *n) first = seconds(Clock::now() - t);
  }
  auto st = p->Wait();
  if (!st || !st->Success()) die("the direct game did not exit with 0");
  if (first < 0) die("the direct game printed no line");
  return first;
}

// What the fake game recorded of its command line: arguments, class path and properties.
std::string received(const fs::path& game) {
  std::ifstream in(game / "fakegame-received.json");
  auto doc = json::Json::parse(in, nullptr, false);
  if (doc.is_discarded()) die("cannot read fakegame-received.json");
  for (const char* k : {"args", "classPath", "properties"})
    if (!doc.contains(k)) die(std::string("fakegame-received.json has no ") + k);
  return doc["args"].dump() + doc["classPath"].dump() + doc["properties"].dump();
}

}  // namespace

// play_bench WORLD_DIR WORK_DIR [RUNS]
int main(int argc, char** argv) {
  if (argc < 3) die("usage: play_bench WORLD_DIR WORK_DIR [RUNS]");
  const fs::path work = argv[2];
  const int runs = std::max(3, argc > 3 ? std::atoi(argv[3]) : 3);

  testbed::WorldOptions o = bench::prepareWorld(argv[1]);
  std::fprintf(stderr, "play_bench: preparing the world in %s\n", o.Scratch.c_str());
  testbed::World world(o);
  ::setenv("OVL_ENDPOINTS", world.EndpointsFile().c_str(), 1);
  if (GetEndpoints().packManifest != world.Pack().ManifestURL()) die("endpoints not taken from the world");
  world.Login().AddAccount(kUser, kPassword, {{kProfileID, "Bencher", false}});

  const fs::path game = work / "game";
  config::Settings s;
  s.GameDir = game.string();
  s.ManifestURL = world.Pack().ManifestURL();
  s.JavaPath = (testbed::TestRuntime() / "bin" / "java").string();
  s.CloseOnLaunch = false;

  // Everything installed once, untimed.
  auto dl = launcher::NewDownloader();
  std::optional<launcher::Prepared> prepared;
  auto prepare = [&] {
    launcher::Launcher run(s, dl, {});
    auto p = run.Prepare(Context());
    if (!p) die("Prepare: " + p.error().Message());
    prepared = std::move(*p);
  };
  std::fprintf(stderr, "play_bench: first preparation of %s\n", game.c_str());
  auto t = Clock::now();
  prepare();
  std::fprintf(stderr, "play_bench: installed in %.1f s\n", seconds(Clock::now() - t));

  const config::Store store{work / "cfg"};
  auto sh = std::make_shared<BenchShell>();
  app::App a(store, s, "");
  a.startup(Context(), sh);
  if (auto r = a.Login(kUser, kPassword); !r) die("Login: " + r.error().Message());

  bench::WarmReference ref(world, game);
  double best = 1e300, java = 1e300, direct = 1e300, check = 1e300, warmPrepare = 1e300;
  for (int i = 1; i <= runs; ++i) {
    const PlayRun r = play(a, *sh);
    best = std::min(best, r.Value());
    printRun(i, r);
    const std::string byApp = received(game);

    if (auto w = ref.Walk(); !w) die(w.error().Message());
    const double jv = javaVersion(s.JavaPath);
    java = std::min(java, jv);
    // The same command line as the launcher's: its builder, the prepared record and the saved account.
    auto current = store.LoadAccounts().Value.Current();
    if (!current) die("no current account");
    launcher::Account who{current->ProfileName, current->ProfileID, current->AccessToken,
                          current->ClientToken, s.AutoConnect,      false};
    launcher::Launcher run(s, dl, {});
    auto cmd = run.Command(*prepared, who);
    if (!cmd) die("Command: " + cmd.error().Message());
    const double dg = directGame(*cmd);
    direct = std::min(direct, dg);
    if (received(game) != byApp)
      std::fprintf(stderr, "play_bench: the direct game got another command line than the launcher's\n");

    // Where a Play's time goes besides: a warm Prepare alone, then the login check alone, in the
    // app's order (the manifest's request refreshes the connection the check then uses).
    auto p0 = Clock::now();
    prepare();
    const double wp = seconds(Clock::now() - p0);
    warmPrepare = std::min(warmPrepare, wp);
    auto c0 = Clock::now();
    auto restored =
        launcher::Auth{store, launcher::HomeAuthURL(&prepared->Manifest)}.Restore(Context(), prepared->AuthURL);
    const double ck = seconds(Clock::now() - c0);
    if (restored.Err || !restored.Valid)
      std::fprintf(stderr, "play_bench: the login check alone failed: %s\n",
                   restored.Err ? restored.Err.Message().c_str() : "the session is no longer valid");
    else
      check = std::min(check, ck);
    std::fprintf(stderr,
                 "play_bench: peers run %d: java -version %.3f s, direct game to first line %.3f s; "
                 "alone: login check %.3f s, warm Prepare %.3f s\n",
                 i, jv, dg, ck, wp);
  }
  std::fprintf(stderr,
               "play_bench: peer: stat walk of %zu files %.3f s + SHA-1 of %zu libraries %.3f s, java -version "
               "%.3f s, direct game to first line %.3f s; alone: login check %.3f s, warm Prepare %.3f s\n",
               ref.Files(), ref.Stat(), ref.Libraries(), ref.SHA1(), java, direct, check, warmPrepare);
  bench::Figure("play-warm", best, "prepare-warm-ref+java-version+direct-game", ref.Seconds() + java + direct);
  fs::remove_all(game);
  return 0;
}
