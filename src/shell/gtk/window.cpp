/*
 * Shows the launcher's page in a GTK window with a WebKit view and carries calls between the
 * page's script and the application. Messages from the page reach onMessage on the GTK thread;
 * window operations are done there at once, while bound calls each get a thread of their own and
 * post their answer back as script. The application holds a GtkShell, whose window work hops to
 * the GTK thread through onMain or post. The shell can outlive the Window, so its pointer is
 * cleared when the main loop ends, and queued work tests it first. run builds it all, runs the
 * loop, then detaches the shell, destroys the window and waits for calls in progress.
 */
#include "shell/gtk/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "news/news.h"
#include "platform/desktop.h"
#include "shell/page.h"

namespace ovl::shell::gtk {
namespace {

// A quit request that comes before the main loop runs is kept for it.
std::atomic<bool> quitRequested{false};

// Ownership of the default main context identifies the thread: the one inside gtk_main holds it.
bool onMainThread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs f on the GTK thread and returns its result; at once when already there.
template <typename F>
auto onMain(F f) -> decltype(f()) {
  // Without this shortcut the GTK thread would wait for an idle function that only it can run.
  // Other threads block until the main loop has run their job, so they need a loop that is
  // running.
  if (onMainThread()) return f();
  using R = decltype(f());
  struct Job {
    F f;
    std::promise<R> done;
  };
  // On the heap, and from g_idle_add onwards owned by the idle function, which deletes it.
  auto* job = new Job{std::move(f), {}};
  // The future is taken before the job is queued, since the GTK thread may have run and deleted
  // the job by the time g_idle_add returns.
  auto result = job->done.get_future();
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<Job> j(static_cast<Job*>(p));
        // The caller is still blocked at this point, so whatever f captured by reference is alive.
        j->done.set_value(j->f());
        return G_SOURCE_REMOVE;
      },
      job);
  return result.get();
}

// Queues f for the GTK thread without waiting; queued functions run in order.
void post(std::function<void()> f) {
  // The function is copied or moved to the heap and runs after the caller has gone on, so it must
  // own what it uses.
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
        (*fn)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)));
}

class Window;

// The application's handle on the window. It is shared so that queued functions can hold a
// reference of their own and find a live object, even after the Window is gone.
class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(Window* w, std::string buildType) : w_(w), buildType_(std::move(buildType)) {}
  void Emit(std::string_view name, const json::Ordered& payload) override;
  Result<std::string> Question(const QuestionDialog& d) override;
  Result<std::string> ChooseDirectory(const DirectoryDialog& d) override;
  Result<std::string> ChooseFile(const FileDialog& d) override;
  // Does not touch the window, so it runs on whatever thread calls it.
  void OpenBrowser(const std::string& url) override { (void)platform::OpenWithDesktop(url); }
  std::string BuildType() override { return buildType_; }
  void Quit() override;
  // Called once the window is gone: later events and quits have nowhere to go.
  void detach() { w_ = nullptr; }

 private:
  friend class Window;
  Window* w_;  // only touched on the GTK thread
  const std::string buildType_;
};

// The window, its web view and the bound calls, for the length of one run. Its widgets belong to
// the GTK thread; other threads use only the bindings and the call counter.
class Window {
 public:
  explicit Window(const WindowOptions& o) : o_(o) {}

  Result<void> run();
  GtkWindow* gtkWindow() const { return GTK_WINDOW(window_); }
  void script(const std::string& js) {
    // The view is null before it is built and after it is destroyed, and script is then dropped.
    // No callback is given, so a script's result or error goes unnoticed here.
    if (view_) webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // The flag is set first so that answers dispatched from now on are not sent to a page that is
  // going away.
  void quit() { quitting_ = true, gtk_main_quit(); }

 private:
  static void servePage(WebKitURISchemeRequest* req, gpointer);
  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onScroll(GtkWidget*, GdkEventScroll* e, gpointer);
  static gboolean onKey(GtkWidget*, GdkEventKey* e, gpointer);
  void message(const std::string& text);
  void call(json::Json id, std::string name, json::Json args);
  void windowOp(const std::string& op, const json::Json& args);

  // A reference, not a copy: the caller's options must live until run returns.
  const WindowOptions& o_;
  std::shared_ptr<GtkShell> shell_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Filled once before the page loads and afterwards only read, by several call threads without a
  // lock.
  std::vector<app::Binding> bindings_;
  bool quitting_ = false;
  // Calls in progress; the window waits for them before the application goes away.
  std::mutex callsMu_;
  std::condition_variable callsDone_;
  // Guarded by callsMu_; raised before a call's thread starts and lowered as its last step.
  int calls_ = 0;
};

void GtkShell::Emit(std::string_view name, const json::Ordered& payload) {
  // Name and payload are written as JSON, which does the quoting. The leading test makes an event
  // that comes before the page has set up its object do nothing. The text is built on the calling
  // thread, so payload need not outlive the call.
  auto js = Sprintf("window.__ovl && window.__ovl.emit(%s, %s)", json::Dump(json::Ordered(std::string(name)), -1),
                    json::Dump(payload, -1));
  auto self = shared_from_this();
  // The window pointer is tested when the function runs, not when it is queued, as the window may
  // close in between.
  post([self, js = std::move(js)] {
    if (self->w_) self->w_->script(js);
  });
}

// Only queues the request, so it returns before the loop has ended. Unlike the close button it
// does not ask OnBeforeClose.
void GtkShell::Quit() {
  auto self = shared_from_this();
  post([self] {
    if (self->w_) self->w_->quit();
  });
}

Result<std::string> GtkShell::Question(const QuestionDialog& d) {
  // Capturing d by reference is fine because onMain does not return before the dialog is answered.
  return onMain([&, self = shared_from_this()]() -> Result<std::string> {
    GtkWindow* parent = self->w_ ? self->w_->gtkWindow() : nullptr;
    // The texts go in through "%s", so a percent sign in them is not read as a format.
    GtkWidget* box =
        gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", d.Title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", d.Message.c_str());
    gtk_window_set_title(GTK_WINDOW(box), d.Title.c_str());
    for (size_t i = 0; i < d.Buttons.size(); ++i) {
      // The button's index is its response id. GTK's own responses, such as closing the box, are
      // negative and cannot be mistaken for a button.
      gtk_dialog_add_button(GTK_DIALOG(box), d.Buttons[i].c_str(), static_cast<int>(i));
      if (d.Buttons[i] == d.DefaultButton) gtk_dialog_set_default_response(GTK_DIALOG(box), static_cast<int>(i));
    }
    // Runs a nested main loop, so events and answers queued meanwhile are still handled while the
    // box is open.
    int answer = gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Closing the box is the cautious answer.
    if (answer < 0 || static_cast<size_t>(answer) >= d.Buttons.size()) return d.DefaultButton;
    return d.Buttons[static_cast<size_t>(answer)];
  });
}

// Shows the system's file dialog and returns the chosen path, or an empty string when it is
// cancelled. Must run on the GTK thread, which it holds until the dialog closes.
std::string choose(GtkWindow* parent, GtkFileChooserAction action, const std::string& title, const std::string& start,
                   bool create, const std::vector<FileFilter>& filters) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  if (!start.empty()) gtk_file_chooser_set_current_folder(fc, start.c_str());
  gtk_file_chooser_set_create_folders(fc, create);
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.Name.c_str());
    size_t at = 0;
    // Splits the pattern at semicolons: "*.zip;*.jar" adds the bytes from 0 to 5, goes on at 6,
    // adds the rest up to 11 and stops at 12. Empty parts, as in ";;", are skipped.
    while (at <= f.Pattern.size()) {
      size_t end = f.Pattern.find(';', at);
      if (end == std::string::npos) end = f.Pattern.size();
      if (end > at) gtk_file_filter_add_pattern(filter, f.Pattern.substr(at, end - at).c_str());
      at = end + 1;
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(fc, filter);
  }
  std::string out;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    // Null when the choice has no local path; the result then stays empty, as after a cancel.
    if (char* name = gtk_file_chooser_get_filename(fc)) {
      out = name;
      g_free(name);
    }
  }
  // A native dialog is an object but not a widget, so it is released by reference instead of being
  // destroyed.
  g_object_unref(chooser);
  return out;
}

Result<std::string> GtkShell::ChooseDirectory(const DirectoryDialog& d) {
  return onMain([&, self = shared_from_this()]() -> Result<std::string> {
    GtkWindow* parent = self->w_ ? self->w_->gtkWindow() : nullptr;
    // A cancelled dialog comes back as an empty string, not as an error.
    return choose(parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, d.Title, d.Directory, d.CanCreateDirectories, {});
  });
}

Result<std::string> GtkShell::ChooseFile(const FileDialog& d) {
  return onMain([&, self = shared_from_this()]() -> Result<std::string> {
    GtkWindow* parent = self->w_ ? self->w_->gtkWindow() : nullptr;
    // New folders are not offered, since an existing file is to be picked.
    return choose(parent, GTK_FILE_CHOOSER_ACTION_OPEN, d.Title, d.Directory, false, d.Filters);
  });
}

// Answers a request for the page's own scheme from the files built into the program, looked up by
// path alone.
void Window::servePage(WebKitURISchemeRequest* req, gpointer) {
  const PageFile* f = FindPageFile(webkit_uri_scheme_request_get_path(req));
  if (!f) {
    GError* err =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", webkit_uri_scheme_request_get_path(req));
    // An unknown path still has to be finished, or the request would stay open.
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The bytes live as long as the program: no copy.
  GInputStream* in =
      g_memory_input_stream_new_from_data(f->Bytes.data(), static_cast<gssize>(f->Bytes.size()), nullptr);
  // The C call needs a zero-terminated string.
  std::string type(f->MimeType);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(f->Bytes.size()));
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Sent with every file that is served, so the policy does not depend on the page's markup.
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // The request keeps what it needs; only the references made here are dropped.
  g_object_unref(resp);
  g_object_unref(in);
}

// The web engine has no way to add a CA, only to accept a host's certificate. Each server's certificate
// is fetched in a handshake that trusts nothing but the CA file, so only one that chains to it and
// names its host is accepted, and only for that host.
void trustServers(WebKitWebContext* ctx, const std::string& caFile, const std::vector<std::string>& servers) {
  // Without a CA file the engine's ordinary certificate checks stay as they are.
  if (caFile.empty()) return;
  GError* err = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(caFile.c_str(), &err);
  if (!db) {
    // Not fatal: the window opens all the same, with no extra certificate accepted.
    std::fprintf(stderr, "window: CA file %s: %s\n", caFile.c_str(), err ? err->message : "unreadable");
    g_clear_error(&err);
    return;
  }
  std::set<std::string> seen;
  for (const auto& url : servers) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) continue;
    // Copied into strings because the parts belong to uri, which is released below.
    const std::string scheme = g_uri_get_scheme(uri), host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    // GLib gives -1 for an address without a port, which then means the https default, 443.
    const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443;
    g_uri_unref(uri);
    // The insertion comes last, so only usable https servers are remembered, and a host and port
    // listed twice cost one handshake.
    if (scheme != "https" || host.empty() || !seen.insert(host + ":" + std::to_string(port)).second) continue;
    GSocketClient* client = g_socket_client_new();
    // The handshakes run one after another before the window is shown, so a silent server must not
    // hold up the start for good.
    g_socket_client_set_timeout(client, 10);
    g_socket_client_set_tls(client, TRUE);
    g_signal_connect(
        client, "event",
        G_CALLBACK(+[](GSocketClient*, GSocketClientEvent e, GSocketConnectable*, GIOStream* conn, gpointer db) {
          // This event comes just before the handshake, the last moment at which the database can
          // be set; after it the certificate would have been checked against the system's store.
          if (e == G_SOCKET_CLIENT_TLS_HANDSHAKING)
            g_tls_connection_set_database(G_TLS_CONNECTION(conn), G_TLS_DATABASE(db));
        }),
        db);
    GSocketConnection* conn =
        g_socket_client_connect_to_host(client, host.c_str(), static_cast<guint16>(port), nullptr, &err);
    if (conn) {
      // The client hands the TLS connection back wrapped as a TCP one.
      GIOStream* tls = G_IS_TCP_WRAPPER_CONNECTION(conn)
                           ? g_tcp_wrapper_connection_get_base_io_stream(G_TCP_WRAPPER_CONNECTION(conn))
                           : G_IO_STREAM(conn);
      // The certificate belongs to the connection and is therefore used before that is closed and
      // released. A failed check leaves conn null, so reaching this point means that it passed.
      GTlsCertificate* cert =
          G_IS_TLS_CONNECTION(tls) ? g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls)) : nullptr;
      if (cert) webkit_web_context_allow_tls_certificate_for_host(ctx, cert, host.c_str());
      g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
      g_object_unref(conn);
    } else {
      std::fprintf(stderr, "window: %s not trusted: %s\n", url.c_str(), err ? err->message : "no connection");
      // GLib expects an empty error at the next call, and err is used again for the following
      // server.
      g_clear_error(&err);
    }
    g_object_unref(client);
  }
  g_object_unref(db);
}

void Window::onMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  // Only the launcher's page may call; whatever else the view might come to show may not.
  auto* w = static_cast<Window*>(self);
  const char* at = w->view_ ? webkit_web_view_get_uri(w->view_) : nullptr;
  if (!at || !IsPageURI(at)) return;
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  // message expects JSON text, so other script values are dropped.
  if (!jsc_value_is_string(v)) return;
  char* text = jsc_value_to_string(v);
  std::string s = text ? text : "";
  g_free(text);
  w->message(s);
}

// The view shows the launcher's page and nothing else: a link to the web, clicked, dropped or
// followed by script, goes to the user's browser as OpenURL sends it, and everything else (other
// schemes, new windows) is refused.
gboolean Window::onPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
  // FALSE leaves the decision to WebKit; what may be loaded has already been settled at the
  // navigation step.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    if (uri && IsPageURI(uri)) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    auto* w = static_cast<Window*>(self);
    // WebURL gives an empty text for what should not go to the browser.
    if (uri && !news::WebURL(uri).empty() && w->shell_) w->shell_->OpenBrowser(uri);
  }
  // Also reached after a link has gone to the browser: the view itself stays where it is.
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// Sorts a message of the form id, name, args. Text that does not parse, is no object or lacks a
// string name is dropped without an answer.
void Window::message(const std::string& text) {
  auto doc = json::Parse(text);
  if (!doc || !doc->is_object()) return;
  json::Json id = doc->contains("id") ? (*doc)["id"] : json::Json();
  auto nameIt = doc->find("name");
  if (nameIt == doc->end() || !nameIt->is_string()) return;
  std::string name = nameIt->get<std::string>();
  // A call without args counts as one with an empty list.
  json::Json args = doc->contains("args") ? (*doc)["args"] : json::Json::array();
  // The prefix is 7 bytes long, so "window:drag" becomes "drag". These operations run right here
  // on the GTK thread and get no answer.
  if (name.starts_with("window:")) return windowOp(name.substr(7), args);
  call(std::move(id), std::move(name), std::move(args));
}

void Window::call(json::Json id, std::string name, json::Json args) {
  {
    std::lock_guard lk(callsMu_);
    // Counted before the thread exists. If the thread did it, run could see zero, return and
    // destroy the Window while the thread was still starting.
    ++calls_;
  }
  // Operations may wait on the network for many seconds; the window keeps drawing meanwhile.
  std::thread([this, shell = shell_, id = std::move(id), name = std::move(name), args = std::move(args)] {
    // Calls run side by side and may finish in any order; the id tells the page which call an
    // answer belongs to.
    auto r = app::CallBinding(bindings_, name, args);
    // The page gets the id, whether the call succeeded, and either the result or the error's
    // message as a JSON string.
    auto js = Sprintf("window.__ovl && window.__ovl.resolve(%s, %s, %s)", json::Dump(id, -1), r ? "true" : "false",
                      r ? json::Dump(*r, -1) : json::Dump(json::Ordered(r.error().Message()), -1));
    // Through the shell, which outlives the window: an answer that comes as the window closes may be
    // dispatched by a later main loop, when this window is gone.
    post([shell, js = std::move(js)] {
      if (shell->w_ && !shell->w_->quitting_) shell->w_->script(js);
    });
    // The count drops only after the bindings have been used and the answer is queued. Notifying
    // under the lock keeps run from waking and destroying the condition variable in the middle of
    // the call.
    std::lock_guard lk(callsMu_);
    if (--calls_ == 0) callsDone_.notify_all();
  }).detach();
}

void Window::windowOp(const std::string& op, const json::Json& args) {
  GtkWindow* w = gtkWindow();
  if (op == "minimise") {
    gtk_window_iconify(w);
  } else if (op == "toggleMaximise") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  } else if (op == "quit") {
    // The same road as the window manager's close button, so a running game is asked about.
    gtk_window_close(w);
  } else if (op == "drag" && args.is_array() && args.size() == 2 && args[0].is_number() && args[1].is_number()) {
    // Button 1 is the left one, and GTK takes the two numbers as root window coordinates, so the
    // page has to send screen positions. The message carries no event time, hence
    // GDK_CURRENT_TIME.
    gtk_window_begin_move_drag(w, 1, args[0].get<int>(), args[1].get<int>(), GDK_CURRENT_TIME);
  }
}

// OnBeforeClose returning true keeps the window open. TRUE is returned in both cases because GTK
// would otherwise destroy the window itself, which run does after the loop.
gboolean Window::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<Window*>(self);
  if (w->o_.OnBeforeClose && w->o_.OnBeforeClose()) return TRUE;
  w->quit();
  return TRUE;
}

// TRUE ends the event's handling, so Ctrl with the wheel does not reach the view and zoom it;
// plain scrolling passes.
gboolean Window::onScroll(GtkWidget*, GdkEventScroll* e, gpointer) { return (e->state & GDK_CONTROL_MASK) != 0; }

// Swallows the zoom shortcuts, on the main keys and the number pad, and lets other Ctrl
// combinations such as copy and paste through.
gboolean Window::onKey(GtkWidget*, GdkEventKey* e, gpointer) {
  if (!(e->state & GDK_CONTROL_MASK)) return FALSE;
  switch (e->keyval) {
    case GDK_KEY_plus:
    // On many layouts plus shares a key with the equals sign and arrives as this one when Shift is
    // not held.
    case GDK_KEY_equal:
    case GDK_KEY_minus:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return TRUE;
    default:
      return FALSE;
  }
}

Result<void> Window::run() {
  // Fails before anything has been created, so there is nothing to undo.
  if (!gtk_init_check(nullptr, nullptr)) return Fail(ErrNoDisplay);
  if (o_.DarkTheme) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // Fetched before the page is loaded, as its first message may already be a call.
  if (o_.Bindings) bindings_ = o_.Bindings();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, o_.Title.c_str());
  gtk_window_set_default_size(w, o_.Width, o_.Height);
  GdkGeometry min{};
  min.min_width = o_.MinWidth;
  min.min_height = o_.MinHeight;
  gtk_window_set_geometry_hints(w, nullptr, &min, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(w, !o_.Frameless);
  // GDK wants each part from 0 to 1: a value of 51 becomes 0.2.
  const GdkRGBA bg{o_.Background.R / 255.0, o_.Background.G / 255.0, o_.Background.B / 255.0, o_.Background.A / 255.0};
  {
    // Colours the window behind the view; the view gets the same colour further down, so no other
    // one flashes up before the page is drawn.
    GtkCssProvider* css = gtk_css_provider_new();
    auto rule = Sprintf("window { background-color: rgba(%d,%d,%d,%s); }", int(o_.Background.R), int(o_.Background.G),
                        int(o_.Background.B), std::to_string(o_.Background.A / 255.0));
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  // Named strings, because the calls below take pointers into them.
  const std::string data = o_.DataDir.string(), cache = (o_.DataDir / "cache").string();
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(store);
  // The context holds its own reference to the store.
  g_object_unref(store);
  webkit_web_context_register_uri_scheme(ctx, kPageScheme, &Window::servePage, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // Module scripts need the page's own scheme to count as secure and to allow its requests.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kPageScheme);
  // Done before the page is loaded, so that its first requests already find the accepted
  // certificates.
  trustServers(ctx, o_.TrustedCA, o_.TrustedServers);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered so that no message is missed. The part after the
  // colons must equal the registered name.
  g_signal_connect(content, "script-message-received::ovl", G_CALLBACK(&Window::onMessage), this);
  webkit_user_content_manager_register_script_message_handler(content, "ovl");
  if (o_.AnnounceLive) {
    // The main screen is built under the splash and stays inert until start-up has ended.
    static constexpr const char* kLive =
        "(() => { const look = () => { const m = document.querySelector('main');"
        " if (m && !m.closest('[inert]')) console.info('ovl: main screen live'); else requestAnimationFrame(look); };"
        " requestAnimationFrame(look); })();";
    // The script looks once per animation frame and stops after writing one console line, when
    // main exists with no inert element around it.
    WebKitUserScript* live = webkit_user_script_new(kLive, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, live);
    webkit_user_script_unref(live);
  }
  // Context and content manager can only be given at construction, hence g_object_new with
  // properties.
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  // The view keeps both alive from here on.
  g_object_unref(content);
  g_object_unref(ctx);
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::onPolicy), this);
  // Nothing dragged in from another program is taken: no link, file or text lands on the page.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  if (o_.PageConsoleToStderr) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
  }
  if (o_.DisableZoom) {
    g_signal_connect(view_, "scroll-event", G_CALLBACK(&Window::onScroll), nullptr);
    g_signal_connect(view_, "key-press-event", G_CALLBACK(&Window::onKey), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::onDelete), this);

  // Made before OnStartup and before the page loads, since the application, link handling and
  // bound calls all use it.
  shell_ = std::make_shared<GtkShell>(this, o_.BuildType);
  auto [appCtx, cancel] = WithCancel(Context());
  if (o_.OnStartup) o_.OnStartup(appCtx, shell_);

  webkit_web_view_load_uri(view_, Sprintf("%s://%s/index.html", kPageScheme, kPageHost).c_str());
  gtk_widget_show_all(window_);
  // A quit requested during the set-up skips the loop, and the steps below clean up as usual.
  if (!quitRequested) gtk_main();
  // Cleared so that the request does not end a later run in the same process.
  quitRequested = false;

  // Detached first, so that functions still queued find no window. Cancelling the application's
  // context comes before the wait below, so that work which heeds it can end early.
  shell_->detach();
  cancel();
  gtk_widget_destroy(window_);
  view_ = nullptr;
  window_ = nullptr;
  // Bound calls still running use the bindings; let them finish.
  std::unique_lock lk(callsMu_);
  // The call threads use this object through a plain pointer, so run may not return before the
  // count is zero. There is no time limit: a bound function that takes long delays the exit by as
  // much.
  callsDone_.wait(lk, [&] { return calls_ == 0; });
  return {};
}

}  // namespace

// The flag serves a request made before the loop starts, the idle function one made while it runs.
// The close question is not asked on this road.
void RequestQuit() {
  quitRequested = true;
  g_idle_add(
      [](gpointer) -> gboolean {
        // With no loop running there is nothing to end, and the call is left out.
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Blocks until the window has closed and its calls have finished. The calling thread becomes the
// GTK thread.
Result<void> Run(const WindowOptions& o) {
  Window w(o);
  return w.run();
}

}  // namespace ovl::shell::gtk
