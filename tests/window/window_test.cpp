// The launcher's real window under a virtual X server: the page carried in the program loads and
// calls the application, the window has its size, no frame and its background, closing it while
// a game runs asks first, and nothing from outside (links, other pages, dropped things) reaches
// the application through it.
#include "shell/gtk/window.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/bind.h"
#include "loopback/server.h"
#include "platform/process.h"
#include "shell/page.h"
#include "support/fakegame.h"
#include "support/stages.h"
#include "support/tempdir.h"
#include "world/news_side.h"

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

// The links handed to the desktop's opener, one a line: a stand-in "xdg-open" on PATH notes them.
fs::path openedLinks;

// One virtual X server for the program, started before any test so that DISPLAY (and PATH, for the
// opener's stand-in) is set before any thread reads it.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    bin_.emplace();
    openedLinks = *bin_ / "opened.txt";
    ovl::testing::WriteScript(*bin_ / "xdg-open", "printf '%s\\n' \"$1\" >> '" + openedLinks.string() + "'\n");
    ::setenv("PATH", (bin_->path().string() + ":" + std::getenv("PATH")).c_str(), 1);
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
    bin_.reset();
  }

 private:
  std::optional<platform::Process> proc_;
  std::optional<TempDir> bin_;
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

// The launcher's web view, on the GTK thread.
WebKitWebView* pageView() {
  GtkWindow* w = windowTitled("Orvessa");
  GtkWidget* child = w ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
  return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

std::string viewURI() {
  std::string uri;
  onGtk([&] {
    if (WebKitWebView* v = pageView())
      if (const char* at = webkit_web_view_get_uri(v)) uri = at;
  });
  return uri;
}

// Runs script in the page without waiting for it.
void runScript(const std::string& js) {
  onGtk([&] {
    if (WebKitWebView* v = pageView())
      webkit_web_view_evaluate_javascript(v, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// Runs body as an async function in the page and returns its result as text.
std::string evaluate(const std::string& body) {
  auto* done = new std::promise<std::string>;
  auto result = done->get_future();
  onGtk([&] {
    WebKitWebView* v = pageView();
    if (!v) {
      done->set_value("no web view");
      delete done;
      return;
    }
    webkit_web_view_call_async_javascript_function(
        v, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* r, gpointer p) {
          std::unique_ptr<std::promise<std::string>> done(static_cast<std::promise<std::string>*>(p));
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), r, &err);
          if (!value) {
            done->set_value(std::string("error: ") + (err ? err->message : "none"));
            g_clear_error(&err);
            return;
          }
          char* text = jsc_value_to_string(value);
          done->set_value(text ? text : "");
          g_free(text);
          g_object_unref(value);
        },
        done);
  });
  if (result.wait_for(120s) != std::future_status::ready) return "no answer";
  return result.get();
}

// The addresses of the navigations and new windows that the views decide on, noted before the
// window's own handler sees them.
class PolicyLog {
 public:
  PolicyLog()
      : class_(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW)),
        signal_(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW)),
        hook_(g_signal_add_emission_hook(signal_, 0, &PolicyLog::seen, this, nullptr)) {}
  ~PolicyLog() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(class_);
  }
  // Waits until the request for uri has been decided, the window's handler included.
  bool waitDecided(const std::string& uri) {
    bool asked = WaitUntil(
        [&] {
          std::lock_guard lk(mu_);
          return std::find(uris_.begin(), uris_.end(), uri) != uris_.end();
        },
        30s);
    onGtk([] {});  // the emission that noted it has ended
    return asked;
  }

 private:
  static gboolean seen(GSignalInvocationHint*, guint n, const GValue* values, gpointer self) {
    if (n < 3 || g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
    auto* d = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(d);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    auto* log = static_cast<PolicyLog*>(self);
    std::lock_guard lk(log->mu_);
    log->uris_.emplace_back(uri ? uri : "");
    return TRUE;
  }

  gpointer class_;
  guint signal_;
  gulong hook_;
  std::mutex mu_;
  std::vector<std::string> uris_;
};

// A page of someone else's that calls the launcher as its own page does: new settings pointing the
// launcher at the attacker's pack, then Play.
std::string attackPage(const fs::path& gameDir, const std::string& manifestURL) {
  auto settings = json::Ordered{{"gameDir", gameDir.string()}, {"manifestURL", manifestURL}, {"memoryMB", 0}};
  return "<!doctype html><title>x</title><script>\n"
         "const post = (id, name, args) => window.webkit.messageHandlers.ovl.postMessage(JSON.stringify({id, name, "
         "args}));\n"
         "post(1, 'SaveSettings', [" +
         json::Dump(settings, -1) +
         "]);\n"
         "post(2, 'Play', []);\n"
         "</script>";
}

// Listed before the window's other tests so that it runs first: started within seconds after the
// long window test, the launcher's GTK finds no display (the cause is not found yet).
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
                    ++calls[name];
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
  int callsOf(const std::string& name) {
    std::lock_guard lk(mu);
    return calls[name];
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
  std::map<std::string, int> calls;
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
  o.AnnounceLive = true;
  const std::string live = "ovl: main screen live";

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
    EXPECT_EQ(ovl::testing::ReadAll(consoleFile).find(live), std::string::npos) << "live under the splash";
    release("GetBootstrap");
    auto changed = [&] {
      size_t n = gdk_pixbuf_get_rowstride(shot) * (gdk_pixbuf_get_height(shot) - 1) +
                 gdk_pixbuf_get_width(shot) * gdk_pixbuf_get_n_channels(shot);
      return std::memcmp(gdk_pixbuf_get_pixels(shot), gdk_pixbuf_get_pixels(splash), n) != 0;
    };
    EXPECT_TRUE(WaitUntil([&] { return wasAnswered("ServerStatus") && take() && changed(); }, 60s))
        << "the start-up did not end";
    EXPECT_TRUE(WaitUntil([&] { return ovl::testing::ReadAll(consoleFile).find(live) != std::string::npos; }, 30s))
        << "the main screen was never announced";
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
  EXPECT_EQ(console.find(live), console.rfind(live)) << "announced more than once";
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

// What is dropped on the window or followed from the page never replaces the page: links to the
// web go to the user's browser, everything else is refused, and no other page gets to call the
// application.
TEST_F(WindowTest, TheWindowStaysOnItsPage) {
  testbed::Server attacker;
  attacker.Serve("/attack", attackPage(tmp / "elsewhere", attacker.URL("/pack.json")), "text/html");
  ovl::testing::WriteAll(tmp / "attack.html", attackPage(tmp / "elsewhere", attacker.URL("/pack.json")));
  fs::remove(openedLinks);
  const std::string link = attacker.URL("/attack"), file = "file://" + (tmp / "attack.html").string();
  std::thread checks([&] {
    EXPECT_TRUE(WaitUntil([&] { return wasAnswered("ServerStatus"); }, 60s)) << "the page did not start";
    const std::string page = viewURI();
    EXPECT_TRUE(IsPageURI(page)) << page;
    // No drop site: the view takes nothing dragged in from another program.
    bool dropSite = true;
    onGtk([&] { dropSite = gtk_drag_dest_get_target_list(GTK_WIDGET(pageView())) != nullptr; });
    EXPECT_FALSE(dropSite) << "the web view takes drops";

    // A link or file dropped on the view would be loaded as the view is told to load these; a link
    // followed by script is the page's own navigation. The one to the web comes last, so that its
    // opening shows that the others were decided before it.
    PolicyLog decided;
    auto load = [](const std::string& uri) { onGtk([&] { webkit_web_view_load_uri(pageView(), uri.c_str()); }); };
    struct Case {
      const char* what;
      std::function<void()> start;
      std::string uri;
    };
    const std::string data = "data:text/html,<p>dropped</p>";
    for (const Case& c : std::vector<Case>{
             {"a file dropped", [&] { load(file); }, file},
             {"text dropped", [&] { load(data); }, data},
             {"a link dropped", [&] { load(link + "?dropped"); }, link + "?dropped"},
             {"a link followed", [&] { runScript("location.href = '" + link + "'"); }, link},
         }) {
      c.start();
      EXPECT_TRUE(decided.waitDecided(c.uri)) << c.what << ": no navigation was asked for";
      EXPECT_EQ(viewURI(), page) << c.what;
    }
    EXPECT_TRUE(WaitUntil([&] { return ovl::testing::ReadAll(openedLinks) == link + "?dropped\n" + link + "\n"; }, 30s))
        << "the desktop's opener was given: " << ovl::testing::ReadAll(openedLinks);
    EXPECT_EQ(attacker.TotalHits(), 0) << "the view fetched the other page";
    RequestQuit();
  });
  auto r = gtk::Run(options());
  checks.join();
  ASSERT_TRUE(r) << r.error().Message();
  // Run has waited for every call in progress.
  EXPECT_FALSE(wasCalled("SaveSettings"));
  EXPECT_FALSE(wasCalled("Play"));
  EXPECT_FALSE(fs::exists(tmp / "cfg" / "settings.json"));
  app->join();
}

// Should another page come to be shown all the same, its messages are dropped.
TEST_F(WindowTest, MessagesFromAnyOtherPageAreDropped) {
  testbed::Server attacker;
  attacker.Serve("/attack", attackPage(tmp / "elsewhere", attacker.URL("/pack.json")), "text/html");
  std::mutex seenMu;
  std::string seen;  // the messages as the view passed them on
  auto note = +[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
    auto* log = static_cast<std::pair<std::mutex*, std::string*>*>(self);
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
    std::lock_guard lk(*log->first);
    *log->second += text ? text : "";
    g_free(text);
  };
  std::pair<std::mutex*, std::string*> log{&seenMu, &seen};
  std::thread checks([&] {
    EXPECT_TRUE(WaitUntil([&] { return wasAnswered("ServerStatus"); }, 60s)) << "the page did not start";
    onGtk([&] {
      WebKitWebView* v = pageView();
      // Without the window's navigation policy, as if a way past it were found.
      const guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
      while (gulong h = g_signal_handler_find(v, G_SIGNAL_MATCH_ID, policy, 0, nullptr, nullptr, nullptr))
        g_signal_handler_disconnect(v, h);
      // After the window's own handler, so that each message has been dealt with when it is noted.
      g_signal_connect(webkit_web_view_get_user_content_manager(v), "script-message-received::ovl", G_CALLBACK(note),
                       &log);
      webkit_web_view_load_uri(v, attacker.URL("/attack").c_str());
    });
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::lock_guard lk(seenMu);
          return seen.find("\"Play\"") != std::string::npos;
        },
        60s))
        << "the other page's messages never came";
    EXPECT_EQ(viewURI(), attacker.URL("/attack"));
    RequestQuit();
  });
  auto r = gtk::Run(options());
  checks.join();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(wasCalled("SaveSettings"));
  EXPECT_FALSE(wasCalled("Play"));
  EXPECT_FALSE(fs::exists(tmp / "cfg" / "settings.json"));
  app->join();
}

// The page's content security policy holds in the window: no frames, plug-ins, inline scripts or
// requests to other places, while pictures from the web still load.
TEST_F(WindowTest, ThePagePolicyHolds) {
  testbed::Server other;
  for (const char* path : {"/frame", "/fetch", "/inline", "/object"}) other.Serve(path, "x", "text/html");
  std::thread checks([&] {
    EXPECT_TRUE(WaitUntil([&] { return wasAnswered("ServerStatus"); }, 60s)) << "the page did not start";
    std::string script = R"js(
      const seen = new Set();
      document.addEventListener("securitypolicyviolation", (e) => seen.add(e.effectiveDirective));
      const frame = document.createElement("iframe");
      frame.src = "BASE/frame";
      document.body.append(frame);
      const object = document.createElement("object");
      object.data = "BASE/object";
      document.body.append(object);
      fetch("BASE/fetch").catch(() => {});
      const script = document.createElement("script");
      script.textContent = "fetch('BASE/inline')";
      document.body.append(script);
      for (let i = 0; i < 1000 && seen.size < 4; i++) await new Promise((r) => setTimeout(r, 20));
      return [...seen].sort().join(" ");
    )js";
    for (size_t at; (at = script.find("BASE")) != std::string::npos;) script.replace(at, 4, other.BaseURL());
    auto refused = evaluate(script);
    EXPECT_EQ(refused, "connect-src frame-src object-src script-src-elem");
    EXPECT_EQ(other.TotalHits(), 0) << "the page reached another place";
    RequestQuit();
  });
  auto r = gtk::Run(options());
  checks.join();
  ASSERT_TRUE(r) << r.error().Message();
}

// The run command's launcher trusts the test world's CA for the page as its HTTP client does: a news
// picture from the world's HTTPS server loads when the CA and the server are given, and neither the
// system's trust alone, nor another CA, nor the CA for another host lets it load.
TEST_F(WindowTest, NewsPicturesLoadFromTheServersTrustedForTheRun) {
  testbed::Server world({.TLS = true}), other({.TLS = true});
  auto news = testbed::NewsSide::Add(world);
  const std::string picture = world.URL("/news/img/season-three.png");
  struct Case {
    const char* what;
    std::string ca;
    std::vector<std::string> servers;
    std::string want;
  };
  // Those refused come first: a certificate once accepted could stay with the engine for the process.
  const std::vector<Case> cases{
      {"no CA", "", {world.BaseURL()}, "refused"},
      {"another CA", other.CAFile(), {world.BaseURL()}, "refused"},
      {"the CA, for another host", world.CAFile(), {"https://localhost:" + std::to_string(world.Port())}, "refused"},
      {"the CA, for the server",
       world.CAFile(),
       {"http://example.invalid/", world.BaseURL() + "/pack/manifest.json"},
       "loaded 1x1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowOptions o = options();
    o.DataDir = tmp / ("webview-" + std::to_string(++n));
    o.TrustedCA = c.ca;
    o.TrustedServers = c.servers;
    {
      // Each window's page starts afresh.
      std::lock_guard lk(mu);
      answered.clear();
    }
    std::string got;
    std::thread checks([&] {
      EXPECT_TRUE(WaitUntil([&] { return wasAnswered("ServerStatus"); }, 60s)) << "the page did not start";
      std::string js = R"js(
        const img = new Image();
        const done = new Promise((r) => {
          img.onload = () => r(`loaded ${img.naturalWidth}x${img.naturalHeight}`);
          img.onerror = () => r("refused");
        });
        img.src = "URL";
        return await done;
      )js";
      js.replace(js.find("URL"), 3, picture + "?case=" + std::to_string(n));
      got = evaluate(js);
      RequestQuit();
    });
    auto r = gtk::Run(o);
    checks.join();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(got, c.want);
  }
  EXPECT_GE(world.Hits("/news/img/season-three.png"), 1);
}

// The window and its page keep going for a while: the web engine's idle clean-ups (which once
// aborted sanitizer builds some 30 to 45 s in) come and go while the page refreshes the status.
TEST_F(WindowTest, StaysUpWhileThePageRefreshes) {
  const auto opened = std::chrono::steady_clock::now();
  std::thread checks([&] {
    EXPECT_TRUE(WaitUntil(
        [&] { return callsOf("ServerStatus") >= 2 && std::chrono::steady_clock::now() - opened >= 50s; }, 120s))
        << "the page refreshed the status " << callsOf("ServerStatus") << " times";
    EXPECT_EQ(evaluate("return document.title"), "Orvessa");
    RequestQuit();
  });
  auto r = gtk::Run(options());
  checks.join();
  ASSERT_TRUE(r) << r.error().Message();
}

}  // namespace
}  // namespace ovl::shell::gtk
