#include "loopback/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "loopback/tls.h"

namespace ovl::testbed {
namespace {

constexpr size_t kPiece = 64 * 1024;

std::string gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// "bytes=FIRST-" or "bytes=FIRST-LAST"; nullopt for anything else (multiple ranges included).
struct byteRange {
  int64_t first;
  int64_t last;  // -1: to the end
};
std::optional<byteRange> parseRange(const std::string& v) {
  if (v.rfind("bytes=", 0) != 0 || v.find(',') != std::string::npos) return std::nullopt;
  std::string range = v.substr(6);
  auto dash = range.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  try {
    byteRange r{std::stoll(range.substr(0, dash)), -1};
    if (dash + 1 < range.size()) r.last = std::stoll(range.substr(dash + 1));
    if (r.first < 0 || (r.last >= 0 && r.last < r.first)) return std::nullopt;
    return r;
  } catch (...) {
    return std::nullopt;
  }
}

std::string tempDir() {
  static std::atomic<int> n{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto p = base / ("ovl-testbed-" + std::to_string(rd()) + "-" + std::to_string(n++));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) return p.string();
  }
}

// Calls fn with the descriptor and peer port of every connection open on the local port (the
// server's side of them: nothing else of this process has that local port).
template <class F>
void forEachConnection(int port, F&& fn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0)
      continue;
    if (!fn(fd, ntohs(peer.sin_port))) return;
  }
}

// Ends every connection open on the port, which httplib would leave waiting out its keep-alive
// after a stop.
void shutdownConnections(int port) {
  forEachConnection(port, [](int fd, int) {
    ::shutdown(fd, SHUT_RDWR);
    return true;
  });
}

}  // namespace

std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

Server::Server(Options options) : tls_(options.TLS) {
  if (tls_) {
    TLSMaterial m = MakeTLS();
    dir_ = tempDir();
    caFile_ = dir_ + "/ca.pem";
    std::ofstream(caFile_, std::ios::binary) << m.caPEM;
    svr_ = std::make_unique<httplib::SSLServer>(m.cert.get(), m.key.get());
  } else {
    svr_ = std::make_unique<httplib::Server>();
  }
  int threads = options.Threads;
  svr_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  svr_->set_keep_alive_max_count(100000);
  svr_->set_keep_alive_timeout(2);
  // Clients run in the same, sanitized process on a loaded machine: a client starved for the
  // library's 5 s between connecting and its TLS hello must not find the connection closed.
  svr_->set_read_timeout(30, 0);
  svr_->set_write_timeout(30, 0);
  // The library writes head and body apart; with Nagle the body of a small answer waits for the
  // client's delayed acknowledgement, some 40 ms.
  svr_->set_tcp_nodelay(true);
  int listenFd = -1;
  svr_->set_socket_options([&listenFd](socket_t s) {
    httplib::default_socket_options(s);
    listenFd = s;
  });
  port_ = svr_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "testbed: cannot bind 127.0.0.1\n");
    std::abort();
  }
  // The library listens with a backlog of 5; many clients connecting at once need more.
  if (listenFd >= 0) ::listen(listenFd, 1024);
  svr_->set_socket_options(httplib::default_socket_options);
  auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  svr_->Get(".*", all);
  svr_->Post(".*", all);
  svr_->Put(".*", all);
  svr_->Delete(".*", all);
  svr_->Patch(".*", all);
  svr_->Options(".*", all);
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  // A stop before the accept loop runs would be lost, and the loop would then never end.
  while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

Server::~Server() { Stop(); }

void Server::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  svr_->stop();  // no new connections from here on
  shutdownConnections(port_);
  if (thread_.joinable()) thread_.join();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Server::BaseURL() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

void Server::Handle(const std::string& method, const std::string& pattern, Handler handler) {
  std::lock_guard lk(mu_);
  routes_.push_back(route{method, std::regex(pattern), std::make_shared<const Handler>(std::move(handler))});
}

// Every request comes here; the route table is this server's, under its lock, so that routes may
// be added while it serves.
void Server::dispatch(const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<const Handler> h;
  {
    std::lock_guard lk(mu_);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      bool method = it->method == req.method || (req.method == "HEAD" && it->method == "GET");
      if (method && std::regex_match(req.path, it->pattern)) {
        h = it->handler;
        break;
      }
    }
  }
  if (!h) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  answer(*h, req, res);
}

void Server::Serve(const std::string& path, std::string body, std::string contentType) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  // A large document goes out compressed once, not once per request: a real server keeps such
  // files compressed, and the library's own compression would charge the client's timings with
  // the server's work.
  std::shared_ptr<const std::string> gz;
  if (shared->size() >= 64 * 1024 && (contentType == "application/json" || contentType.starts_with("text/")))
    gz = std::make_shared<const std::string>(gzip(*shared));
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  char tag[48];
  std::snprintf(tag, sizeof tag, "\"%zx-%zx\"", std::hash<std::string>{}(*shared), shared->size());
  Handle("GET", std::regex_replace(path, special, R"(\$&)"),
         [shared, gz, contentType, etag = std::string(tag)](const httplib::Request& req, httplib::Response& res) {
           // A copy the client names by its entity tag is current while the body stays the same.
           std::istringstream tags(req.get_header_value("If-None-Match"));
           for (std::string t; std::getline(tags, t, ',');) {
             t.erase(0, t.find_first_not_of(' '));
             if (t.starts_with("W/")) t.erase(0, 2);
             if (t == etag || t == "*") {
               res.status = 304;
               res.set_header("ETag", etag);
               return;
             }
           }
           res.set_header("ETag", etag);
           if (gz && !req.has_header("Range") &&
               req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
             res.set_content(*gz, contentType.c_str());
             res.set_header("Content-Encoding", "gzip");
             // Or the library compresses the compressed body again.
             auto& headers = const_cast<httplib::Request&>(req).headers;
             headers.erase("Accept-Encoding");
             return;
           }
           res.set_content(*shared, contentType.c_str());
         });
}

void Server::SetFault(const std::string& path, Fault fault, int times) {
  std::lock_guard lk(mu_);
  auto& q = faults_[path];
  q.clear();
  q.push_back(queuedFault{std::move(fault), times});
}

void Server::AddFault(const std::string& path, Fault fault, int times) {
  std::lock_guard lk(mu_);
  faults_[path].push_back(queuedFault{std::move(fault), times});
}

void Server::ClearFaults(const std::string& path) {
  std::lock_guard lk(mu_);
  faults_.erase(path);
}

void Server::SetPrefixFault(const std::string& prefix, Fault fault) {
  std::lock_guard lk(mu_);
  prefixFaults_[prefix] = std::move(fault);
}

void Server::ClearPrefixFault(const std::string& prefix) {
  std::lock_guard lk(mu_);
  prefixFaults_.erase(prefix);
}

void Server::Release() {
  {
    std::lock_guard lk(mu_);
    ++releases_;
  }
  cv_.notify_all();
}

int Server::Hits(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<Recorded> Server::Requests(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? std::vector<Recorded>() : it->second;
}

int Server::TotalHits() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [path, list] : requests_) n += list.size();
  return static_cast<int>(n);
}

void Server::Reset() {
  std::lock_guard lk(mu_);
  faults_.clear();
  prefixFaults_.clear();
  requests_.clear();
}

Fault Server::takeFault(const std::string& path) {
  auto it = faults_.find(path);
  if (it == faults_.end() || it->second.empty()) {
    const Fault* best = nullptr;
    size_t longest = 0;
    for (const auto& [prefix, f] : prefixFaults_)
      if (path.starts_with(prefix) && (!best || prefix.size() > longest)) {
        best = &f;
        longest = prefix.size();
      }
    return best ? *best : Fault{};
  }
  queuedFault& q = it->second.front();
  Fault f = q.fault;
  if (q.times > 0 && --q.times == 0) it->second.pop_front();
  return f;
}

bool Server::pause(Duration d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return stopping_; });
}

void Server::waitRelease() {
  std::unique_lock lk(mu_);
  uint64_t seen = releases_;
  // Bounded, so that a forgotten stall cannot hold a test run for ever.
  cv_.wait_for(lk, std::chrono::seconds(120), [&] { return stopping_ || releases_ != seen; });
}

void Server::answer(const Handler& h, const httplib::Request& req, httplib::Response& res) {
  Fault f;
  {
    std::lock_guard lk(mu_);
    requests_[req.path].push_back(Recorded{req.method, req.path, req.headers});
    f = takeFault(req.path);
  }
  // Ranges are this server's business: the library must not apply them on its own.
  const_cast<httplib::Request&>(req).ranges.clear();
  if (f.Delay > Duration::zero() && !pause(f.Delay)) return;
  if (f.ResetFirst) {
    resetConnection(req);
    return;
  }
  if (f.Status) {
    res.status = f.Status;
    if (!f.RetryAfter.empty()) res.set_header("Retry-After", f.RetryAfter);
    res.set_content("status " + std::to_string(f.Status) + "\n", "text/plain");
    return;
  }
  h(req, res);
  if (res.status == -1 || res.status == 200) applyBody(req, res, f);
}

// The library owns the connection's descriptor and writes the answer after the handler, so the
// socket is swapped for /dev/null under the same number: its close resets the connection (no
// linger), and the library's writes and reads then go nowhere without a SIGPIPE.
void Server::resetConnection(const httplib::Request& req) {
  forEachConnection(port_, [&](int fd, int peerPort) {
    if (peerPort != req.remote_port) return true;
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    ::dup3(null, fd, O_CLOEXEC);
    ::close(null);
    return false;
  });
}

void Server::applyBody(const httplib::Request& req, httplib::Response& res, const Fault& f) {
  if (f.Body) res.headers.erase("Content-Encoding");
  auto body = std::make_shared<const std::string>(f.Body ? *f.Body : std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  if (type.empty()) type = "application/octet-stream";
  auto total = static_cast<int64_t>(body->size());
  int64_t from = 0, to = total;
  res.status = 200;
  if (f.Endless) {
    res.set_chunked_content_provider(type.c_str(), [this, body](size_t offset, httplib::DataSink& sink) {
      if (!pause(Duration::zero())) return false;
      if (offset < body->size()) return sink.write(body->data() + offset, std::min(body->size() - offset, kPiece));
      static const std::string filler = Pattern(kPiece, 7);
      return sink.write(filler.data(), filler.size());
    });
    return;
  }
  if (auto r = parseRange(req.get_header_value("Range")); r && !f.IgnoreRange) {
    if (f.RangeNotSatisfiable || r->first >= total) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(total));
      res.set_content("", "text/plain");
      return;
    }
    from = r->first;
    to = r->last >= 0 ? std::min(r->last + 1, total) : total;
    res.status = 206;
    int64_t shown = f.WrongRangeStart >= 0 ? f.WrongRangeStart : from;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(shown) + "-" + std::to_string(to - 1) + "/" + std::to_string(total));
  }
  const int64_t resetAfter = f.ResetHalfway ? (to - from) / 2 : f.ResetAfter;
  bool plain = f.StallAfter < 0 && resetAfter < 0 && f.TrickleEvery <= Duration::zero();
  if (to == from || plain) {
    res.set_content(body->substr(static_cast<size_t>(from), static_cast<size_t>(to - from)), type.c_str());
    return;
  }
  res.set_content_provider(
      static_cast<size_t>(to - from), type.c_str(),
      [this, body, from, f, resetAfter](size_t offset, size_t length, httplib::DataSink& sink) {
        auto sent = static_cast<int64_t>(offset);
        if (f.StallAfter >= 0 && sent >= f.StallAfter) {
          waitRelease();
          return false;
        }
        if (resetAfter >= 0 && sent >= resetAfter) return false;
        size_t n = std::min(length, kPiece);
        if (f.StallAfter >= 0) n = std::min(n, static_cast<size_t>(f.StallAfter - sent));
        if (resetAfter >= 0) n = std::min(n, static_cast<size_t>(resetAfter - sent));
        if (f.TrickleEvery > Duration::zero()) {
          if (!pause(f.TrickleEvery)) return false;
          n = 1;
        }
        return sink.write(body->data() + from + offset, n);
      });
}

}  // namespace ovl::testbed
