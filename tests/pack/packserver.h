// The pack server of the synchronisation tests: the test bed's loopback server with files under
// /pack/, request counts per file, and error statuses for chosen files.
#pragma once

#include <set>
#include <string>

#include "loopback/server.h"

namespace ovl::pack::testing {

class PackServer {
 public:
  PackServer() {
    // The test bed's Stop hangs if it comes before the accept loop runs; one answered request
    // proves that loop is running.
    httplib::Client c("127.0.0.1", server_.Port());
    c.set_connection_timeout(30);
    c.set_read_timeout(30);
    (void)c.Get("/ready");
  }
  void Put(const std::string& path, std::string content) {
    paths_.insert(path);
    server_.Serve("/pack/" + path, std::move(content));
  }
  void FailWith(const std::string& path, int status) {
    paths_.insert(path);
    server_.SetFault("/pack/" + path, testbed::Fault{.Status = status});
  }
  void Heal(const std::string& path) { server_.ClearFaults("/pack/" + path); }
  int Requests(const std::string& path) const { return server_.Hits("/pack/" + path); }
  int AllRequests() const {
    int n = 0;
    for (const auto& p : paths_) n += Requests(p);
    return n;
  }
  std::string URL(const std::string& path) const { return server_.URL("/pack/" + path); }

 private:
  testbed::Server server_;
  std::set<std::string> paths_;
};

}  // namespace ovl::pack::testing
