#include "launch/process.h"

#include <functional>
#include <utility>
#include <vector>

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

// A pipe whose reads end, as at the end of the stream, once the game is released.
class ReleasableInput final : public lines::Input {
 public:
  ReleasableInput(platform::File& pipe, platform::Poller& wake, const std::atomic<bool>& released)
      : pipe_(pipe), wake_(wake), released_(released) {
    wake_.Watch(pipe_.Native(), true, false);
  }
  Result<size_t> Read(char* buf, size_t n) override {
    std::vector<platform::Poller::Event> ready;
    while (ready.empty()) {
      if (released_) return size_t{0};
      wake_.Wait(-1, ready);
    }
    return pipe_.Read(buf, n);
  }

 private:
  platform::File& pipe_;
  platform::Poller& wake_;
  const std::atomic<bool>& released_;
};

// Copies what remains of a stream into the log, or drops it when there is no log.
void relay(platform::File& pipe, const platform::File& log) {
  auto cat = platform::Process::Start({.Program = "cat",
                                       .Stdin = platform::Stdio::ToFile(pipe),
                                       .Stdout = log.IsOpen() ? platform::Stdio::ToFile(log) : platform::Stdio::Null(),
                                       .NewProcessGroup = true});
  // Without it the game's next write into the closed pipe fails; the game itself decides what that means.
  if (!cat) return;
  std::thread([p = std::move(*cat)]() mutable { (void)p.Wait(); }).detach();
}

}  // namespace

GameProcess::GameProcess(Key, platform::Process proc, platform::File log, StartOptions opts, platform::Poller outWake,
                         platform::Poller errWake)
    : proc_(std::move(proc)),
      pid_(proc_.Pid()),
      started_(Clock::now()),
      opts_(std::move(opts)),
      log_(std::move(log)),
      outWake_(std::move(outWake)),
      errWake_(std::move(errWake)) {}

GameProcess::~GameProcess() {
  if (waiter_.joinable()) {
    if (!released_) (void)Kill();
    waiter_.join();
  }
}

Result<void> GameProcess::Kill() {
  std::lock_guard lk(mu_);
  return proc_.Kill();
}

void GameProcess::Release() {
  released_ = true;
  outWake_.Wake();
  errWake_.Wake();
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
  auto read = [this](platform::File& f, platform::Poller& wake) {
    ReleasableInput in(f, wake, released_);
    (void)lines::Read(in, kGameLineLimit, [this](std::string l) { handle(std::move(l)); });
  };
  std::thread errReader(read, std::ref(err), std::ref(errWake_));
  read(out, outWake_);
  errReader.join();
  if (released_) return handOver(std::move(out), std::move(err));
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

void GameProcess::handOver(platform::File out, platform::File err) {
  {
    std::lock_guard lk(lineMu_);
    relay(out, log_);
    relay(err, log_);
    // The copying processes hold the log open as long as the game writes.
    (void)log_.Close();
  }
  std::lock_guard lk(mu_);
  // Only reaped, so that the game leaves no zombie behind a launcher that lives on.
  std::thread([p = std::move(proc_)]() mutable { (void)p.Wait(); }).detach();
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
  auto outWake = platform::Poller::New();
  if (!outWake) return Fail(outWake.error());
  auto errWake = platform::Poller::New();
  if (!errWake) return Fail(errWake.error());
  auto so = spawnOptions(cmd);
  so.Stdout = platform::Stdio::Pipe();
  so.Stderr = platform::Stdio::Pipe();
  so.NewProcessGroup = true;
  auto proc = platform::Process::Start(so);
  if (!proc) return Fail(proc.error());  // the log file closes with its handle
  platform::File out = proc->TakeStdout(), err = proc->TakeStderr();
  auto g = std::make_unique<GameProcess>(GameProcess::Key(), std::move(*proc), std::move(log), std::move(opts),
                                         std::move(*outWake), std::move(*errWake));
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
