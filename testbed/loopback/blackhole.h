// A TCP listener on 127.0.0.1 that accepts connections and never says a word: for connect, TLS
// handshake and header time-outs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovl::testbed {

class Blackhole {
 public:
  Blackhole();
  ~Blackhole();
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  int Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

// Listeners on 127.0.0.1 and ::1 under one port, so that "localhost" has two addresses. Both start
// jammed: their backlogs are full, so the system drops a connection attempt's SYN and the attempt
// hangs, retrying. Opening one lets its next retry through; that connection is never answered.
class LocalhostBlackhole {
 public:
  enum Family { IPv4, IPv6 };
  LocalhostBlackhole();  // aborts when ::1 is unusable; see Usable
  ~LocalhostBlackhole();
  LocalhostBlackhole(const LocalhostBlackhole&) = delete;
  LocalhostBlackhole& operator=(const LocalhostBlackhole&) = delete;
  // Whether this machine has a ::1 to listen on.
  static bool Usable();
  int Port() const { return port_; }
  // Connection attempts of this machine to the port that still wait for an answer to their SYN.
  int Hanging() const;
  void Open(Family f);

 private:
  int listeners_[2] = {-1, -1};
  int fillers_[2] = {-1, -1};
  std::vector<int> accepted_;
  int port_ = 0;
};

}  // namespace ovl::testbed
