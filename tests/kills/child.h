// The kill harness's children: this test program started again with a filter naming one disabled
// test, which does the work and reports its progress points as "@..." lines on standard output,
// so that the parent can kill it with SIGKILL at a point of its choosing.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ovl::kills {

// Reports one progress point to the parent, unbuffered: a kill loses none that was reported.
inline void Report(std::string_view what) {
  std::string line = "@" + std::string(what) + "\n";
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// A running child and the progress points it has reported, each with the time it arrived.
class Child {
 public:
  struct Point {
    std::string what;
    Clock::time_point at;
  };

  // Runs the disabled test `test` ("Suite.DISABLED_Name") with env on top of this environment;
  // its standard error goes to log.
  Child(const std::string& test, std::vector<std::string> env, const std::filesystem::path& log) {
    auto logFile =
        platform::File::Open(log, platform::File::kWrite | platform::File::kCreate | platform::File::kTruncate);
    if (!logFile) {
      ADD_FAILURE() << logFile.error().Message();
      return;
    }
    auto p = platform::Process::Start({.Program = std::filesystem::read_symlink("/proc/self/exe"),
                                       .Args = {"--gtest_filter=" + test, "--gtest_also_run_disabled_tests"},
                                       .Stdout = platform::Stdio::Pipe(),
                                       .Stderr = platform::Stdio::ToFile(*logFile),
                                       .Env = std::move(env)});
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    proc_.emplace(std::move(*p));
    reader_ = std::thread([this, out = proc_->TakeStdout()]() mutable { read(out); });
  }
  ~Child() {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int Pid() const { return proc_ ? proc_->Pid() : -1; }

  // The point named what, waited for with a bound; nullopt when the child ended or the bound
  // passed first.
  std::optional<Point> WaitFor(std::string_view what, Clock::duration bound = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    std::optional<Point> found;
    cv_.wait_for(lk, bound, [&] {
      for (const Point& p : points_)
        if (p.what == what) {
          found = p;
          return true;
        }
      return ended_;
    });
    return found;
  }

  // Kills the child and waits for it; how it ended (by the kill, or by itself before it).
  platform::ExitStatus Kill() {
    if (!proc_) return {};
    (void)proc_->Kill();
    return Wait();
  }
  // Waits for the child's own end; its status.
  platform::ExitStatus Wait() {
    if (!proc_) return {};
    auto st = proc_->Wait();
    if (reader_.joinable()) reader_.join();
    return st ? *st : platform::ExitStatus{};
  }

  // Every point reported so far.
  std::vector<Point> Points() {
    std::lock_guard lk(mu_);
    return points_;
  }
  // The rest of its standard output (the test's own messages), for a failure's report.
  std::string Output() {
    std::lock_guard lk(mu_);
    return output_;
  }

 private:
  void read(platform::File& out) {
    std::string pending;
    char buf[4096];
    for (;;) {
      auto n = out.Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      const auto at = Clock::now();
      pending.append(buf, *n);
      std::lock_guard lk(mu_);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        if (pending.starts_with('@'))
          points_.push_back(Point{pending.substr(1, nl - 1), at});
        else
          output_.append(pending, 0, nl + 1);
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  std::optional<platform::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Point> points_;
  std::string output_;
  bool ended_ = false;
};

}  // namespace ovl::kills
