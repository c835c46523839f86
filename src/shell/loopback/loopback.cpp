#include "shell/loopback/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "config/config.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "shell/page.h"

namespace ovl::shell::loopback {
namespace {

using namespace std::chrono_literals;

constexpr auto kPing = 15s;          // a comment on an idle stream, so that a gone client is noticed
constexpr time_t kKeepAliveSec = 2;  // an idle connection holds a thread and delays Stop this long
constexpr size_t kMaxBody = 16 << 20;
constexpr const char* kHost = "127.0.0.1";

bool sameToken(const std::string& got, const std::string& want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string callAnswer(Result<json::Ordered> r) {
  auto out = json::Ordered::object();
  out["ok"] = r.has_value();
  if (r)
    out["result"] = std::move(*r);
  else
    out["error"] = r.error().Message();
  return json::Dump(out, -1);
}

// One connected event stream: what is waiting to be written to it.
struct stream {
  std::deque<std::string> queue;
  size_t bytes = 0;
  bool overflowed = false;  // the client fell too far behind; the stream is closed
};

}  // namespace

struct LoopbackShell::Impl {
  Options options;
  std::string token;
  int port = 0;
  httplib::Server server;
  std::atomic<int> listenFd{-1};
  std::vector<app::Binding> table;  // set before the server's thread starts, read-only after
  std::thread thread;
  std::atomic<bool> listenReturned{false};

  std::mutex mu;  // the fields below
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  bool listening = false;  // the server's loop runs, so server.stop() reaches it
  bool serverStopped = false;
  std::list<std::shared_ptr<stream>> streams;

  // Removes its stream when the response that serves it is gone.
  struct registration {
    Impl* impl;
    std::shared_ptr<stream> s;
    ~registration() {
      std::lock_guard lk(impl->mu);
      impl->streams.remove(s);
    }
  };

  void stopServer() {  // mu held
    if (listening && !serverStopped) {
      serverStopped = true;
      server.stop();
    }
  }

  void quit() {
    std::function<void()> onQuit;
    {
      std::lock_guard lk(mu);
      if (stopping) return;
      stopping = true;
      stopServer();
      onQuit = std::move(options.OnQuit);
    }
    cv.notify_all();
    if (onQuit) onQuit();
  }

  bool allowed(const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("token") && sameToken(req.get_param_value("token"), token)) return true;
    res.status = 403;
    res.set_content("A token is needed.\n", "text/plain; charset=utf-8");
    return false;
  }

  void routes() {
    server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { events(req, res); });
    server.Post(R"(/call/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!allowed(req, res)) return;
      call(req.matches[1].str(), req.body, res);
    });
    server.Post(R"(/window/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!allowed(req, res)) return;
      auto op = req.matches[1].str();
      if (op == "minimise" || op == "toggleMaximise" || op == "drag") {
        res.status = 204;  // a browser tab has no window of ours to move
      } else if (op == "quit") {
        res.status = 204;
        quit();  // the answer still goes out: only new requests are refused
      } else {
        res.status = 404;
      }
    });
    server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // The bytes stay alive for the provider: the embedded ones always, a file's through the pointer.
      std::shared_ptr<const std::string> fromDir;
      std::string_view bytes, type;
      if (options.PageDir.empty()) {
        if (const PageFile* f = FindPageFile(req.path)) bytes = f->Bytes, type = f->MimeType;
      } else if (auto rel = req.path == "/" ? std::string("index.html") : req.path.substr(1); !rel.empty()) {
        auto file = SafeJoin(options.PageDir, rel);
        if (auto read = file ? platform::ReadFile(*file) : Fail(file.error())) {
          fromDir = std::make_shared<const std::string>(std::move(*read));
          bytes = *fromDir, type = MimeTypeFor(rel);
        }
      }
      if (type.empty()) {
        res.status = 404;
        res.set_content("Not found.\n", "text/plain; charset=utf-8");
        return;
      }
      res.set_header("Cache-Control", "no-cache");
      res.set_header("X-Content-Type-Options", "nosniff");
      if (bytes.empty()) {
        res.set_content("", std::string(type));
        return;
      }
      // A provider of known length goes out as it is: on loopback, compressing the script on every
      // request costs far more than sending it.
      res.set_content_provider(bytes.size(), std::string(type),
                               [bytes, fromDir](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
                               });
    });
  }

  void call(const std::string& name, const std::string& body, httplib::Response& res) {
    std::string out;
    auto args = json::Parse(body);
    if (!args || !args->is_array()) {
      out = callAnswer(Fail(Errorf("%s: the request body must be a JSON array of arguments", name)));
    } else {
      try {
        out = callAnswer(app::CallBinding(table, name, *args));
      } catch (const std::exception& e) {
        out = callAnswer(Fail(Errorf("%s: %s", name, e.what())));
      }
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(out, "application/json");
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    auto s = std::make_shared<stream>();
    {
      std::lock_guard lk(mu);
      if (stopping) {
        res.status = 503;
        return;
      }
      // The first bytes tell the client that it is connected, and how soon to come back.
      s->queue.emplace_back("retry: 1000\n\n");
      streams.push_back(s);
    }
    auto reg = std::make_shared<registration>(this, s);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider("text/event-stream", [this, reg](size_t, httplib::DataSink& sink) {
      stream& st = *reg->s;
      std::string out;
      bool end = false;
      {
        std::unique_lock lk(mu);
        bool ready = cv.wait_for(lk, kPing, [&] { return stopping || st.overflowed || !st.queue.empty(); });
        if (st.overflowed) return false;  // drops the connection
        end = stopping;
        if (!ready) out = ": ping\n\n";
        for (auto& m : st.queue) out += m;
        st.queue.clear();
        st.bytes = 0;
      }
      if (!out.empty() && !sink.write(out.data(), out.size())) return false;
      if (end) sink.done();
      return true;
    });
  }

  void emit(std::string_view name, const json::Ordered& payload) {
    std::string msg = "event: ";
    for (char c : name)
      if (c != '\r' && c != '\n') msg += c;
    msg += "\ndata: " + json::Dump(payload, -1) + "\n\n";
    {
      std::lock_guard lk(mu);
      if (stopping || streams.empty()) return;
      for (auto& s : streams) {
        if (s->overflowed) continue;
        if (s->bytes + msg.size() > options.StreamBacklog) {
          s->overflowed = true;
          s->queue.clear();
          s->bytes = 0;
          continue;
        }
        s->queue.push_back(msg);
        s->bytes += msg.size();
      }
    }
    cv.notify_all();
  }
};

Result<std::shared_ptr<LoopbackShell>> LoopbackShell::Listen(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->token = impl->options.Token.empty() ? config::NewToken() : impl->options.Token;
  auto& svr = impl->server;
  size_t threads = static_cast<size_t>(std::max(impl->options.Threads, 2));
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };  // the server owns it
  svr.set_keep_alive_timeout(kKeepAliveSec);
  svr.set_payload_max_length(kMaxBody);
  // Only the listening socket comes here. No SO_REUSEPORT (the library's default): nobody else may
  // bind the same port and take our connections.
  svr.set_socket_options([p = impl.get()](socket_t fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    p->listenFd = fd;
  });
  int want = impl->options.Port;
  if (want < 0 || want > 65535) return Fail(Errorf("the port %d is not a TCP port", want));
  int port = want == 0 ? svr.bind_to_any_port(kHost) : (svr.bind_to_port(kHost, want) ? want : -1);
  if (port <= 0) {
    impl->listenFd = -1;
    return Fail(Errorf("cannot listen on %s:%d", kHost, want));
  }
  impl->port = port;
  impl->routes();
  return std::make_shared<LoopbackShell>(std::move(impl));
}

LoopbackShell::LoopbackShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackShell::~LoopbackShell() { Stop(); }

void LoopbackShell::Start(std::vector<app::Binding> table) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (m.started || m.stopping) return;
    m.started = true;
  }
  m.table = std::move(table);
  m.thread = std::thread([&m] {
    m.server.listen_after_bind();
    m.listenReturned = true;
  });
  // server.stop() is lost on a loop that has not begun; a quit meanwhile is passed on below.
  while (!m.server.is_running() && !m.listenReturned) std::this_thread::sleep_for(1ms);
  std::lock_guard lk(m.mu);
  m.listening = true;
  if (m.stopping) m.stopServer();
}

void LoopbackShell::Stop() {
  Impl& m = *impl_;
  m.quit();
  if (m.thread.joinable()) m.thread.join();
  std::lock_guard lk(m.mu);
  if (!m.listening && m.listenFd >= 0) ::close(m.listenFd);  // bound, never served
  m.listenFd = -1;
}

void LoopbackShell::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [this] { return impl_->stopping; });
}

int LoopbackShell::Port() const { return impl_->port; }
const std::string& LoopbackShell::Token() const { return impl_->token; }
std::string LoopbackShell::PageURL() const {
  return Sprintf("http://%s:%d/?token=%s", kHost, impl_->port, impl_->token);
}

std::string LoopbackShell::BoundAddress() const {
  std::lock_guard lk(impl_->mu);
  int fd = impl_->listenFd;
  if (fd < 0 || impl_->serverStopped) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
  }
  return {};
}

void LoopbackShell::Emit(std::string_view name, const json::Ordered& payload) { impl_->emit(name, payload); }

// No dialog can be put in front of a browser page from here; the question takes the answer that its
// asker marked as the safe one.
Result<std::string> LoopbackShell::Question(const QuestionDialog& d) { return d.DefaultButton; }
Result<std::string> LoopbackShell::ChooseDirectory(const DirectoryDialog&) { return std::string(); }
Result<std::string> LoopbackShell::ChooseFile(const FileDialog&) { return std::string(); }
void LoopbackShell::OpenBrowser(const std::string& url) { (void)platform::OpenWithDesktop(url); }
std::string LoopbackShell::BuildType() { return "dev"; }
void LoopbackShell::Quit() { impl_->quit(); }

}  // namespace ovl::shell::loopback
