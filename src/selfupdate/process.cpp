/*
 * Starts a program that can outlive this process and passes it hand-over details in its arguments.
 * Start leaves a detached thread waiting for the child, and ExitedWithin reads that thread's
 * result through the shared Done slot. RestartArgs writes this process's id and a text about the
 * previous state, ParseArgs reads both back, and WaitForExit waits for the process with a given
 * id.
 */
#include "selfupdate/process.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "platform/process.h"
#include "platform/procwatch.h"
#include "platform/thread.h"

namespace ovl::selfupdate {

namespace fs = std::filesystem;

// The one-slot result of the background wait.
struct Restart::Done {
  std::mutex mu;
  std::condition_variable cv;
  // Empty while the child runs; a null Error inside means that it ended with success.
  std::optional<Error> err;  // set once, when the process has ended
  int code = -1;
};

Result<Restart> Start(const fs::path& exe, std::vector<std::string> args) {
  // An absolute program path: a bare name would be looked up on PATH, and a relative one read
  // from the new working directory.
  std::error_code ec;
  fs::path program = fs::absolute(exe, ec);
  if (ec) program = exe;
  platform::SpawnOptions o{
      .Program = program,
      .Args = std::move(args),
      .Dir = program.parent_path(),
      .Stdin = platform::Stdio::Null(),
      .Stdout = platform::Stdio::Null(),
      .Stderr = platform::Stdio::Null(),
      .NewProcessGroup = true,
  };
  auto proc = platform::Process::Start(o);
  if (!proc) return Fail(proc.error());
  // Read before the handle moves into the thread, which must keep it: a Process destroyed before
  // its wait kills the child.
  const int pid = proc->Pid();
  auto done = std::make_shared<Restart::Done>();
  // Detached: the wait ends with the process, and this process may quit first without harming it.
  std::thread([p = std::move(*proc), done]() mutable {
    platform::NameThisThread("restart-wait");
    auto status = p.Wait();
    // Locked only after Wait returns; holding mu through the wait would keep ExitedWithin from
    // returning after d.
    std::lock_guard lk(done->mu);
    if (!status) {
      done->err = status.error();
    } else {
      done->code = status->Code;
      done->err = status->Err();
    }
    done->cv.notify_all();
  }).detach();
  return Restart(pid, std::move(done));
}

Restart::Exit Restart::ExitedWithin(std::chrono::milliseconds d) const {
  std::unique_lock lk(done_->mu);
  if (!done_->cv.wait_for(lk, d, [&] { return done_->err.has_value(); })) return {};
  if (*done_->err) return {true, *done_->err};
  // Reached only when the child succeeded, so even code 0 yields an error text.
  return {true, Errorf("exited with code %d", done_->code)};
}

std::vector<std::string> RestartArgs(std::string_view previous) {
  return {Sprintf("--wait-pid=%d", platform::CurrentProcessID()), "--updated-from=" + std::string(previous)};
}

HandOver ParseArgs(std::span<const std::string> args) {
  HandOver h;
  for (const std::string& a : args) {
    std::string_view name = a, value;
    if (size_t eq = a.find('='); eq != std::string::npos) {
      name = std::string_view(a).substr(0, eq);
      value = std::string_view(a).substr(eq + 1);
    }
    if (name == "--wait-pid") {
      auto n = ParseInt(value);
      // The range is checked before the cast, which would turn 4294967297 into 1. A bad value
      // gives 0, which WaitForExit takes as nothing to wait for.
      h.WaitPid = n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int>(*n) : 0;
    } else if (name == "--updated-from") {
      h.UpdatedFrom = value;
    } else {
      h.Rest.push_back(a);
    }
  }
  return h;
}

bool WaitForExit(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0 || pid == platform::CurrentProcessID()) return true;
  auto p = platform::OtherProcess::Open(pid);
  // A process that cannot be opened counts as ended.
  if (!p) return true;
  return p->WaitExit(limit);
}

}  // namespace ovl::selfupdate
