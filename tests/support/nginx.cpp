/*
 * Runs a real nginx as a child process for tests. Start creates the certificates, picks the ports,
 * writes one configuration file and launches nginx, then dials each listener until it accepts a
 * connection. Everything nginx reads or writes is kept under dir_, from which the log accessors
 * read. Stop ends the child and reaps it, and the destructor does the same, so a test should call
 * Stop before relying on a complete access log.
 */
#include "support/nginx.h"

#include <openssl/pem.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "base/format.h"
#include "loopback/tls.h"
#include "platform/net.h"
#include "support/tempdir.h"

namespace ovl::testing {
namespace {

using namespace std::chrono_literals;

// Either pointer may be null to leave that part out. The file is closed even after a failed write,
// and the close result counts because buffered data may only reach the disk then.
bool writePEM(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  if (!f) return false;
  bool ok = (!cert || PEM_write_X509(f, cert) == 1) &&
            (!key || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  return std::fclose(f) == 0 && ok;
}

// A port that was free a moment ago; nginx binds it right after.
int freePort() {
  // Port 0 asks the system to choose a free port; 0 is returned when listening fails.
  auto l = platform::TCPListener::Listen("127.0.0.1:0");
  return l ? l->Port() : 0;
}

}  // namespace

Nginx::Nginx(std::filesystem::path dir) : dir_(std::move(dir)) {}

Nginx::~Nginx() { Stop(); }

::testing::AssertionResult Nginx::Start(const Options& o) {
  auto tls = testbed::MakeTLS();
  std::filesystem::create_directories(Root());
  std::filesystem::create_directories(dir_ / "tmp");
  if (!writePEM(CAFile(), tls.ca.get(), nullptr) || !writePEM(dir_ / "cert.pem", tls.cert.get(), nullptr) ||
      !writePEM(dir_ / "key.pem", nullptr, tls.key.get()))
    return ::testing::AssertionFailure() << "cannot write the certificate files under " << dir_;
  // A port of 0 marks a listener that was not requested, and the dialling loop below skips it.
  port_ = o.Plain ? freePort() : 0;
  tlsPort_ = o.TLS ? freePort() : 0;
  while (o.Plain && o.TLS && tlsPort_ == port_ && port_ != 0) tlsPort_ = freePort();
  if ((o.Plain && port_ == 0) || (o.TLS && tlsPort_ == 0))
    return ::testing::AssertionFailure() << "no free loopback port";

  const std::string d = dir_.string();
  std::string servers;
  if (o.Plain)
    servers += Sprintf("  server {\n    listen 127.0.0.1:%d;\n    root %s/root;\n%s\n  }\n", port_, d, o.Directives);
  if (o.TLS)
    servers += Sprintf(
        "  server {\n    listen 127.0.0.1:%d ssl http2;\n    ssl_certificate %s/cert.pem;\n"
        "    ssl_certificate_key %s/key.pem;\n    root %s/root;\n%s\n  }\n",
        tlsPort_, d, d, d, o.Directives);
  // In the foreground and in one process, so that it is this handle's child and ends with it.
  WriteAll(dir_ / "nginx.conf", Sprintf(R"(daemon off;
master_process off;
pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 512; }
http {
  log_format probe '%s';
  access_log %s/access.log probe;
  client_body_temp_path %s/tmp;
  proxy_temp_path %s/tmp;
  fastcgi_temp_path %s/tmp;
  uwsgi_temp_path %s/tmp;
  scgi_temp_path %s/tmp;
%s}
)",
                                        d, d, o.LogFormat, d, d, d, d, d, d, servers));
  auto proc = platform::Process::Start(
      platform::SpawnOptions{.Program = "nginx", .Args = {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"}});
  if (!proc) return ::testing::AssertionFailure() << "nginx is not installed: " << proc.error().Message();
  proc_.emplace(std::move(*proc));

  for (int port : {port_, tlsPort_}) {
    if (port == 0) continue;
    bool up = false;
    // With connections refused at once, 400 tries 25 ms apart give about ten seconds per port. An
    // [emerg] line in the error log means nginx gave up, so waiting on is pointless.
    for (int i = 0; i < 400 && !up; ++i) {
      up = platform::DialTCP(Sprintf("127.0.0.1:%d", port), 1s).has_value();
      if (!up && ErrorLog().find("[emerg]") != std::string::npos) break;
      if (!up) std::this_thread::sleep_for(25ms);
    }
    if (!up) {
      // Stopping first means nginx has exited by the time its error log is read for the message.
      Stop();
      return ::testing::AssertionFailure() << "nginx did not answer on port " << port << ": " << ErrorLog();
    }
  }
  return ::testing::AssertionSuccess();
}

// Does nothing when nginx is not running, so it can be called repeatedly. Wait must follow the
// signal, as only the exit guarantees that the logs are finished.
void Nginx::Stop() {
  if (!proc_) return;
  // A fast shutdown: nginx still logs every request it had finished answering.
  (void)::kill(proc_->Pid(), SIGTERM);
  (void)proc_->Wait();
  proc_.reset();
}

// The path is appended straight after the port, so it should begin with a slash.
std::string Nginx::URL(std::string_view path) const { return Sprintf("http://127.0.0.1:%d%s", port_, path); }
std::string Nginx::TLSURL(std::string_view path) const { return Sprintf("https://127.0.0.1:%d%s", tlsPort_, path); }
std::string Nginx::AccessLog() const { return ReadAll(dir_ / "access.log"); }
std::string Nginx::ErrorLog() const { return ReadAll(dir_ / "error.log"); }

}  // namespace ovl::testing
