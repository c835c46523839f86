// A real nginx on loopback serving a folder: a plain HTTP/1.1 listener, a TLS listener offering
// HTTP/2 with a certificate of a throw-away CA, or both. Its access log shows what clients spoke.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace ovl::testing {

class Nginx {
 public:
  struct Options {
    bool Plain = false;                                  // an HTTP/1.1 listener without TLS
    bool TLS = true;                                     // a TLS listener offering HTTP/2
    std::string LogFormat = "$server_protocol $status";  // one access log line per request; no single quote
    std::string Directives{};  // added to every server block, e.g. locations that answer with a status
  };

  // Its configuration, certificates, logs and served folder (Root) live under dir.
  explicit Nginx(std::filesystem::path dir);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Starts nginx and waits until every listener answers; fails (with the error log) when nginx is
  // missing or does not come up.
  ::testing::AssertionResult Start(const Options& options);
  // Ends nginx and waits for it: afterwards the access log holds every request it answered.
  void Stop();

  std::filesystem::path Root() const { return dir_ / "root"; }
  std::filesystem::path CAFile() const { return dir_ / "ca.pem"; }
  int Port() const { return port_; }
  int TLSPort() const { return tlsPort_; }
  // "http://127.0.0.1:<Port>" and "https://127.0.0.1:<TLSPort>" followed by path.
  std::string URL(std::string_view path) const;
  std::string TLSURL(std::string_view path) const;
  std::string AccessLog() const;
  std::string ErrorLog() const;

 private:
  std::filesystem::path dir_;
  int port_ = 0, tlsPort_ = 0;
  std::optional<platform::Process> proc_;  // while it runs
};

}  // namespace ovl::testing
