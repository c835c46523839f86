/*
 * Starts child processes with posix_spawn, waits for them and kills them. Start sets up the
 * streams, signals, arguments and environment, then hands the process id and the parent's pipe
 * ends to a State that Process owns. Wait collects the exit status once and keeps it for later
 * calls, while Kill and KillGroup may run beside it, with two mutexes deciding who may touch the
 * process id. RunCombined builds on these to run a program under a time limit and gather its
 * output.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/format.h"

extern char** environ;

namespace ovl::platform {

namespace {

// Owns one descriptor until released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

const char* signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    case SIGHUP:
      return "hangup";
    default:
      return nullptr;
  }
}

}  // namespace

std::string ExitStatus::String() const {
  if (Signal != 0) {
    const char* name = signalName(Signal);
    return name ? Sprintf("signal: %s", name) : Sprintf("signal: %d", Signal);
  }
  return Sprintf("exit status %d", Code);
}

Error ExitStatus::Err() const {
  if (Success()) return {};
  return MakeError<ExitError>(*this);
}

// Lives on the heap so that the mutexes stay put when a Process is moved. Wait takes waitMu before
// sigMu; taking them the other way round elsewhere could deadlock.
struct Process::State {
  pid_t pid = -1;
  Fd in, out, err;      // the parent's pipe ends
  std::mutex waitMu;    // one waiter at a time; guards status
  std::mutex sigMu;     // held while reaping, so that Kill never signals a reused process id
  bool reaped = false;  // guarded by sigMu
  bool waited = false;  // guarded by waitMu
  ExitStatus status;
  Error waitErr;
};

Process::Process(std::unique_ptr<State> s) : state_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The current child moves into old, whose destructor kills and reaps it at the end of this
    // block; overwriting state_ alone would skip that.
    Process old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

// A child still unreaped is killed and waited for, so that dropping a Process leaves neither a
// running program nor a zombie. A moved-from Process has no state and does nothing.
Process::~Process() {
  if (!state_) return;
  bool reaped;
  {
    std::lock_guard lk(state_->sigMu);
    reaped = state_->reaped;
  }
  if (!reaped) {
    (void)Kill();
    (void)Wait();
  }
}

Result<Process> Process::Start(const SpawnOptions& opts) {
  auto st = std::make_unique<State>();
  FileActions fa;
  Fd childEnds[3];
  const Stdio* streams[3] = {&opts.Stdin, &opts.Stdout, &opts.Stderr};
  Fd* parentEnds[3] = {&st->in, &st->out, &st->err};
  for (int i = 0; i < 3; ++i) {
    const Stdio& s = *streams[i];
    switch (s.How) {
      case Stdio::Kind::kInherit:
        break;
      case Stdio::Kind::kNull:
        posix_spawn_file_actions_addopen(&fa.fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return Fail(MakePathError("pipe", opts.Program, errno));
        Fd r(p[0]), w(p[1]);
        *parentEnds[i] = i == 0 ? std::move(w) : std::move(r);
        childEnds[i] = i == 0 ? std::move(r) : std::move(w);
        // The copy made by dup2 lacks close-on-exec, so it survives into the program while the
        // originals do not. The parent's copies of the child ends close when Start returns; if
        // they stayed open, reading the child's output would never reach the end.
        posix_spawn_file_actions_adddup2(&fa.fa, childEnds[i].fd, i);
        break;
      }
      case Stdio::Kind::kFile:
        if (!s.Target || !s.Target->IsOpen())
          return Fail(Errorf("start %s: no open file for stream %d", opts.Program, i));
        posix_spawn_file_actions_adddup2(&fa.fa, static_cast<int>(s.Target->Native()), i);
        break;
    }
  }
  // Descriptors opened without close-on-exec elsewhere in the process never reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  if (!opts.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, opts.Dir.c_str());

  SpawnAttr attr;
  // The child starts with no signals blocked and default handling, whatever this process has
  // blocked or ignored.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  if (opts.NewProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child leader of a new group whose id is its own process id, which
    // KillGroup relies on.
    posix_spawnattr_setpgroup(&attr.attr, 0);
  }
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<std::string> argStore;
  argStore.reserve(opts.Args.size() + 1);
  argStore.push_back(opts.Program.string());
  for (const auto& a : opts.Args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  std::vector<std::string> envStore;
  char** env = environ;
  // Entries in opts.Env replace inherited ones of the same name, and one without '=' just removes
  // it: {"A=1", "B"} sets A and drops B. With no entries the environment passes through unchanged.
  if (!opts.Env.empty()) {
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    auto overridden = [&](std::string_view entry) {
      for (const auto& e : opts.Env)
        if (nameOf(e) == nameOf(entry)) return true;
      return false;
    };
    for (const auto& e : opts.Env)
      if (e.find('=') != std::string::npos) envStore.push_back(e);
    for (char** e = environ; e && *e; ++e)
      if (!overridden(*e)) envStore.emplace_back(*e);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, opts.Program.c_str(), &fa.fa, &attr.attr, argv.data(), env);
  if (rc != 0) {
    // One code covers the program and the setup steps in the child, so the folder is checked
    // first; otherwise a missing folder would be blamed on the program.
    struct stat sb;
    if (!opts.Dir.empty() && ::stat(opts.Dir.c_str(), &sb) != 0) return Fail(MakePathError("chdir", opts.Dir, errno));
    if (!opts.Dir.empty() && !S_ISDIR(sb.st_mode)) return Fail(MakePathError("chdir", opts.Dir, ENOTDIR));
    return Fail(MakePathError("start", opts.Program, rc));
  }
  st->pid = pid;
  return Process(std::move(st));
}

int Process::Pid() const { return state_ ? state_->pid : -1; }

Result<ExitStatus> Process::Wait() {
  if (!state_) return Fail(Error::New("wait: no process"));
  std::lock_guard wl(state_->waitMu);
  if (!state_->waited) {
    // Wait without reaping first: the process id stays taken until Kill can no longer reach it.
    siginfo_t info{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
    while (r != 0 && errno == EINTR);
    int status = 0;
    pid_t got;
    {
      // The long wait above ran without sigMu, so Kill could still get in. Here the child has
      // already exited, so waitpid returns quickly, and the id is released and marked reaped under
      // one lock.
      std::lock_guard sl(state_->sigMu);
      do got = ::waitpid(state_->pid, &status, 0);
      while (got < 0 && errno == EINTR);
      state_->reaped = true;
    }
    state_->waited = true;
    if (got < 0) {
      state_->waitErr = MakePathError("wait", std::to_string(state_->pid), errno);
    } else if (WIFEXITED(status)) {
      state_->status = {WEXITSTATUS(status), 0};
    } else if (WIFSIGNALED(status)) {
      state_->status = {-1, WTERMSIG(status)};
    }
  }
  if (state_->waitErr) return Fail(state_->waitErr);
  return state_->status;
}

Result<void> Process::Kill() {
  if (!state_) return {};
  std::lock_guard sl(state_->sigMu);
  if (state_->reaped) return {};
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH)
    return Fail(MakePathError("kill", std::to_string(state_->pid), errno));
  return {};
}

// A negative id addresses the group, which exists under this id only if NewProcessGroup was set.
// Once Wait has reaped the leader nothing is sent, even if other members still run.
Result<void> Process::KillGroup() {
  if (!state_) return {};
  std::lock_guard sl(state_->sigMu);
  if (state_->reaped) return {};
  if (::kill(-state_->pid, SIGKILL) != 0 && errno != ESRCH)
    return Fail(MakePathError("kill", std::to_string(-state_->pid), errno));
  return {};
}

File Process::TakeStdin() {
  // The File takes over the descriptor, so a second call, or one for a stream that is not a pipe,
  // gets an empty File.
  if (!state_ || state_->in.fd < 0) return {};
  return File::FromNative(state_->in.release(), "|0");
}

File Process::TakeStdout() {
  if (!state_ || state_->out.fd < 0) return {};
  return File::FromNative(state_->out.release(), "|1");
}

File Process::TakeStderr() {
  if (!state_ || state_->err.fd < 0) return {};
  return File::FromNative(state_->err.release(), "|2");
}

Result<PipeEnds> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(MakePathError("pipe", "|1", errno));
  return PipeEnds{File::FromNative(p[0], "|1"), File::FromNative(p[1], "|1")};
}

// Both output streams share one pipe, so Output keeps them in the order written. w must be closed
// here once the child has its copy, or the read loop would never see the end.
Result<RunOutput> RunCombined(const Context& parent, const RunOptions& opts) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(MakePathError("pipe", opts.Program, errno));
  File r = File::FromNative(p[0], "|1");
  File w = File::FromNative(p[1], "|1");
  auto [ctx, cancel] = WithTimeout(parent, opts.Limit);
  SpawnOptions so{.Program = opts.Program,
                  .Args = opts.Args,
                  .Dir = opts.Dir,
                  .Stdin = Stdio::Null(),
                  .Stdout = Stdio::ToFile(w),
                  .Stderr = Stdio::ToFile(w),
                  .NewProcessGroup = true};
  auto proc = Process::Start(so);
  (void)w.Close();
  if (!proc) {
    cancel();
    return Fail(proc.error());
  }
  RunOutput out;
  {
    // The whole group goes, so that a grandchild holding the pipe cannot keep the read below open.
    CancelRegistration reg = ctx.OnCancel([&proc] { (void)proc->KillGroup(); });
    char buf[16 * 1024];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      out.Output.append(buf, *n);
    }
    auto st = proc->Wait();
    reg.Release();
    // On a time-out or cancellation the context's error is returned and the output dropped, so the
    // status of the killed child is not mistaken for its own.
    if (ctx.Done()) {
      Error e = ctx.Err();
      cancel();
      return Fail(e);
    }
    cancel();
    if (!st) return Fail(st.error());
    out.Status = *st;
  }
  return out;
}

}  // namespace ovl::platform
