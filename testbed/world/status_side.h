// The game server of the test world: answers the server list ping on 127.0.0.1 (handshake, status
// request, status answer) with a status that tests may replace, and with faults they switch on. It
// keeps the bytes each connection sent, so that tests can compare the handshake byte for byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovl::testbed {

class StatusSide {
 public:
  enum class Mode {
    Normal,       // the status answer, then the server's side of the connection closes
    WrongID,      // the same answer under packet ID 1
    Oversized,    // announces 2,097,153 bytes of status text, sends none of it and keeps the connection
    Silent,       // reads the request and never answers
    CloseMidway,  // half of the answer, then the connection is closed
    Raw,          // the bytes given to SetRaw instead of the answer
  };

  // What the default status says; kMOTD is its description as plain text.
  static constexpr int kOnline = 3, kMax = 20, kProtocol = 767;
  static constexpr const char* kVersion = "NeoForge 1.21.1";
  static constexpr const char* kMOTD = "Orvessa Test World \u2013 welcome";
  static constexpr size_t kOversizedLength = 2097153;

  // Listens on a free port of 127.0.0.1.
  StatusSide();
  ~StatusSide();
  StatusSide(const StatusSide&) = delete;
  StatusSide& operator=(const StatusSide&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string Address() const;

  // The status JSON answered by default: players with a sample, version, a description with nested
  // "extra" lists and section-sign colour codes around kMOTD, and a 64x64 PNG favicon as a data URL
  // (the whole answer is several times the size of a 4 KiB read).
  static const std::string& DefaultStatus();
  void SetStatus(std::string json);
  void SetMode(Mode m);
  // Sets the bytes of Mode::Raw and switches to it.
  void SetRaw(std::string bytes);
  // Normal mode, the default status, no records.
  void Reset();

  // The bytes read on each connection so far, in the order the connections came.
  std::vector<std::string> Received() const;
  // Waits up to bound for n connections to have sent a whole request (handshake and status request).
  bool WaitRequests(size_t n, std::chrono::milliseconds bound) const;

 private:
  void accept();
  void serve(int fd, size_t index);
  // One piece from the client, recorded (and added to got when given); false once the client
  // closed or the side stops.
  bool receive(int fd, size_t index, std::string* got);
  // Reads and records until the client closes or the side stops.
  void drain(int fd, size_t index);
  bool sendAll(int fd, const std::string& data);

  int listener_ = -1;
  int stop_[2] = {-1, -1};  // readable once the destructor runs
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::Normal;
  std::string status_, raw_;
  struct record {
    std::string bytes;
    bool requested = false;  // handshake and status request read whole
  };
  std::vector<record> records_;
  size_t shown_ = 0;  // records before this one were made before the last Reset
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace ovl::testbed
