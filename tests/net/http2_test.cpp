// The client against a real HTTP/2 server (nginx over TLS on 127.0.0.1): HTTP/2 is negotiated and
// the status still reads as code and reason, although HTTP/2 carries no reason phrase.
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "net/http.h"
#include "support/nginx.h"
#include "support/tempdir.h"

namespace ovl::net {
namespace {

using namespace std::chrono_literals;

class HTTP2Test : public ::testing::Test {
 protected:
  ovl::testing::TempDir dir;
  ovl::testing::Nginx nginx{dir.path()};
  int port = 0;

  void SetUp() override {
    std::filesystem::create_directories(nginx.Root() / "files");
    ovl::testing::WriteAll(nginx.Root() / "files" / "here.txt", "hello over h2");
    ASSERT_TRUE(nginx.Start({}));
    port = nginx.TLSPort();
  }
};

TEST_F(HTTP2Test, StatusTextOverHTTP2) {
  Options o;
  o.CABundle = nginx.CAFile().string();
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
    log = nginx.AccessLog();
    if (log.find("404") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log, "HTTP/2.0 200\nHTTP/2.0 404\n");
}

// Responses closed while their transfers are paused on full buffers (the reader took one piece and
// stopped): nothing curl held for them is left behind (the leak checker of the sanitizer builds).
TEST_F(HTTP2Test, ClosingPausedResponsesLeavesNothingBehind) {
  ovl::testing::WriteAll(nginx.Root() / "files" / "big.bin", std::string(4 << 20, 'b'));
  Options o;
  o.CABundle = nginx.CAFile().string();
  Client client(o);
  Context bg;
  std::vector<Response> held;
  for (int i = 0; i < 4; ++i) {
    auto resp = client.Get(bg, Sprintf("https://127.0.0.1:%d/files/big.bin", port));
    ASSERT_TRUE(resp) << resp.error().Message();
    ASSERT_TRUE(resp->Next());
    held.push_back(std::move(*resp));
  }
  std::this_thread::sleep_for(300ms);  // the buffers fill and the transfers pause
  for (Response& r : held) r.Close();
}

}  // namespace
}  // namespace ovl::net
