// The launcher's own update check against a real HTTPS pack server: what is offered, what is
// refused, and that the cached manifest never stands in for the server.
#include <gtest/gtest.h>

#include <string>

#include "base/endpoints.h"
#include "base/hash.h"
#include "download/download.h"
#include "launcher/launcher.h"
#include "launcher/secure.h"
#include "loopback/server.h"
#include "net/http.h"
#include "platform/host.h"
#include "support/tempdir.h"

namespace ovl::launcher {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteAll;

// Checks CheckLauncherUpdate against a loopback HTTPS server. Each test puts a manifest together
// as a string, serves it under a path, and asks a Launcher that knows the server's CA file. The
// answer has three shapes: an error, a success without a value, or a success holding the offered
// build. The host's platform key picks which entry counts, so the documents are built at run time.
// Hit counts and injected faults show whether the server was asked and what follows when it fails.
const std::string kSum = HashHex(HashAlgo::SHA512, "build");

// The launcher value is pasted in unquoted, so a caller can also pass JSON of the wrong type, as
// Refusals does with "[]".
std::string manifestWith(const std::string& launcherObject) {
  return R"({"format":1,"pack_version":"7","files":[],"launcher":)" + launcherObject + "}";
}

// The url may be relative to the manifest. The fixed size of 5 is the length of "build", the text
// that kSum is the digest of.
std::string build(const std::string& version, const std::string& url, const std::string& sha = kSum) {
  return R"({"version":")" + version + R"(","url":")" + url + R"(","sha512":")" + sha + R"(","size":5})";
}

class LauncherUpdateTest : public ::testing::Test {
 protected:
  ~LauncherUpdateTest() override { server.Stop(); }

  // Launchers made in one test share the same game folder, so state written by one is there for
  // the next. A single attempt makes a failed request surface at once instead of being retried.
  std::unique_ptr<Launcher> launcher(const std::string& manifestURL) {
    net::Options o;
    o.CABundle = server.CAFile();
    auto d = std::make_shared<download::Downloader>(
        download::Options{.Client = std::make_shared<net::Client>(o), .Retry = {.Attempts = 1}});
    config::Settings s = config::DefaultSettings();
    s.GameDir = (tmp / "game").string();
    s.ManifestURL = manifestURL;
    return std::make_unique<Launcher>(s, d, Hooks{});
  }

  testbed::Server server{testbed::Server::Options{.TLS = true}};
  TempDir tmp;
  const std::string key = platform::ThisHost().BuildKey;
};

TEST_F(LauncherUpdateTest, NewerBuildForThisPlatformIsOffered) {
  // Refusals spells this key out in an expected message, and these tests use windows-amd64 as the
  // foreign platform, so another host would break their assumptions.
  ASSERT_EQ(key, "linux-amd64");
  // The foreign entry has the higher version, 9.5 against 9.0.0, so choosing by version alone
  // instead of by platform would fail here.
  server.Serve("/pack/manifest.json", manifestWith(R"({")" + key + R"(":)" + build("9.0.0", "builds/l-9") +
                                                   R"(,"windows-amd64":)" + build("9.5", "w") + "}"));
  auto got = launcher(server.URL("/pack/manifest.json"))->CheckLauncherUpdate(Context());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Current, kLauncherVersion);
  EXPECT_EQ((*got)->Version, "9.0.0");
  // The relative "builds/l-9" is resolved against the manifest's own address: /pack/manifest.json
  // gives /pack/builds/l-9.
  EXPECT_EQ((*got)->URL, server.URL("/pack/builds/l-9"));
  EXPECT_EQ((*got)->SHA512, kSum);
  EXPECT_EQ((*got)->Size, 5);
}

// Having nothing to offer is a success with an empty optional, not an error; that holds for a
// manifest with no launcher object too.
TEST_F(LauncherUpdateTest, NoUpdate) {
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"same version", manifestWith(R"({")" + key + R"(":)" + build(kLauncherVersion, "l") + "}")},
      {"older", manifestWith(R"({")" + key + R"(":)" + build("1.0", "l") + "}")},
      {"other platform only", manifestWith(R"({"windows-amd64":)" + build("9.0", "l") + "}")},
      {"no entry", R"({"format":1,"pack_version":"7","files":[]})"},
  };
  for (const auto& c : cases) {
    server.Serve("/m.json", c.doc);
    auto got = launcher(server.URL("/m.json"))->CheckLauncherUpdate(Context());
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_FALSE(got->has_value()) << c.name;
  }
}

TEST_F(LauncherUpdateTest, Refusals) {
  // The bad digest is 127 times "a" plus "q", which is 128 characters, the right length for
  // SHA-512 in hex, so only the character check can refuse it.
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // the message's start
    bool insecure;
  } cases[] = {
      {"insecure update address", manifestWith(R"({")" + key + R"(":)" + build("9.0", "http://example.com/l") + "}"),
       "", true},
      {"digest not hex", manifestWith(R"({")" + key + R"(":)" + build("9.0", "l", std::string(127, 'a') + "q") + "}"),
       "manifest launcher entry linux-amd64: launcher build sha512 is not hex", false},
      {"broken entry", manifestWith("[]"),
       "manifest launcher entry: json: cannot unmarshal array into field Manifest.launcher", false},
      {"broken JSON", "{", "manifest launcher entry: invalid JSON", false},
  };
  for (const auto& c : cases) {
    server.Serve("/m.json", c.doc);
    auto got = launcher(server.URL("/m.json"))->CheckLauncherUpdate(Context());
    ASSERT_FALSE(got) << c.name;
    const std::string msg = got.error().Message();
    // Compared in both directions: the other refusals must not be reported as ErrInsecureURL.
    EXPECT_EQ(is(got.error(), ErrInsecureURL), c.insecure) << c.name << ": " << msg;
    if (c.insecure)
      EXPECT_EQ(msg, ErrOf(CheckSecureURL("launcher update URL", "http://example.com/l")).Message());
    else
      EXPECT_TRUE(msg.starts_with(c.want)) << c.name << ": " << msg;
  }

  // An insecure manifest address is never asked.
  const int before = server.TotalHits();
  auto insecure = launcher("http://example.com/m.json")->CheckLauncherUpdate(Context());
  ASSERT_FALSE(insecure);
  EXPECT_TRUE(is(insecure.error(), ErrInsecureURL));
  // The message names the manifest address, which tells this refusal from the one for the update
  // address.
  EXPECT_NE(insecure.error().Message().find("pack manifest URL"), std::string::npos) << insecure.error().Message();
  EXPECT_EQ(server.TotalHits(), before);
}

TEST_F(LauncherUpdateTest, ServerDownIsAnErrorEvenWithACachedManifest) {
  // A good manifest with an update, cached by an earlier run...
  const std::string url = server.URL("/m.json");
  const std::string doc = manifestWith(R"({")" + key + R"(":)" + build("9.0", "l") + "}");
  server.Serve("/m.json", doc);
  auto l = launcher(url);
  ASSERT_TRUE(l->LoadManifest(Context()));
  // Without a cached file on disk, the error expected below would prove nothing about the cache
  // being ignored.
  ASSERT_TRUE(fs::exists(l->stateDir() / "manifest.json"));
  // ...is not used once the server stops answering.
  server.SetFault("/m.json", testbed::Fault{.Status = 404});
  auto got = l->CheckLauncherUpdate(Context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("pack manifest: GET ")) << got.error().Message();
  // The typed status error must stay reachable beneath the "pack manifest: " prefix.
  EXPECT_NE(as<download::StatusError>(got.error()), nullptr);
}

}  // namespace
}  // namespace ovl::launcher
