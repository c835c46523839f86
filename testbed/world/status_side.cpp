/*
 * Answers the server list ping on a loopback socket with one thread per connection, and misbehaves
 * when a test asks for it. The accept loop adds a record and starts serve, which reads until both
 * request packets are whole, copies mode and texts, answers, and in most modes drains until the
 * client closes. mu_ guards the mode, the texts and the records, and cv_ wakes WaitRequests. Each
 * wait also polls the stop_ pipe, through which the destructor ends the threads.
 */
#include "world/status_side.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/base64.h"

namespace ovl::testbed {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// The game's wire format, written here on its own so that the launcher's encoder is checked
// against an independent one.
void putVarInt(std::string& out, uint32_t v) {
  // Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC 02,
  // and 0 is a single zero byte.
  while (v > 0x7f) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::string frame(int id, const std::string& payload) {
  std::string body;
  putVarInt(body, static_cast<uint32_t>(id));
  body += payload;
  std::string out;
  // The length counts the ID and the payload but not itself.
  putVarInt(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

std::string statusAnswer(int id, const std::string& json) {
  std::string payload;
  // The text carries its own length inside the packet's: "{}" under ID 0 becomes 04 00 02 7B 7D.
  putVarInt(payload, static_cast<uint32_t>(json.size()));
  return frame(id, payload + json);
}

// A VarInt at data[pos]; nullopt when the bytes end before it does.
std::optional<uint32_t> takeVarInt(const std::string& data, size_t& pos) {
  uint32_t v = 0;
  // Five bytes are the most a 32-bit value needs; a fifth one that still announces more also ends
  // in nullopt. AC 02 reads as 44 + 2 * 128 = 300.
  for (int i = 0; i < 5 && pos < data.size(); ++i) {
    auto b = static_cast<uint8_t>(data[pos++]);
    v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Whether data starts with two whole packets: the handshake and the status request.
bool wholeRequest(const std::string& data) {
  size_t pos = 0;
  for (int packets = 0; packets < 2; ++packets) {
    auto len = takeVarInt(data, pos);
    // Only lengths are looked at, not IDs or contents. pos never passes data.size(), so the
    // subtraction cannot wrap.
    if (!len || data.size() - pos < *len) return false;
    pos += *len;
  }
  return true;
}

void pngChunk(std::string& png, const char* type, const std::string& data) {
  auto be32 = [&png](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png += static_cast<char>(v >> s & 0xff);
  };
  // The length counts the data alone, while the checksum covers type and data.
  be32(static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A 64x64 RGBA picture of noise, which does not compress: about 22 KB as Base64.
std::string favicon() {
  constexpr int side = 64;
  std::string raw;
  // A fixed start value gives the same picture on each run.
  uint32_t x = 0x2545f491;
  for (int y = 0; y < side; ++y) {
    raw += '\0';  // filter: none
    for (int i = 0; i < side * 4; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      raw += static_cast<char>(i % 4 == 3 ? 0xff : x & 0xff);
    }
  }
  // compress needs room for the worst case and then sets size to the bytes it wrote, to which the
  // buffer is cut.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string deflated(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(deflated.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size())) != Z_OK)
    die("testbed status favicon");
  deflated.resize(size);
  // Width and height, highest byte first, then 8 bits a channel and colour type 6, which is RGBA.
  std::string ihdr = {0, 0, 0, side, 0, 0, 0, side, 8, 6, 0, 0, 0};
  std::string png = "\x89PNG\r\n\x1a\n";
  pngChunk(png, "IHDR", ihdr);
  pngChunk(png, "IDAT", deflated);
  pngChunk(png, "IEND", "");
  return "data:image/png;base64," + Base64Encode(png);
}

}  // namespace

const std::string& StatusSide::DefaultStatus() {
  static const std::string json = [] {
    using ojson = nlohmann::ordered_json;
    // kMOTD is this text without colour codes, outer whitespace and the "translate" part, so the
    // two have to change together.
    ojson description = {
        {"text", "\n  \u00a7aOrvessa "},
        {"bold", false},
        {"extra",
         ojson::array(
             {ojson{{"text", "\u00a7lTest "}, {"color", "gold"}, {"extra", ojson::array({{{"text", "World"}}})}},
              " \u00a77\u2013 welcome", ojson{{"translate", "menu.online"}, {"color", "gray"}}, "\u00a7r  "})}};
    ojson status = {{"version", {{"name", kVersion}, {"protocol", kProtocol}}},
                    {"players",
                     {{"max", kMax},
                      {"online", kOnline},
                      {"sample", ojson::array({{{"name", "Alice"}, {"id", "4566e69f-c907-48ee-8d71-d7ba5aa00d20"}},
                                               {{"name", "Bob"}, {"id", "9a1b4f5e-3c2d-4e6f-8a7b-0c1d2e3f4a5b"}},
                                               {{"name", "Carol"}, {"id", "0f1e2d3c-4b5a-4697-8877-665544332211"}}})}}},
                    {"description", description},
                    {"favicon", favicon()},
                    {"enforcesSecureChat", false}};
    return status.dump();
  }();
  return json;
}

StatusSide::StatusSide() : status_(DefaultStatus()) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) die("testbed status side: pipe");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still 0, so the system picks a free one and getsockname reads it back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("testbed status side");
  port_ = ntohs(a.sin_port);
  // Started last, because the thread uses listener_ and stop_ at once.
  acceptor_ = std::thread([this] { accept(); });
}

StatusSide::~StatusSide() {
  // Nobody reads this byte, so the pipe stays readable for each thread that polls it. The
  // descriptors are closed only after the joins, as the threads still use them.
  char b = 1;
  (void)!::write(stop_[1], &b, 1);
  acceptor_.join();
  for (auto& t : conns_) t.join();  // the acceptor is gone: nobody adds to conns_ now
  ::close(listener_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

std::string StatusSide::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void StatusSide::SetStatus(std::string json) {
  std::lock_guard lk(mu_);
  status_ = std::move(json);
}

void StatusSide::SetMode(Mode m) {
  std::lock_guard lk(mu_);
  mode_ = m;
}

void StatusSide::SetRaw(std::string bytes) {
  std::lock_guard lk(mu_);
  // Bytes and mode change under one lock, so no connection answers in Raw mode with the earlier
  // bytes.
  raw_ = std::move(bytes);
  mode_ = Mode::Raw;
}

void StatusSide::Reset() {
  std::lock_guard lk(mu_);
  mode_ = Mode::Normal;
  status_ = DefaultStatus();
  raw_.clear();
  // The records are hidden, not erased: connections still running write to theirs by index.
  shown_ = records_.size();
}

std::vector<std::string> StatusSide::Received() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (size_t i = shown_; i < records_.size(); ++i) out.push_back(records_[i].bytes);
  return out;
}

bool StatusSide::WaitRequests(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] {
    size_t done = 0;
    // Counts connections whose request is whole since the last Reset; on a timeout the wait
    // returns false.
    for (size_t i = shown_; i < records_.size(); ++i) done += records_[i].requested;
    return done >= n;
  });
}

void StatusSide::accept() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) die("testbed status side: poll");
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    // Non-blocking, so that a connection waits only in poll, where it also sees stop_.
    int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    std::lock_guard lk(mu_);
    // Adding the record and taking its index happen under one lock. The new thread keeps the
    // index, not a reference, as the vector may move its records when it grows.
    records_.emplace_back();
    conns_.emplace_back([this, c, index = records_.size() - 1] {
      serve(c, index);
      ::close(c);
    });
  }
}

bool StatusSide::sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (p[1].revents != 0) return false;
  }
  return true;
}

bool StatusSide::receive(int fd, size_t index, std::string* got) {
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (p[1].revents != 0) return false;
    if (p[0].revents == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // 0 means that the client closed; other errors end the connection the same way.
    if (n <= 0) return false;
    if (got) got->append(buf, static_cast<size_t>(n));
    std::lock_guard lk(mu_);
    records_[index].bytes.append(buf, static_cast<size_t>(n));
    return true;
  }
}

void StatusSide::drain(int fd, size_t index) {
  while (receive(fd, index, nullptr)) {
  }
}

void StatusSide::serve(int fd, size_t index) {
  // The request first: handshake and status request, however the client splits them.
  std::string got;
  // A client that leaves early returns here without counting as a request.
  while (!wholeRequest(got))
    if (!receive(fd, index, &got)) return;
  Mode mode;
  std::string status, raw;
  {
    // The copies let a slow send go on without the lock, and a later SetMode does not touch an
    // answer under way.
    std::lock_guard lk(mu_);
    records_[index].requested = true;
    mode = mode_;
    status = status_;
    raw = raw_;
  }
  // Told before answering, so WaitRequests also returns in Silent mode.
  cv_.notify_all();

  switch (mode) {
    case Mode::Normal:
    case Mode::WrongID:
      if (!sendAll(fd, statusAnswer(mode == Mode::WrongID ? 1 : 0, status))) return;
      break;
    case Mode::Oversized: {
      std::string head;
      putVarInt(head, static_cast<uint32_t>(kOversizedLength));
      head = std::string(1, '\0') + head;  // packet ID 0, then the text's length
      std::string length;
      // The length takes 4 bytes, so head has 5 and the packet announces 2,097,158 bytes, of which
      // just those 5 are sent.
      putVarInt(length, static_cast<uint32_t>(head.size() + kOversizedLength));
      if (!sendAll(fd, length + head)) return;
      drain(fd, index);  // the rest never comes
      return;
    }
    case Mode::Silent:
      drain(fd, index);
      return;
    case Mode::CloseMidway: {
      std::string answer = statusAnswer(0, status);
      // The length in front still names the whole packet, so the client can tell that the answer
      // was cut.
      sendAll(fd, answer.substr(0, answer.size() / 2));
      return;
    }
    case Mode::Raw:
      if (!sendAll(fd, raw)) return;
      break;
  }
  // Closing only our side lets the client read all of the answer before it sees the end.
  ::shutdown(fd, SHUT_WR);
  // Reading on also avoids closing with unread bytes, which would reset the connection and could
  // cost the client the answer. A ping sent now is recorded but not answered.
  drain(fd, index);
}

}  // namespace ovl::testbed
