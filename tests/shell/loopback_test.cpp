// The loopback shell over real HTTP: the page, calls and events with the token, quitting, and the
// address it listens on.
#include "shell/loopback/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.h"
#include "app/bind.h"
#include "shell/page.h"
#include "support/tempdir.h"

namespace ovl::shell::loopback {
namespace {

using namespace std::chrono_literals;
using ovl::testing::TempDir;

// Waits bounded by it return as soon as their condition holds, so its length costs time only when
// something fails. The poll calls further down take milliseconds and spell the same bound as
// 20000.
constexpr auto kBound = 20s;  // a generous bound on waits for things that happen at once

// An event stream read on a thread of its own.
class EventClient {
 public:
  // Starts the reading thread from the body, when the lock, the text and the flags it touches are
  // already constructed. The thread then stays inside one Get for as long as the stream lasts.
  EventClient(int port, const std::string& path) : client_("127.0.0.1", port) {
    // Longer than kBound, so a quiet stream outlasts a single wait instead of ending on the
    // client's own timeout and setting ended_.
    client_.set_read_timeout(60s);
    // The path is captured by value because callers pass the temporary that withToken returns.
    thread_ = std::thread([this, path] {
      // The receiver gets the body in pieces that may cut an event anywhere, so they are joined in
      // text_ and searched there. Returning true keeps the stream open.
      client_.Get(path, [this](const char* d, size_t n) {
        std::lock_guard lk(mu_);
        text_.append(d, n);
        cv_.notify_all();
        return true;
      });
      // Reached when Get returns for whatever reason: the server ended the stream, the connection
      // broke, or the destructor stopped the client. ended_ therefore says that the stream is
      // over, not that it ended cleanly.
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // stop() makes a Get that is still reading return; without it the join would last until the
  // server ends the stream or the read times out. The join has to come before the members go,
  // since the thread uses them.
  ~EventClient() {
    client_.stop();
    thread_.join();
  }
  // Waits until want arrives after what the previous wait found.
  bool waitFor(const std::string& want) {
    // The predicate runs with mu_ held and moves seen_ only on a match. Finding the 7 characters
    // of "retry: " at offset 0 sets seen_ to 7, so waiting for the same text again needs a second
    // occurrence. After a timeout seen_ is unchanged.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] {
      auto at = text_.find(want, seen_);
      if (at == std::string::npos) return false;
      seen_ = at + want.size();
      return true;
    });
  }
  bool waitEnd() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kBound, [&] { return ended_; });
  }
  // Returns a copy, so a test can parse it without the lock while the thread may still be
  // appending.
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  // Offset in text_ just past the last match of waitFor; guarded by mu_, like text_ and ended_.
  size_t seen_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

// A TCP connection to host:port; -1 with errno when it is refused.
int dial(int family, const char* host, int port, int rcvbuf = 0) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect because the window is negotiated during the handshake; a later change would
  // not have the full effect. 0 leaves the system's default.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  int rc;
  // Any family other than AF_INET is treated as IPv6.
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // close may overwrite errno, and callers report it or compare it with ECONNREFUSED, so the
    // value from connect is kept across the call.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Gives each test an application on a temporary folder, a started shell in front of it and an HTTP
// client for that shell's port. Requests go from client through the shell into the bindings made
// from app, and what they change can be read back from store. Tests may stop or replace the shell
// themselves; TearDown copes with both.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Settings s = config::DefaultSettings();
    s.GameDir = (tmp / "game").string();
    // An address on this machine, so that fetching the manifest could not leave it.
    s.ManifestURL = "http://127.0.0.1:9/manifest.json";
    app = std::make_unique<app::App>(store, s, "");
    auto l = LoopbackShell::Listen({.OnQuit = [this] { ++quits; }});
    // A failed ASSERT only leaves SetUp. shell is then still null, which is why TearDown checks
    // it.
    ASSERT_TRUE(l) << l.error().Message();
    shell = *l;
    // The application gets its shell before Start is given the operations, so it already knows the
    // shell when the first call arrives.
    app->startup(Context(), shell);
    shell->Start(app::Bindings(*app));
    client = std::make_unique<httplib::Client>("127.0.0.1", shell->Port());
    client->set_read_timeout(kBound);
  }
  void TearDown() override {
    // The shell goes first because its table was made from *app. After a test that already stopped
    // the shell this is a second Stop, which must do no harm.
    if (shell) shell->Stop();
    app.reset();
  }

  // Adds the query with a "?", so path must not have one already.
  std::string withToken(const std::string& path) { return path + "?token=" + shell->Token(); }
  // POSTs body to path with the token; the answer's JSON.
  json::Json call(const std::string& name, const std::string& body) {
    // The checks here are EXPECT, since ASSERT can be used only in functions that return void. A
    // failed request therefore gives back an empty Json, and the caller's own checks fail too.
    auto r = client->Post(withToken("/call/" + name), body, "application/json");
    EXPECT_TRUE(r) << httplib::to_string(r.error());
    if (!r) return {};
    // Holds for operations that fail as well: their answer is also a 200, and "ok" in the body
    // tells them apart.
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    auto doc = json::Parse(r->body);
    EXPECT_TRUE(doc) << r->body;
    return doc ? *doc : json::Json();
  }

  // Declared before store, whose folder lies inside it, so it is constructed first and outlives
  // the store.
  TempDir tmp;
  config::Store store{tmp / "cfg"};
  std::unique_ptr<app::App> app;
  std::shared_ptr<LoopbackShell> shell;
  std::unique_ptr<httplib::Client> client;
  // Atomic because OnQuit may run on another thread than the one that reads the count.
  std::atomic<int> quits{0};
};

TEST_F(LoopbackTest, ThePageIsServedWithoutTheToken) {
  ASSERT_FALSE(PageFiles().empty());
  for (const auto& f : PageFiles()) {
    // Sent as it is, also to a client that would take it compressed.
    auto r = client->Get(std::string(f.Path), {{"Accept-Encoding", "br, gzip, deflate"}});
    ASSERT_TRUE(r) << f.Path;
    EXPECT_EQ(r->status, 200) << f.Path;
    EXPECT_FALSE(r->has_header("Content-Encoding")) << f.Path;
    EXPECT_EQ(r->get_header_value("Content-Type"), f.MimeType) << f.Path;
    EXPECT_EQ(r->body, f.Bytes) << f.Path;
  }
  const PageFile* index = FindPageFile("/index.html");
  ASSERT_NE(index, nullptr);
  // The page ignores the query: a wrong token neither blocks it nor changes its bytes.
  for (const char* path : {"/", "/?token=0123", "/index.html?token=wrong"}) {
    auto r = client->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r->body, index->Bytes) << path;
  }
  // A call or a window request made with GET is simply an unknown path, so it gives 404 and not
  // the 403 of a missing token. A slash after a file name is not dropped either.
  for (const char* path : {"/nope.js", "/index.html/", "/call/GetBootstrap", "/window/quit", "/../CMakeLists.txt"}) {
    auto r = client->Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

TEST_F(LoopbackTest, CallsGoThroughTheOperationsTable) {
  auto boot = call("GetBootstrap", "[]");
  EXPECT_EQ(boot["ok"], true) << boot.dump();
  EXPECT_EQ(boot["result"]["launcherVersion"], "1.3.1");
  EXPECT_EQ(boot["result"]["settings"]["gameDir"], (tmp / "game").string());
  EXPECT_FALSE(boot.contains("error"));

  auto saved = call("SaveSettings", R"([{"gameDir": "/srv/game", "memoryMB": 0}])");
  EXPECT_EQ(saved["ok"], true) << saved.dump();
  // Read through the fixture's own store and not over HTTP, so an answer that merely claims
  // success would not pass.
  EXPECT_EQ(store.LoadSettings().Value.GameDir, "/srv/game") << "the call reached the application";

  struct Case {
    const char *name, *body, *error;
  };
  // Arguments are counted from 1 in the messages: for "[1]" the number itself is at fault, for
  // "[]" the first argument is absent. call() has already checked that these failures come with
  // status 200.
  for (const auto& c : std::vector<Case>{
           {"Nope", "[]", R"(unknown operation "Nope")"},
           {"ProbeJava", "[1]", "argument 1: number is not of the expected type"},
           {"ProbeJava", "[]", "argument 1 is missing"},
       }) {
    auto r = call(c.name, c.body);
    EXPECT_EQ(r["ok"], false) << c.name << " " << c.body;
    EXPECT_EQ(r["error"], c.error) << c.name << " " << c.body;
    EXPECT_FALSE(r.contains("result"));
  }
}

TEST_F(LoopbackTest, ABodyThatIsNotAnArrayIsRefused) {
  // Malformed text and valid JSON of another kind get the same message. "\"[]\"" is a string that
  // merely contains brackets, and "[] []" is a good array with something after it, which must not
  // be ignored.
  for (const char* body : {"", "{}", "null", "1", R"("[]")", "[1,", "not json", "[] []"}) {
    auto r = call("GetBootstrap", body);
    EXPECT_EQ(r["ok"], false) << body;
    EXPECT_EQ(r["error"], "GetBootstrap: the request body must be a JSON array of arguments") << body;
  }
}

TEST_F(LoopbackTest, EverythingButThePageNeedsTheToken) {
  std::string t = shell->Token();
  ASSERT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  std::string flipped = t;
  // Changes just the last character and keeps the length: a token ending in "a" now ends in "0",
  // one ending in "0" ends in "1". A comparison that stops early would let it through.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upper = t;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // No query, an empty token, one wrong character, one character too many, one too few, and the
  // right token under another name.
  std::vector<std::string> queries = {
      "", "?token=", "?token=" + flipped, "?token=" + t + "0", "?token=" + t.substr(0, 31), "?tok=" + t};
  // A token of digits alone has no upper-case form; upper would then be the valid token and must
  // not be in the list.
  if (upper != t) queries.push_back("?token=" + upper);
  struct Route {
    const char *method, *path;
  };
  // "/call/Nope" is here because the token has to be checked before the name is looked up: without
  // it, an unknown operation answers like a known one.
  for (const auto& route : std::vector<Route>{{"POST", "/call/GetBootstrap"},
                                              {"POST", "/call/Nope"},
                                              {"POST", "/window/quit"},
                                              {"POST", "/window/minimise"},
                                              {"GET", "/events"}}) {
    for (const auto& q : queries) {
      std::string path = route.path + q;
      auto r = std::string(route.method) == "GET" ? client->Get(path) : client->Post(path, "[]", "application/json");
      ASSERT_TRUE(r) << path;
      EXPECT_EQ(r->status, 403) << route.method << " " << path;
      EXPECT_EQ(r->body.find("launcherVersion"), std::string::npos) << path;
    }
  }
  EXPECT_EQ(quits, 0) << "a quit without the token was obeyed";
  EXPECT_EQ(call("GetBootstrap", "[]")["ok"], true) << "the shell still answers";
  // Each shell has a token of its own.
  auto other = LoopbackShell::Listen({});
  // This shell is never started; its token exists as soon as Listen returns.
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->Token(), t);
}

TEST_F(LoopbackTest, EventsReachEveryStreamInOrder) {
  EventClient a(shell->Port(), withToken("/events")), b(shell->Port(), withToken("/events"));
  // Both streams must have sent their opening text before anything is emitted, since an event
  // emitted before a stream is registered would be missing from it.
  ASSERT_TRUE(a.waitFor("retry: ")) << a.text();
  ASSERT_TRUE(b.waitFor("retry: ")) << b.text();

  // From several threads at once; each thread's events keep their order.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([this, t] {
      // The line break in the text is deliberate. A raw one would end the data line of the event,
      // so it has to travel as the JSON escape and come back as a line break after parsing.
      for (int i = 0; i < kEach; ++i)
        shell->Emit("progress", json::Ordered{{"thread", t}, {"seq", i}, {"text", "two\nlines"}});
    });
  for (auto& s : senders) s.join();
  // Emitted after the senders are joined, so it comes last. Once a client has seen it, the
  // progress events before it must be in its text as well.
  shell->Emit("state", json::Ordered{{"phase", "ready"}});
  const std::string last = "event: state\ndata: {\"phase\":\"ready\"}\n\n";
  ASSERT_TRUE(a.waitFor(last)) << a.text();
  ASSERT_TRUE(b.waitFor(last)) << b.text();

  for (EventClient* c : {&a, &b}) {
    std::string text = c->text();
    std::vector<int> next(kThreads, 0);
    size_t pos = 0, events = 0;
    while ((pos = text.find("event: progress\ndata: ", pos)) != std::string::npos) {
      // 22 is the length of the text just found: 15 for "event: progress", 1 for the line break
      // and 6 for "data: ". pos now stands on the first byte of the JSON.
      pos += 22;
      auto end = text.find("\n\n", pos);
      ASSERT_NE(end, std::string::npos);
      auto doc = json::Parse(std::string_view(text).substr(pos, end - pos));
      ASSERT_TRUE(doc) << text.substr(pos, end - pos);
      int t = (*doc)["thread"], i = (*doc)["seq"];
      // Only the order within a thread is fixed; the threads may interleave freely. After seq 0,
      // 1, 2 of a thread, 3 is expected. If 4 comes instead that is one failure, and counting goes
      // on from 5.
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
      EXPECT_EQ((*doc)["text"], "two\nlines");
      ++events;
    }
    // 4 threads with 50 events each make 200 on each stream.
    EXPECT_EQ(events, size_t{kThreads * kEach});
  }
}

TEST_F(LoopbackTest, StreamsEndWhenTheShellStops) {
  EventClient a(shell->Port(), withToken("/events"));
  ASSERT_TRUE(a.waitFor("retry: "));
  shell->Emit("console", json::Ordered::array());
  ASSERT_TRUE(a.waitFor("event: console\ndata: []\n\n"));
  // Stop runs on another thread so that the wait for it can be bounded and a hang reported.
  auto stopped = std::async(std::launch::async, [this] { shell->Stop(); });
  ASSERT_EQ(stopped.wait_for(kBound), std::future_status::ready) << "Stop waits on an open stream";
  // Cleanly or cut short, depending on where the stream was when the server stopped.
  ASSERT_TRUE(a.waitEnd());
  // OnQuit also runs for a plain Stop, not just for a quit request.
  EXPECT_EQ(quits, 1);
  shell->Emit("console", json::Ordered::array());  // after the end: dropped, not queued
  // The inner find gives the first event, which has been waited for above, and the outer one
  // starts a byte later, so it can match only a second event.
  EXPECT_EQ(a.text().find("data: []", a.text().find("data: []") + 1), std::string::npos);
}

TEST_F(LoopbackTest, AClientThatDoesNotReadIsCutOffWithoutHoldingUpOthers) {
  // The fixture's shell is replaced by one with a small backlog. It serves no operations, so the
  // application is not needed and goes after its shell has stopped.
  shell->Stop();
  app.reset();
  constexpr size_t kBacklog = 256 << 10;
  auto l = LoopbackShell::Listen({.StreamBacklog = kBacklog});
  ASSERT_TRUE(l);
  shell = *l;
  shell->Start({});

  // A small receive buffer makes the kernel hold little for this client, so the unread events soon
  // pile up in the shell.
  int fd = dial(AF_INET, "127.0.0.1", shell->Port(), 4096);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // Written by hand on a plain socket, because an HTTP client would keep reading the stream.
  std::string req = "GET /events?token=" + shell->Token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(shell->Port()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // The headers and the first bytes tell that the stream is registered.
  std::string got;
  char buf[4096];
  // The opening text may arrive in several pieces. After this loop nothing is read from fd until
  // all the events are sent.
  while (got.find("retry: ") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << got;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EventClient reader(shell->Port(), withToken("/events"));
  ASSERT_TRUE(reader.waitFor("retry: "));

  // Far more than the socket buffers and the backlog hold, sent no faster than the reading client
  // takes it, so that only the stalled one falls behind.
  const std::string big(4 << 10, 'x');
  constexpr int kEvents = 1536, kBatch = 32;  // 6 MiB; a batch is half the backlog
  for (int i = 0; i < kEvents; ++i) {
    shell->Emit("console", json::Ordered{{"seq", i}, {"text", big}});
    // True for i = 31, 63 and so on up to 1535, which makes 48 pauses. At each one the reading
    // client has caught up before the next 32 events, about 128 KiB, are sent.
    if (i % kBatch == kBatch - 1) {
      // The comma ends the number, so that waiting for event 31 cannot be met by event 310.
      ASSERT_TRUE(reader.waitFor("{\"seq\":" + std::to_string(i) + ",")) << "a reading client lost event " << i;
    }
  }

  // The stalled connection is closed by the shell: reading it ends.
  size_t total = 0;
  // What the kernel still holds is read first; then recv gives 0 for an orderly close or -1 for a
  // reset, and either counts as closed.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the stalled stream is still open after " << total << " bytes";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  // The limit is the text alone, 1536 times 4096 or 6291456 bytes, so a client that got every
  // event would have read more than that.
  EXPECT_LT(total, size_t{kEvents} * big.size()) << "every event reached the stalled client";
  // Cutting one stream off must leave the other in place.
  shell->Emit("state", json::Ordered{{"phase", "after"}});
  EXPECT_TRUE(reader.waitFor("data: {\"phase\":\"after\"}"));
}

TEST_F(LoopbackTest, WindowRequestsAndQuit) {
  EventClient events(shell->Port(), withToken("/events"));
  ASSERT_TRUE(events.waitFor("retry: "));
  for (const char* op : {"minimise", "toggleMaximise", "drag"}) {
    auto r = client->Post(withToken(std::string("/window/") + op), "", "text/plain");
    ASSERT_TRUE(r) << op;
    EXPECT_EQ(r->status, 204) << op;
  }
  auto unknown = client->Post(withToken("/window/fly"), "", "text/plain");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  // Neither the accepted window requests nor the unknown one may end the shell.
  EXPECT_EQ(quits, 0);
  EXPECT_EQ(call("GetBootstrap", "[]")["ok"], true);

  auto waiting = std::async(std::launch::async, [this] { shell->Wait(); });
  // Shows that Wait really blocks. A timeout is the expected result here, so this wait is paid in
  // full on each passing run and is kept short.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  auto r = client->Post(withToken("/window/quit"), "", "text/plain");
  // The quit request must get its own answer before the server goes away.
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 204);
  ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(events.waitEnd()) << "the event stream outlived quit";

  // Nothing is answered any more.
  httplib::Client fresh("127.0.0.1", shell->Port());
  auto after = fresh.Get("/");
  EXPECT_FALSE(after) << after->status;
  // Both are called on a shell that has already ended and must not run OnQuit again.
  shell->Quit();
  shell->Stop();
  EXPECT_EQ(quits, 1) << "OnQuit runs once";
}

TEST_F(LoopbackTest, OnlyTheLoopbackAddressIsListenedOn) {
  const int port = shell->Port();
  EXPECT_EQ(shell->BoundAddress(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(shell->PageURL(), "http://127.0.0.1:" + std::to_string(port) + "/?token=" + shell->Token());
  // Proves that the port can be reached at all; otherwise the refusals below would mean nothing.
  int ok = dial(AF_INET, "127.0.0.1", port);
  EXPECT_GE(ok, 0);
  if (ok >= 0) ::close(ok);
  // Other addresses of this machine: 127.0.0.2 is local too, and ::1 if there is IPv6.
  int other = dial(AF_INET, "127.0.0.2", port);
  EXPECT_LT(other, 0) << "reached on 127.0.0.2";
  if (other < 0) {
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  if (other >= 0) ::close(other);
  // Opening a socket shows whether the system has IPv6. Without it there is nothing to test and
  // the check is skipped.
  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 >= 0) {
    ::close(v6);
    int six = dial(AF_INET6, "::1", port);
    EXPECT_LT(six, 0) << "reached on ::1";
    if (six >= 0) ::close(six);
  }
  shell->Stop();
  EXPECT_EQ(shell->BoundAddress(), "");
}

// Sends request as it is on a connection of its own, from another thread so that a server that stops
// reading cannot hold the test up, and returns all that comes back until the server closes.
std::string exchange(int port, const std::string& request) {
  int fd = dial(AF_INET, "127.0.0.1", port);
  if (fd < 0) return "cannot connect: " + std::string(std::strerror(errno));
  // Makes a blocked recv or send fail after 20 seconds, so a silent server cannot hold the test
  // for ever.
  timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kBound).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  // request is captured by reference, which holds because the thread is joined before this
  // function returns.
  std::thread writer([fd, &request] {
    for (size_t at = 0; at < request.size();) {
      // send may take only part of what is left, so the loop goes on from where it stopped. An
      // error ends it quietly: a server that refuses early closes the connection while the client
      // is still writing.
      ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown before this fails a send that is still blocked, so the join need not wait for its
  // timeout. The descriptor is closed only when the writer has finished with it.
  writer.join();
  ::close(fd);
  return out;
}

// The status code of a raw answer; 0 when there is none.
int statusOf(const std::string& answer) {
  // "HTTP/1.1 " takes 9 characters and the code the next 3, so at least 12 are needed: "HTTP/1.1
  // 431" gives 431. The text of a failed connection gives 0.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// A page elsewhere (or on another name that resolves here) gets nothing: not the page, not a call.
TEST_F(LoopbackTest, OnlyItsOwnAddressAndOriginAreAnswered) {
  const std::string port = std::to_string(shell->Port());
  const std::string own = "127.0.0.1:" + port, local = "localhost:" + port;
  struct Case {
    std::string host;
    // Without a value no Origin header is sent, which differs from the header with the text
    // "null".
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases{
      {own, std::nullopt, 200},
      {local, std::nullopt, 200},
      {"LocalHost:" + port, std::nullopt, 200},
      {own, "http://" + own, 200},
      {local, "http://" + local, 200},
      {"evil.example:" + port, std::nullopt, 421},
      {"evil.example", std::nullopt, 421},
      {"127.0.0.1", std::nullopt, 421},
      {"localhost", std::nullopt, 421},
      {"127.0.0.1:" + std::to_string(shell->Port() + 1), std::nullopt, 421},
      {own + ".evil.example", std::nullopt, 421},
      {"127.0.0.2:" + port, std::nullopt, 421},
      {"[::1]:" + port, std::nullopt, 421},
      {"", std::nullopt, 421},
      {own, "http://evil.example", 403},
      {own, "http://evil.example:" + port, 403},
      {own, "null", 403},
      {own, "https://" + own, 403},
      {own, "http://" + local, 403},
      {local, "http://" + own, 403},
      {own, "http://" + own + "/", 403},
  };
  const std::string home = (tmp / "game").string(), away = "/srv/elsewhere";
  auto save = [](const std::string& dir) { return R"([{"gameDir": ")" + dir + R"(", "memoryMB": 0}])"; };
  // Every case starts with home stored, so a refused call that ran all the same would show as
  // away.
  ASSERT_EQ(call("SaveSettings", save(home))["ok"], true);
  const PageFile* index = FindPageFile("/index.html");
  ASSERT_NE(index, nullptr);
  for (const auto& c : cases) {
    httplib::Headers h{{"Host", c.host}};
    if (c.origin) h.emplace("Origin", *c.origin);
    const std::string what = "Host \"" + c.host + "\", Origin " + (c.origin ? "\"" + *c.origin + "\"" : "none");
    auto page = client->Get("/", h);
    ASSERT_TRUE(page) << what;
    EXPECT_EQ(page->status, c.status) << what;
    EXPECT_EQ(page->body == index->Bytes, c.status == 200) << what;
    // Carries the valid token, so a refusal here can come only from Host or Origin.
    auto saved = client->Post(withToken("/call/SaveSettings"), h, save(away), "application/json");
    ASSERT_TRUE(saved) << what;
    EXPECT_EQ(saved->status, c.status) << what;
    EXPECT_EQ(store.LoadSettings().Value.GameDir, c.status == 200 ? away : home) << what;
    if (c.status == 200) {
      // Puts home back after a case that was allowed to change it, ready for the next one.
      ASSERT_EQ(call("SaveSettings", save(home))["ok"], true);
    }
  }
  // Without a Host, or with two, there is no telling whom a request is for.
  for (const std::string& head : std::vector<std::string>{
           "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: " + own + "\r\nHost: evil.example\r\n",
           "GET / HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own + "\r\nOrigin: http://evil.example\r\n"}) {
    // Sent raw, since an HTTP client would fill in a missing Host. "Connection: close" makes the
    // server end the connection, which is what exchange waits for.
    auto answer = exchange(shell->Port(), head + "Connection: close\r\n\r\n");
    // No Host and two Hosts give 421, a doubled Origin gives 403. In both doubled cases the first
    // value is the right one, so looking at the first alone would not do.
    EXPECT_EQ(statusOf(answer), head.find("Origin") == std::string::npos ? 421 : 403) << head << answer;
  }
}

TEST_F(LoopbackTest, EveryAnswerCarriesThePolicyAndNoReferrer) {
  struct Case {
    const char *method, *path;
    int status;
  };
  // A page, a missing file and a refused call: the headers must not depend on how the request
  // ends.
  for (const auto& c : std::vector<Case>{{"GET", "/", 200},
                                         {"GET", "/index.html", 200},
                                         {"GET", "/nope.js", 404},
                                         {"POST", "/call/GetBootstrap", 403},
                                         {"POST", "/call/GetBootstrap?token=", 403}}) {
    auto r = std::string(c.method) == "GET" ? client->Get(c.path) : client->Post(c.path, "[]", "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kContentSecurityPolicy) << c.path;
    EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer") << c.path;
  }
  auto r = client->Post(withToken("/call/GetBootstrap"), "[]", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer");
  // The refusal of a foreign Host carries the header as well.
  auto refused = client->Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get_header_value("Referrer-Policy"), "no-referrer");
}

// A request's head is held to 100 headers and 32 KiB; past either the answer is 431 and the
// connection ends, however much more the client goes on sending.
TEST_F(LoopbackTest, OversizedHeadsAreRefused) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(shell->Port()) + "\r\n";
  auto request = [&](int headers, size_t valueSize) {
    std::string r = "GET /index.html HTTP/1.1\r\n" + host + "Connection: close\r\n";
    // Starts at 2 because Host and Connection are already two of the headers: request(100, 8) adds
    // fillers 2 to 99, which are 98.
    for (int i = 2; i < headers; ++i)
      r += "X-Filler-" + std::to_string(i) + ": " + std::string(valueSize, 'v') + "\r\n";
    return r + "\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The sizes lie on either side of 32768 bytes: 6 headers hold 4 fillers, about 28000 bytes, and
  // 7 hold 5, about 35000. The last two are far beyond a limit, so the client is still sending
  // when it is refused.
  for (const auto& c : std::vector<Case>{
           {"100 headers", request(100, 8), 200},
           {"101 headers", request(101, 8), 431},
           {"28 KB in 6 headers", request(6, 7000), 200},
           {"35 KB in 7 headers", request(7, 7000), 431},
           {"100,000 headers", request(100000, 8), 431},
           {"8 MB in 1200 headers", request(1200, 7000), 431},
       }) {
    auto answer = exchange(shell->Port(), c.request);
    EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer.substr(0, 200);
    if (c.status == 431) {
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.what;
    }
  }
  EXPECT_EQ(call("GetBootstrap", "[]")["ok"], true) << "the shell still answers";
}

// A page folder replaces the embedded page, and nothing outside it can be read through it.
TEST(LoopbackPageDirTest, ServesTheFolderAndNothingOutsideIt) {
  TempDir tmp;
  auto page = tmp / "page";
  std::filesystem::create_directories(page / "assets");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // shell starts.
  std::ofstream(page / "index.html") << "<p>dev</p>";
  std::ofstream(page / "assets" / "a.js") << "x=1";
  // Lies next to the page folder, where one step up from the page would find it.
  std::ofstream(tmp / "secret.txt") << "secret";
  auto l = LoopbackShell::Listen({.PageDir = page.string()});
  ASSERT_TRUE(l) << l.error().Message();
  (*l)->Start({});
  httplib::Client client("127.0.0.1", (*l)->Port());
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  };
  // A folder is not served or listed. The last three try to climb out: directly, by way of a
  // folder that exists, and with the dots percent-encoded. A null type means that only the status
  // is checked.
  for (const Case& c : std::initializer_list<Case>{
           {"/", 200, "text/html; charset=utf-8", "<p>dev</p>"},
           {"/index.html?token=x", 200, "text/html; charset=utf-8", "<p>dev</p>"},
           {"/assets/a.js", 200, "text/javascript; charset=utf-8", "x=1"},
           {"/assets", 404, nullptr, nullptr},
           {"/missing.css", 404, nullptr, nullptr},
           {"/../secret.txt", 404, nullptr, nullptr},
           {"/assets/../../secret.txt", 404, nullptr, nullptr},
           {"/%2e%2e/secret.txt", 404, nullptr, nullptr},
       }) {
    auto r = client.Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    if (c.type) {
      EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
      EXPECT_EQ(r->body, c.body) << c.path;
    }
  }
  (*l)->Stop();
}

TEST(LoopbackPortTest, AGivenPortIsUsedAndNotShared) {
  int port = 0;
  {
    // Finds a port number that is free; leaving the block gives it up again for the shells below.
    auto probe = LoopbackShell::Listen({});
    ASSERT_TRUE(probe);
    port = (*probe)->Port();
  }  // the bound socket is closed without ever serving
  auto first = LoopbackShell::Listen({.Port = port, .Token = "0123456789abcdef0123456789abcdef"});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)->Port(), port);
  EXPECT_EQ((*first)->PageURL(),
            "http://127.0.0.1:" + std::to_string(port) + "/?token=0123456789abcdef0123456789abcdef");
  (*first)->Start({});
  // Tried while the first shell is serving, so the port is certainly taken.
  auto second = LoopbackShell::Listen({.Port = port});
  ASSERT_FALSE(second) << "two shells on one port";
  EXPECT_EQ(second.error().Message(), "cannot listen on 127.0.0.1:" + std::to_string(port));
  // Ports end at 65535. A number cut to 16 bits would turn 70000 into 4464 and might succeed, so
  // it has to be refused as it is.
  EXPECT_FALSE(LoopbackShell::Listen({.Port = 70000}));
}

// Calls are answered on several threads at once: four calls meet inside the table.
TEST(LoopbackCallsTest, CallsRunAtTheSameTime) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  // The table and what its function captures are declared before the shell and so outlive it.
  std::vector<app::Binding> table{{"Meet", [&](const json::Json& args) -> Result<json::Ordered> {
                                     std::unique_lock lk(mu);
                                     ++inside;
                                     cv.notify_all();
                                     // Waiting releases mu, which lets the other calls in. inside
                                     // is never lowered, so a call that wakes late still sees 4.
                                     // If calls ran one after another, the first would wait alone
                                     // for the whole bound and report met as false.
                                     bool met = cv.wait_for(lk, kBound, [&] { return inside >= 4; });
                                     return json::Ordered{{"met", met}, {"arg", args.at(0)}};
                                   }}};
  auto l = LoopbackShell::Listen({});
  ASSERT_TRUE(l);
  auto shell = *l;
  shell->Start(table);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&shell, i] {
      httplib::Client c("127.0.0.1", shell->Port());
      // Longer than kBound, so that a call that met nobody can still answer false before the
      // client gives up.
      c.set_read_timeout(60s);
      // Each call sends its own number, which comes back as "arg" and shows that answers are not
      // mixed up between connections.
      auto r = c.Post("/call/Meet?token=" + shell->Token(), "[" + std::to_string(i) + "]", "application/json");
      return r ? r->body : httplib::to_string(r.error());
    }));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(calls[i].get(), R"({"ok":true,"result":{"met":true,"arg":)" + std::to_string(i) + "}}");
}

}  // namespace
}  // namespace ovl::shell::loopback
