// The client against a real HTTP/2 server (nginx over TLS on 127.0.0.1): HTTP/2 is negotiated and
// the status still reads as code and reason, although HTTP/2 carries no reason phrase.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "loopback/tls.h"
#include "net/http.h"
#include "platform/net.h"
#include "support/tempdir.h"

namespace ovl::net {
namespace {

using namespace std::chrono_literals;

void writePEM(const std::filesystem::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

class HTTP2Test : public ::testing::Test {
 protected:
  ovl::testing::TempDir dir;
  int port = 0;
  std::string nginx;

  void SetUp() override {
    if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_FAIL() << "nginx is not installed";
    auto tls = testbed::MakeTLS();
    writePEM(dir / "ca.pem", tls.ca.get(), nullptr);
    writePEM(dir / "cert.pem", tls.cert.get(), nullptr);
    writePEM(dir / "key.pem", nullptr, tls.key.get());
    {
      auto l = platform::TCPListener::Listen("127.0.0.1:0");
      ASSERT_TRUE(l);
      port = l->Port();
    }
    std::filesystem::create_directories(dir / "root" / "files");
    ovl::testing::WriteAll(dir / "root" / "files" / "here.txt", "hello over h2");
    std::filesystem::create_directories(dir / "tmp");
    std::string d = dir.path().string();
    ovl::testing::WriteAll(dir / "nginx.conf", Sprintf(R"(pid %s/nginx.pid;
error_log %s/error.log;
events { worker_connections 64; }
http {
  log_format proto '$server_protocol $status';
  access_log %s/access.log proto;
  client_body_temp_path %s/tmp;
  proxy_temp_path %s/tmp;
  fastcgi_temp_path %s/tmp;
  uwsgi_temp_path %s/tmp;
  scgi_temp_path %s/tmp;
  server {
    listen 127.0.0.1:%d ssl http2;
    ssl_certificate %s/cert.pem;
    ssl_certificate_key %s/key.pem;
    root %s/root;
  }
}
)",
                                                       d, d, d, d, d, d, d, d, port, d, d, d));
    nginx = Sprintf("nginx -p %s -c %s/nginx.conf -e %s/error.log -g 'master_process off;'", d, d, d);
    ASSERT_EQ(std::system(nginx.c_str()), 0) << ovl::testing::ReadAll(dir / "error.log");
    bool up = false;
    for (int i = 0; i < 400 && !up; ++i) {
      up = platform::DialTCP(Sprintf("127.0.0.1:%d", port), 1s).has_value();
      if (!up) std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(up) << "nginx did not answer";
  }

  void TearDown() override {
    if (!nginx.empty()) (void)std::system((nginx + " -s stop").c_str());
  }
};

TEST_F(HTTP2Test, StatusTextOverHTTP2) {
  Options o;
  o.CABundle = (dir / "ca.pem").string();
  Client client(o);
  Context bg;
  struct row {
    std::string path;
    int code;
    std::string status, body;
  } rows[] = {
      {"/files/here.txt", 200, "200 OK", "hello over h2"},
      {"/files/missing.txt", 404, "404 Not Found", ""},
  };
  for (const auto& r : rows) {
    auto resp = client.Get(bg, Sprintf("https://127.0.0.1:%d%s", port, r.path));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Code, r.code);
    EXPECT_EQ(resp->Status, r.status);
    auto body = resp->ReadAll();
    ASSERT_TRUE(body);
    if (!r.body.empty()) {
      EXPECT_EQ(*body, r.body);
    }
  }
  // The server saw HTTP/2 for both requests.
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = ovl::testing::ReadAll(dir / "access.log");
    if (log.find("404") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log, "HTTP/2.0 200\nHTTP/2.0 404\n");
}

}  // namespace
}  // namespace ovl::net
