#include "shell/loopback/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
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
// A request's line and headers; a browser's come to a few hundred bytes and a dozen lines.
constexpr size_t kMaxHeadBytes = 32 << 10;
constexpr size_t kMaxHeadLines = 100;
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

// A connection as the server reads it, with each request's head (its line and headers) held to
// kMaxHeadBytes and kMaxHeadLines: the library bounds one header line but not how many come, and
// keeps them all. A head past the limits is answered 431 here, and the connection ends.
class Connection final : public httplib::Stream {
 public:
  Connection(socket_t fd, time_t readSec, time_t writeSec)
      : fd_(fd), readMs_(readSec * 1000), writeMs_(writeSec * 1000) {}

  // Waits up to ms for the next request to begin; false when the client is gone or stays silent.
  bool awaitRequest(int ms) {
    head_ = true, headBytes_ = headLines_ = lineBytes_ = 0;
    return !refused_ && (start_ < end_ || ready(POLLIN, ms));
  }
  bool refused() const { return refused_; }

  bool is_readable() const override { return !refused_ && (start_ < end_ || ready(POLLIN, readMs_)); }
  bool is_writable() const override { return !refused_ && ready(POLLOUT, writeMs_); }

  ssize_t read(char* out, size_t n) override {
    if (refused_ || n == 0) return -1;
    if (start_ == end_) {
      if (!ready(POLLIN, readMs_)) return -1;
      ssize_t got;
      do got = ::recv(fd_, buf_, sizeof buf_, 0);
      while (got < 0 && errno == EINTR);
      if (got <= 0) return got;
      start_ = 0, end_ = static_cast<size_t>(got);
    }
    size_t take = std::min(n, end_ - start_);
    if (head_) {
      // Within the head, one line at most, so that its end is found before any body byte is taken.
      for (size_t i = 0; i < take; ++i) {
        char c = buf_[start_ + i];
        ++headBytes_;
        if (c != '\n') {
          lastCR_ = c == '\r', ++lineBytes_;
          continue;
        }
        ++headLines_;
        take = i + 1;
        if (lineBytes_ == 1 && lastCR_) head_ = false;  // the empty line
        lineBytes_ = 0;
      }
      // The request line comes before the headers.
      if (headBytes_ > kMaxHeadBytes || (head_ && headLines_ > kMaxHeadLines + 1)) return refuse();
    }
    std::memcpy(out, buf_ + start_, take);
    start_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* p, size_t n) override {
    if (refused_ || !ready(POLLOUT, writeMs_)) return -1;
    ssize_t sent;
    do sent = ::send(fd_, p, n, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

  // After a refusal the rest of what the client sends is read and dropped for a while, so that the
  // answer reaches it before the connection is reset.
  void close() {
    if (refused_) {
      ::shutdown(fd_, SHUT_WR);
      char sink[4096];
      for (size_t dropped = 0; dropped < kMaxBody && ready(POLLIN, readMs_);) {
        ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
        if (got <= 0) break;
        dropped += static_cast<size_t>(got);
      }
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }

 private:
  bool ready(short events, int ms) const {
    pollfd p{fd_, events, 0};
    int n;
    do n = ::poll(&p, 1, ms);
    while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }

  ssize_t refuse() {
    static constexpr std::string_view kAnswer =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 33\r\nConnection: close\r\n\r\nThe request's head is too large.\n";
    for (size_t at = 0; at < kAnswer.size();) {
      ssize_t sent = write(kAnswer.data() + at, kAnswer.size() - at);
      if (sent <= 0) break;
      at += static_cast<size_t>(sent);
    }
    refused_ = true;
    return -1;
  }

  template <typename F>
  void address(F name, std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear(), port = 0;
    if (name(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      port = ntohs(in6->sin6_port);
    }
    ip = host;
  }

  const socket_t fd_;
  const int readMs_, writeMs_;
  char buf_[4096];
  size_t start_ = 0, end_ = 0;
  bool head_ = true, lastCR_ = false, refused_ = false;
  size_t headBytes_ = 0, headLines_ = 0, lineBytes_ = 0;
};

// The library's server with its connections read through Connection.
class BoundedServer final : public httplib::Server {
  bool process_and_close_socket(socket_t fd) override {
    Connection conn(fd, read_timeout_sec_, write_timeout_sec_);
    bool ok = false;
    for (size_t left = keep_alive_max_count_;
         left > 0 && svr_sock_ != INVALID_SOCKET && conn.awaitRequest(static_cast<int>(keep_alive_timeout_sec_ * 1000));
         --left) {
      bool closed = false;
      ok = process_request(conn, left == 1, closed, nullptr);
      if (!ok || closed || conn.refused()) break;
    }
    conn.close();
    return ok;
  }
};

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
  BoundedServer server;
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

  // A request must name this server (a page on another name that resolves here, as DNS rebinding makes
  // it, does not) and, when it comes from a page, come from the shell's own page.
  httplib::Server::HandlerResponse addressed(const httplib::Request& req, httplib::Response& res) {
    auto hostAllowed = [&](const std::string& h) {
      for (const char* name : {kHost, "localhost"})
        if (EqualFold(h, Sprintf("%s:%d", name, port))) return true;
      return false;
    };
    const std::string host = req.get_header_value("Host");
    if (req.get_header_value_count("Host") != 1 || !hostAllowed(host)) {
      res.status = 421;
      res.set_content("This server answers only its own address.\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") &&
        (req.get_header_value_count("Origin") != 1 || !EqualFold(req.get_header_value("Origin"), "http://" + host))) {
      res.status = 403;
      res.set_content("Requests from other pages are refused.\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  bool allowed(const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("token") && sameToken(req.get_param_value("token"), token)) return true;
    res.status = 403;
    res.set_content("A token is needed.\n", "text/plain; charset=utf-8");
    return false;
  }

  void routes() {
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return addressed(req, res); });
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
  svr.set_default_headers(
      {{"Content-Security-Policy", std::string(kContentSecurityPolicy)}, {"Referrer-Policy", "no-referrer"}});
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
