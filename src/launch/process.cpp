#include "launch/process.h"

#include <utility>

#include "lines/lines.h"

namespace ovl::launch {

namespace {

platform::SpawnOptions spawnOptions(const Command& cmd) {
  return {.Program = cmd.Java, .Args = cmd.Args, .Dir = cmd.Dir};
}

Result<platform::File> createLog(const std::filesystem::path& path) {
  if (auto r = platform::MkdirAll(path.parent_path(), 0755); !r) return Fail(r.error());
  return platform::File::Open(path, platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate, 0666);
}

}  // namespace

GameProcess::GameProcess(Key, platform::Process proc, platform::File log, StartOptions opts)
    : proc_(std::move(proc)), started_(Clock::now()), opts_(std::move(opts)), log_(std::move(log)) {}

GameProcess::~GameProcess() {
  if (waiter_.joinable()) {
    (void)proc_.Kill();
    waiter_.join();
  }
}

void GameProcess::handle(std::string line) {
  std::lock_guard lk(lineMu_);
  if (log_.IsOpen()) {
    line.push_back('\n');
    // A log that fails to take a line is given up; the game and the console go on.
    if (!log_.WriteAll(line)) (void)log_.Close();
    line.pop_back();
  }
  if (opts_.OnLine) opts_.OnLine(line);
}

void GameProcess::run(platform::File out, platform::File err) {
  auto read = [this](platform::File f) {
    lines::FileInput in(f);
    (void)lines::Read(in, kGameLineLimit, [this](std::string l) { handle(std::move(l)); });
  };
  std::thread errReader(read, std::move(err));
  read(std::move(out));
  errReader.join();
  auto st = proc_.Wait();
  {
    std::lock_guard lk(lineMu_);
    (void)log_.Close();
  }
  std::lock_guard lk(mu_);
  if (st) {
    exitCode_ = st->Code;
    err_ = st->Err();
  } else {
    err_ = st.error();
  }
  done_ = true;
  doneCv_.notify_all();
}

void GameProcess::Wait() {
  std::unique_lock lk(mu_);
  doneCv_.wait(lk, [this] { return done_; });
}

bool GameProcess::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

int GameProcess::ExitCode() const {
  std::lock_guard lk(mu_);
  return exitCode_;
}

Error GameProcess::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Result<std::unique_ptr<GameProcess>> Start(const Command& cmd, StartOptions opts) {
  platform::File log;
  if (!opts.LogFile.empty()) {
    if (auto f = createLog(opts.LogFile)) log = std::move(*f);
  }
  auto so = spawnOptions(cmd);
  so.Stdout = platform::Stdio::Pipe();
  so.Stderr = platform::Stdio::Pipe();
  auto proc = platform::Process::Start(so);
  if (!proc) return Fail(proc.error());  // the log file closes with its handle
  platform::File out = proc->TakeStdout(), err = proc->TakeStderr();
  auto g = std::make_unique<GameProcess>(GameProcess::Key(), std::move(*proc), std::move(log), std::move(opts));
  g->waiter_ = std::thread(&GameProcess::run, g.get(), std::move(out), std::move(err));
  return g;
}

Result<void> StartDetached(const Command& cmd, const std::filesystem::path& logFile) {
  auto log = createLog(logFile);
  if (!log) return Fail(log.error());
  auto so = spawnOptions(cmd);
  so.Stdout = platform::Stdio::ToFile(*log);
  so.Stderr = platform::Stdio::ToFile(*log);
  so.NewProcessGroup = true;
  auto proc = platform::Process::Start(so);
  if (!proc) return Fail(proc.error());
  // Only waits, so that the child is reaped; the game keeps its own copy of the log open.
  std::thread([p = std::move(*proc), f = std::move(*log)]() mutable {
    (void)p.Wait();
    (void)f.Close();
  }).detach();
  return {};
}

}  // namespace ovl::launch
