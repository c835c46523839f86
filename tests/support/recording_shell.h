// A shell that records what the application sends to the page and checks that the application
// holds none of its locks meanwhile.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "shell/shell.h"

namespace ovl::app {

struct AppPeer {
  static bool holdsLock(App& a) { return a.mu.HeldByThisThread() || a.accMu.HeldByThisThread(); }
  static bool holdsStateLock(App& a) { return a.mu.HeldByThisThread(); }
  static bool busy(App& a) { return a.gameBusy(); }
  static std::shared_ptr<const pack::Manifest> manifest(App& a) {
    std::lock_guard lk(a.mu);
    return a.manifest;
  }
  static void setManifest(App& a, pack::Manifest m) {
    std::lock_guard lk(a.mu);
    a.manifest = std::make_shared<const pack::Manifest>(std::move(m));
  }
  static void setBusy(App& a, bool b) {
    std::lock_guard lk(a.mu);
    a.busy = b;
  }
};

namespace testing_shell {

using namespace std::chrono_literals;

struct recorded {
  std::string name;
  json::Ordered payload;
  bool busy;  // gameBusy() when the event was sent
  Clock::time_point at;
};

// Records what the application sends to the page and checks that no lock is held meanwhile.
class RecordingShell : public shell::Shell {
 public:
  App* app = nullptr;
  Result<std::string> answer = std::string("No");
  std::atomic<int> questions{0};
  std::atomic<int> lockViolations{0};
  std::optional<Clock::time_point> quitAt;
  // What the dialogs answer, and what was asked of them and of the browser.
  Result<std::string> chosen = std::string();
  std::vector<shell::DirectoryDialog> directoryDialogs;
  std::vector<shell::FileDialog> fileDialogs;
  std::vector<std::string> opened;
  // Account operations send their events with the accounts lock held, never the state lock.
  bool accountsLockAllowed = false;
  std::string buildType = "dev";

  void Emit(std::string_view name, const json::Ordered& payload) override {
    checkLocks();
    bool busy = app && AppPeer::busy(*app);
    std::lock_guard lk(mu_);
    events_.push_back({std::string(name), payload, busy, Clock::now()});
    cv_.notify_all();
  }
  Result<std::string> Question(const shell::QuestionDialog& d) override {
    checkLocks();
    ++questions;
    EXPECT_EQ(d.Title, "Minecraft is still running");
    EXPECT_EQ(d.Buttons, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(d.DefaultButton, "No");
    return answer;
  }
  Result<std::string> ChooseDirectory(const shell::DirectoryDialog& d) override {
    checkLocks();
    std::lock_guard lk(mu_);
    directoryDialogs.push_back(d);
    return chosen;
  }
  Result<std::string> ChooseFile(const shell::FileDialog& d) override {
    checkLocks();
    std::lock_guard lk(mu_);
    fileDialogs.push_back(d);
    return chosen;
  }
  void OpenBrowser(const std::string& url) override {
    checkLocks();
    std::lock_guard lk(mu_);
    opened.push_back(url);
  }
  std::string BuildType() override { return buildType; }
  void Quit() override {
    checkLocks();
    std::lock_guard lk(mu_);
    quitAt = Clock::now();
    cv_.notify_all();
  }

  void checkLocks() {
    if (app && (accountsLockAllowed ? AppPeer::holdsStateLock(*app) : AppPeer::holdsLock(*app))) ++lockViolations;
  }
  std::vector<recorded> events(std::string_view name = "") {
    std::lock_guard lk(mu_);
    std::vector<recorded> out;
    for (const auto& e : events_)
      if (name.empty() || e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events("state")) out.push_back(e.payload["phase"].get<std::string>());
    return out;
  }
  // Waits until pred holds over the recorded events.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] {
      lk.unlock();
      bool ok = pred();
      lk.lock();
      return ok;
    });
  }
  bool waitQuit() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return quitAt.has_value(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<recorded> events_;
};

}  // namespace testing_shell

using testing_shell::RecordingShell;

// Whether the console history holds the line text from source.
inline bool HasConsoleLine(App& a, const std::string& source, const std::string& text) {
  for (const auto& l : a.ConsoleBacklog())
    if (l.Source == source && l.Text == text) return true;
  return false;
}

}  // namespace ovl::app
