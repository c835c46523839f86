// The launcher's real window under a virtual X server: the page carried in the program loads and
// calls the application, the window has its size, no frame and its background, and closing it while
// a game runs asks first.
#include "shell/gtk/window.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/bind.h"
#include "platform/process.h"
#include "support/fakegame.h"
#include "support/stages.h"
#include "support/tempdir.h"

// GTK, WebKit and their libraries keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\nleak:libfontconfig\nleak:libpango\n"
         "leak:libcairo\nleak:libharfbuzz\nleak:libX11\nleak:libdbus\nleak:libatk\nleak:libepoxy\n"
         "leak:libgdk_pixbuf\nleak:libEGL\nleak:libGL\nleak:libmesa\nleak:libLLVM\nleak:dri\nleak:libfreetype\n";
}

namespace ovl::shell::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ovl::testing::Script;
using ovl::testing::TempDir;
using ovl::testing::TestGame;
using ovl::testing::TestStages;
using ovl::testing::WaitUntil;

// One virtual X server for the program, started before any test so that DISPLAY is set before any
// thread reads it.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    auto p = platform::Process::Start({.Program = "Xvfb",
                                       .Args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                                       .Stdout = platform::Stdio::Pipe()});
    ASSERT_TRUE(p) << p.error().Message();
    proc_.emplace(std::move(*p));
    auto out = proc_->TakeStdout();
    std::string number;
    char c;
    while (true) {
      auto n = out.Read(&c, 1);
      if (!n || *n == 0 || c == '\n') break;
      number.push_back(c);
    }
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
    }
  }

 private:
  std::optional<platform::Process> proc_;
};

const auto* const xserver = ::testing::AddGlobalTestEnvironment(new XServer);

std::string run(const std::string& program, std::vector<std::string> args) {
  auto r = platform::RunCombined(Context(), {.Program = program, .Args = std::move(args), .Dir = {}});
  return r ? r->Output : "";
}

// Runs f on the GTK thread and waits for it.
template <typename F>
void onGtk(F f) {
  std::promise<void> done;
  auto job = std::make_unique<std::function<void()>>([&] {
    f();
    done.set_value();
  });
  g_idle_add(
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job.get());
  done.get_future().wait();
}

GtkWindow* windowTitled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_title(w) && title == gtk_window_get_title(w)) found = w;
  }
  g_list_free(all);
  return found;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Settings s = config::DefaultSettings();
    s.GameDir = (tmp / "game").string();
    s.ManifestURL = "https://pack.example/pack/manifest.json";
    stages = std::make_shared<TestStages>(Script{});
    app::AppOptions o;
    o.Stages = stages;
    o.CheckLogin = [](const Context&, const std::string&) { return launcher::Restored{session(), true, Error()}; };
    config::Accounts a;
    a.Put(session());
    a.Active = "p1";
    ASSERT_TRUE(store.SaveAccounts(a));
    app = std::make_shared<app::App>(store, s, "", std::move(o));
  }
  static config::Session session() {
    config::Session s;
    s.ProfileID = "p1";
    s.ProfileName = "Ilsabet";
    s.Username = "ilsabet@example.org";
    s.AccessToken = "token";
    s.ClientToken = "client";
    s.AuthURL = "https://auth.example/authlib-injector";
    return s;
  }
  WindowOptions options() {
    return WindowOptions{
        .Title = "Orvessa",
        .Width = 1280,
        .Height = 780,
        .MinWidth = 1080,
        .MinHeight = 680,
        .Frameless = true,
        .Background = {7, 6, 11, 255},
        .DarkTheme = true,
        .DataDir = tmp / "cfg" / "webview",
        .DisableZoom = true,
        .BuildType = "production",
        .OnStartup = [this](const Context& ctx, std::shared_ptr<Shell> s) { app->startup(ctx, std::move(s)); },
        .OnBeforeClose = [this] { return app->beforeClose(); },
        // Every call the page makes is noted on its way to the application.
        .Bindings =
            [this] {
              auto table = app::Bindings(*app);
              for (auto& b : table)
                b.Call = [this, name = b.Name, inner = b.Call](const json::Json& args) {
                  {
                    std::unique_lock lk(mu);
                    called.insert(name);
                    released.wait(lk, [&] { return !holding.contains(name); });
                  }
                  auto out = inner(args);
                  {
                    std::lock_guard lk(mu);
                    answered.insert(name);
                  }
                  return out;
                };
              return table;
            },
    };
  }
  bool wasCalled(const std::string& name) {
    std::lock_guard lk(mu);
    return called.contains(name);
  }
  bool wasAnswered(const std::string& name) {
    std::lock_guard lk(mu);
    return answered.contains(name);
  }
  // Calls of name wait until release(name).
  void hold(const std::string& name) {
    std::lock_guard lk(mu);
    holding.insert(name);
  }
  void release(const std::string& name) {
    {
      std::lock_guard lk(mu);
      holding.erase(name);
    }
    released.notify_all();
  }

  TempDir tmp;
  config::Store store{tmp / "cfg"};
  std::shared_ptr<TestStages> stages;
  std::shared_ptr<app::App> app;
  std::mutex mu;
  std::condition_variable released;
  std::set<std::string> called, answered, holding;
};

TEST_F(WindowTest, PageLoadsAndTheWindowHasItsOptions) {
  // The page's start-up waits here, so that the splash (on the window's background) is what is seen.
  hold("GetBootstrap");
  // WebKit's web process inherits this standard error and writes the page's console messages to it.
  auto consoleFile = tmp / "console.txt";
  std::fflush(stderr);
  int savedStderr = ::dup(2);
  int consoleFd = ::open(consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(consoleFd, 0);
  ::dup2(consoleFd, 2);
  ::close(consoleFd);
  WindowOptions o = options();
  o.PageConsoleToStderr = true;

  std::atomic<bool> checked{false};
  std::thread checks([&] {
    EXPECT_TRUE(WaitUntil([&] { return wasCalled("GetBootstrap"); }, 60s)) << "the page never called GetBootstrap";
    // The X server's view of the window: its size, and no decorations asked of a window manager.
    auto info = run("xwininfo", {"-name", "Orvessa"});
    EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 780"), std::string::npos) << info;
    auto hints = run("xprop", {"-name", "Orvessa", "_MOTIF_WM_HINTS"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(hints, m, std::regex(R"(= (\w+), (\w+), (\w+))"))) << hints;
    EXPECT_EQ(std::stoul(m[3].str(), nullptr, 0), 0u) << "decorations: " << hints;

    // A picture of the window, taken until the page has drawn something on the background; its
    // bottom right corner shows the background.
    GdkPixbuf* shot = nullptr;
    auto take = [&] {
      if (shot) g_object_unref(shot);
      shot = nullptr;
      onGtk([&] {
        GtkWindow* w = windowTitled("Orvessa");
        if (!w) return;
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        int x = 0, y = 0;
        gdk_window_get_origin(gw, &x, &y);
        shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, gdk_window_get_width(gw),
                                          gdk_window_get_height(gw));
      });
      return shot != nullptr;
    };
    auto pixel = [&](int x, int y) {
      const guchar* p =
          gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
      return std::array<int, 3>{p[0], p[1], p[2]};
    };
    auto drawn = [&] {
      for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 4)
        for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 4)
          if (pixel(x, y) != std::array<int, 3>{7, 6, 11}) return true;
      return false;
    };
    EXPECT_TRUE(WaitUntil([&] { return take() && drawn(); }, 30s)) << "the page drew nothing";
    ASSERT_NE(shot, nullptr);
    fs::path artefacts = fs::path(OVL_TEST_ARTEFACTS);
    fs::create_directories(artefacts);
    gdk_pixbuf_save(shot, (artefacts / "window.png").c_str(), "png", nullptr, nullptr);
    EXPECT_EQ(pixel(gdk_pixbuf_get_width(shot) - 3, gdk_pixbuf_get_height(shot) - 3), (std::array<int, 3>{7, 6, 11}));
    // The start-up runs on to its end and the splash gives way, so that the page's messages on the
    // way are all written before the window goes.
    GdkPixbuf* splash = shot;
    shot = nullptr;
    release("GetBootstrap");
    auto changed = [&] {
      size_t n = gdk_pixbuf_get_rowstride(shot) * (gdk_pixbuf_get_height(shot) - 1) +
                 gdk_pixbuf_get_width(shot) * gdk_pixbuf_get_n_channels(shot);
      return std::memcmp(gdk_pixbuf_get_pixels(shot), gdk_pixbuf_get_pixels(splash), n) != 0;
    };
    EXPECT_TRUE(WaitUntil([&] { return wasAnswered("ServerStatus") && take() && changed(); }, 60s))
        << "the start-up did not end";
    g_object_unref(splash);
    if (shot) {
      gdk_pixbuf_save(shot, (artefacts / "window-started.png").c_str(), "png", nullptr, nullptr);
      g_object_unref(shot);
    }
    checked = true;
    RequestQuit();
  });
  auto r = gtk::Run(o);
  checks.join();
  std::fflush(stderr);
  ::dup2(savedStderr, 2);
  ::close(savedStderr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(checked);
  // The page's errors and warnings, uncaught ones and failed loads included, come out with these levels.
  auto console = ovl::testing::ReadAll(consoleFile);
  std::cerr << console;  // what else was said meanwhile stays in the test's output
  std::istringstream lines(console);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(std::regex_search(line, std::regex(R"(CONSOLE (\w+ )?(ERROR|WARN))"))) << line;
  }
}

TEST_F(WindowTest, ClosingWhileTheGameRunsAsksAndNoKeepsTheWindow) {
  auto game = std::make_shared<TestGame>();
  stages->script.game = game;
  std::atomic<bool> closedTooEarly{false};
  std::thread checks([&] {
    ASSERT_TRUE(WaitUntil([&] { return wasCalled("GetBootstrap"); }, 60s));
    ASSERT_TRUE(app->Play());
    ASSERT_TRUE(WaitUntil([&] { return app->currentState().Phase == "running"; }, 30s));
    // The window manager's close: the question comes up, and its default answer is No.
    std::thread([] { onGtk([] { gtk_window_close(windowTitled("Orvessa")); }); }).detach();
    GtkWindow* question = nullptr;
    EXPECT_TRUE(WaitUntil(
        [&] {
          onGtk([&] { question = windowTitled("Minecraft is still running"); });
          return question != nullptr;
        },
        30s));
    onGtk([&] {
      if (GtkWindow* q = windowTitled("Minecraft is still running")) gtk_dialog_response(GTK_DIALOG(q), 1);  // "No"
    });
    EXPECT_TRUE(WaitUntil(
        [&] {
          bool gone = false;
          onGtk([&] { gone = windowTitled("Minecraft is still running") == nullptr; });
          return gone;
        },
        30s));
    bool open = false;
    onGtk([&] { open = windowTitled("Orvessa") != nullptr; });
    EXPECT_TRUE(open) << "No closed the window";
    closedTooEarly = !open;
    game->End(0);
    RequestQuit();
  });
  auto r = gtk::Run(options());
  checks.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(closedTooEarly);
  app->join();
}

TEST(LauncherWindow, OpensOnTheDisplayAndClosesOnSigterm) {
  TempDir tmp;
  // The launcher leaks what GTK keeps, as this program does.
  ovl::testing::WriteAll(tmp / "lsan.supp", __lsan_default_suppressions());
  auto errors = platform::File::Open(tmp / "stderr", platform::File::kWrite | platform::File::kCreate);
  ASSERT_TRUE(errors) << errors.error().Message();
  // The display must take connections before the launcher tries it.
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(WaitUntil([] { return run("xwininfo", {"-root"}).find("Width:") != std::string::npos; }, 30s));
  auto launcher = platform::Process::Start(
      {.Program = OVL_LAUNCHER_BIN,
       .Args = {},
       .Dir = tmp.path(),
       .Stdin = platform::Stdio::Pipe(),
       .Stdout = platform::Stdio::Null(),
       .Stderr = platform::Stdio::ToFile(*errors),
       .NewProcessGroup = false,
       .Env = {"OVL_CONFIG_DIR=" + (tmp / "cfg").string(), "HOME=" + (tmp / "home").string(),
               "XDG_DATA_HOME=" + (tmp / "data").string(), "XDG_CONFIG_HOME=" + (tmp / "config").string(),
               "LSAN_OPTIONS=suppressions=" + (tmp / "lsan.supp").string(), std::string("DISPLAY=") + display}});
  ASSERT_TRUE(launcher) << launcher.error().Message();
  auto said = [&] { return ovl::testing::ReadAll(tmp / "stderr"); };
  EXPECT_TRUE(WaitUntil(
      [&] {
        return run("xwininfo", {"-name", "Orvessa"}).find("Width: 1280") != std::string::npos;
      },
      60s))
      << "no launcher window; the launcher said:\n"
      << said();
  // The web view keeps its data in the configuration folder.
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(tmp / "cfg" / "webview"); }, 30s));
  ::kill(launcher->Pid(), SIGTERM);
  auto st = launcher->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String() << "; the launcher said:\n" << said();
}

}  // namespace
}  // namespace ovl::shell::gtk
