// authlib-injector against the test world: which source wins, what is refused, the jars on disk
// as the offline fallback, and the served agent really loading into a JVM.
#include "authlib/authlib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/endpoints.h"
#include "base/hash.h"
#include "download/retry.h"
#include "platform/process.h"
#include "support/tempdir.h"
#include "support/world.h"

namespace ovl::authlib {
namespace {

namespace fs = std::filesystem;
using testbed::AuthlibSide;
using testbed::Fault;
using testbed::World;
using testing::ReadAll;
using testing::SharedWorld;
using testing::TempDir;
using testing::WriteAll;
using Json = nlohmann::json;

// Only AuthlibTest is named, since CheckTest and NewestLocalTest work on plain values and a
// temporary folder. GoogleTest owns the environment.
const auto* const worldEnv = ::testing::AddGlobalTestEnvironment(new testing::WorldEnvironment({"AuthlibTest"}));

// A valid SHA-256 in hex.
const std::string kSum = std::string(64, 'a');

TEST(CheckTest, Rules) {
  // r is filled in the order version, build number, download URL, SHA-256. The build number plays
  // no part in the rules: 0 passes.
  struct Case {
    std::string name;
    Release r;
    std::string want;  // "" for none
  };
  // The version is checked before the other two, and one fault is reported: "a/b" with an http URL
  // and no digest names the version. In the "prefixed" row "sha256:" has 7 characters and 57
  // digits follow, 64 in all, so the length is right and only the hex rule refuses it.
  const Case cases[] = {
      {"plain", {"1.2.5", 55, "https://example.test/a.jar", kSum}, ""},
      {"every allowed character", {"1.2.5+build_7-rc1.X", 0, "https://x/a.jar", kSum}, ""},
      {"one part", {"snapshot", 0, "https://x/a.jar", kSum}, ""},
      {"upper-case digest", {"1.0", 0, "https://x/a.jar", std::string(64, 'F')}, ""},
      {"slash", {"1.2/5", 0, "https://x/a.jar", kSum}, "unexpected version \"1.2/5\""},
      {"climbing", {"../../x", 0, "https://x/a.jar", kSum}, "unexpected version \"../../x\""},
      {"leading dot", {".1.2", 0, "https://x/a.jar", kSum}, "unexpected version \".1.2\""},
      {"two dots", {"1..2", 0, "https://x/a.jar", kSum}, "unexpected version \"1..2\""},
      {"trailing dot", {"1.2.", 0, "https://x/a.jar", kSum}, "unexpected version \"1.2.\""},
      {"leading dash", {"-1", 0, "https://x/a.jar", kSum}, "unexpected version \"-1\""},
      {"space", {"1 2", 0, "https://x/a.jar", kSum}, "unexpected version \"1 2\""},
      {"empty", {"", 0, "https://x/a.jar", kSum}, "unexpected version \"\""},
      {"http", {"1.2.5", 0, "http://x/a.jar", kSum}, "download URL \"http://x/a.jar\" is not https"},
      {"upper-case scheme", {"1.2.5", 0, "HTTPS://x/a.jar", kSum}, "download URL \"HTTPS://x/a.jar\" is not https"},
      {"no URL", {"1.2.5", 0, "", kSum}, "download URL \"\" is not https"},
      {"version before URL", {"a/b", 0, "http://x", ""}, "unexpected version \"a/b\""},
      {"63 digits", {"1.2.5", 0, "https://x/a.jar", std::string(63, 'a')}, "release 1.2.5 has no sha256 checksum"},
      {"65 digits", {"1.2.5", 0, "https://x/a.jar", std::string(65, 'a')}, "release 1.2.5 has no sha256 checksum"},
      {"not hex", {"1.2.5", 0, "https://x/a.jar", std::string(63, 'a') + "g"}, "release 1.2.5 has no sha256 checksum"},
      {"prefixed",
       {"1.2.5", 0, "https://x/a.jar", "sha256:" + std::string(57, 'a')},
       "release 1.2.5 has no sha256 checksum"},
      {"no digest", {"1.2.5", 0, "https://x/a.jar", ""}, "release 1.2.5 has no sha256 checksum"},
  };
  for (const Case& c : cases) {
    auto got = c.r.Check();
    // An empty want asks for success. Otherwise a release that passes yields "" and so differs
    // from the message wanted, without error() being called on a success.
    if (c.want.empty())
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    else
      EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.name;
  }
}

// Sets the modification time of a file to now minus age.
void age(const fs::path& p, std::chrono::hours hours) {
  // Setting the time outright keeps the tests free of waits and of how finely the file system
  // stores times.
  fs::last_write_time(p, fs::file_time_type::clock::now() - hours);
}

TEST(NewestLocalTest, NewestByModificationTime) {
  TempDir d;
  // A missing folder and an empty one both give "", not an error.
  EXPECT_EQ(newestLocal(d / "missing"), "");
  EXPECT_EQ(newestLocal(d.path()), "");
  // Names that do not match the pattern are no candidates, however new.
  WriteAll(d / "authlib-injector-9.jar.part", "x");
  WriteAll(d / "other-9.jar", "x");
  WriteAll(d / "authlib-injector.jar", "x");
  // This name does fit the pattern; it is left out because it is a directory.
  fs::create_directory(d / "authlib-injector-8.jar");
  EXPECT_EQ(newestLocal(d.path()), "");

  WriteAll(d / "authlib-injector-1.3.0.jar", "old");
  WriteAll(d / "authlib-injector-1.1.0.jar", "new");
  WriteAll(d / "authlib-injector-1.2.0.jar", "middle");
  // By version 1.3.0 would win and by order of writing 1.2.0 would; with ages of 48, 1 and 24
  // hours only the time picks 1.1.0.
  age(d / "authlib-injector-1.3.0.jar", std::chrono::hours(48));
  age(d / "authlib-injector-1.1.0.jar", std::chrono::hours(1));
  age(d / "authlib-injector-1.2.0.jar", std::chrono::hours(24));
  EXPECT_EQ(newestLocal(d.path()), (d / "authlib-injector-1.1.0.jar").string());

  // A jar whose time cannot be read (here a link to nothing, as when a file vanishes) comes last.
  fs::create_symlink(d / "gone", d / "authlib-injector-9.9.9.jar");
  EXPECT_EQ(newestLocal(d.path()), (d / "authlib-injector-1.1.0.jar").string());
  for (const char* n : {"authlib-injector-1.3.0.jar", "authlib-injector-1.1.0.jar", "authlib-injector-1.2.0.jar"})
    fs::remove(d / n);
  // The path is returned though nothing can be opened there, so a result that is not empty does
  // not prove a readable jar.
  EXPECT_EQ(newestLocal(d.path()), (d / "authlib-injector-9.9.9.jar").string()) << "still the only one";
}

// Runs Ensure() and latest() against the world's artifact server and GitHub, with the jars kept
// under a temporary game folder. The tests tell what happened from the result, the request counts,
// the files and the lines in logs.
class AuthlibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world().Reset();
    // Reset() clears the request counts but leaves changed authlib answers in place, as the end of
    // GitHubWhenThePrimaryFails relies on, so Restore() is needed too.
    side().Restore();
  }
  void TearDown() override {
    side().Restore();
    world().Reset();
  }
  World& world() { return SharedWorld(); }
  AuthlibSide& side() { return world().Authlib(); }
  fs::path folder() const { return game / "authlib-injector"; }
  fs::path servedJarPath() const {
    return folder() / ("authlib-injector-" + SharedWorld().Authlib().ReleaseVersion() + ".jar");
  }
  // Counts since the last Reset(), so a test resets before the step it wants to measure.
  int hits(const std::string& path) { return world().HTTPS().Hits(path); }
  Result<std::string> ensure() {
    return Ensure(Context(), d, folder(), [this](const std::string& line) { logs.push_back(line); });
  }
  // The default GitHub answer after edit.
  std::string github(const std::function<void(Json&)>& edit) {
    Json doc = Json::parse(side().GitHubAnswer());
    edit(doc);
    return doc.dump();
  }

  TempDir game;
  // Retried like the product's downloads: a client may reuse a connection the server just closed
  // (that send never reaches it, so the request log stays exact). No delays between attempts.
  download::Downloader d{download::Options{.Workers = 2, .Retry = {.Attempts = 3}}};
  std::vector<std::string> logs;
};

TEST_F(AuthlibTest, EndpointsNameTheWorldsOwner) {
  EXPECT_EQ(GetEndpoints().authlibOwner, AuthlibSide::kOwner);
  EXPECT_NE(std::string(AuthlibSide::kOwner), OVL_EP_AUTHLIB_OWNER)
      << "the file's value must differ to show it is read";
  // Fixes the built-in owner: the other tests run with the world's value and would not notice a
  // change to it.
  EXPECT_EQ(std::string(OVL_EP_AUTHLIB_OWNER), "yushijinhun");
}

TEST_F(AuthlibTest, PrimarySourceWins) {
  auto got = ensure();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, servedJarPath().string());
  EXPECT_EQ(HashHex(HashAlgo::SHA256, ReadAll(*got)), side().JarSHA256());
  EXPECT_EQ(hits(AuthlibSide::PrimaryPath()), 1);
  EXPECT_EQ(hits(AuthlibSide::GitHubPath()), 0);
  EXPECT_EQ(hits(side().Jar().Route), 1);
  EXPECT_EQ(hits(side().GitHubJar().Route), 0);
  EXPECT_TRUE(logs.empty());

  // This asks the primary again, so it has to come after the counts above, which would otherwise
  // find 2 requests.
  auto rel = latest(Context(), d);
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->Version, side().ReleaseVersion());
  EXPECT_EQ(rel->BuildNumber, side().BuildNumber());
  EXPECT_EQ(rel->DownloadURL, side().Jar().URL);
  EXPECT_EQ(rel->SHA256, side().JarSHA256());
}

// Whatever is wrong with the artifact server's answer, GitHub's is used: its tag without the "v",
// its jar asset (not the first asset) and the digest without "sha256:".
TEST_F(AuthlibTest, GitHubWhenThePrimaryFails) {
  Json good = Json::parse(side().PrimaryAnswer());
  struct Case {
    std::string name;
    // Run inside the loop, after that row's reset; done while the table is built, the breakages
    // would overwrite one another.
    std::function<void()> breakIt;
  };
  const Case cases[] = {
      {"down", [&] { side().SetPrimaryDown(true); }},
      {"undecodable", [&] { side().ServePrimary("{\"version\": "); }},
      {"wrong type",
       [&] {
         side().ServePrimary(Json{{"version", 125}}.dump());
       }},
      {"http address",
       [&] {
         Json j = good;
         j["download_url"] = "http://127.0.0.1/authlib-injector.jar";
         side().ServePrimary(j.dump());
       }},
      {"bad version",
       [&] {
         Json j = good;
         j["version"] = "../1.2.5";
         side().ServePrimary(j.dump());
       }},
      {"no checksum",
       [&] {
         Json j = good;
         j.erase("checksums");
         side().ServePrimary(j.dump());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world().Reset();
    side().Restore();
    c.breakIt();
    auto rel = latest(Context(), d);
    ASSERT_TRUE(rel) << rel.error().Message();
    EXPECT_EQ(rel->Version, "1.2.5");
    EXPECT_EQ(rel->DownloadURL, side().GitHubJar().URL);
    EXPECT_EQ(rel->SHA256, side().JarSHA256());
    // At least one, as a failing request such as a 503 is retried, up to the three attempts set in
    // the fixture.
    EXPECT_GE(hits(AuthlibSide::PrimaryPath()), 1);
    EXPECT_EQ(hits(AuthlibSide::GitHubPath()), 1);
  }

  // Only the counts are cleared. The last row's answer without checksums is still served, so this
  // Ensure() has to take the jar from GitHub.
  world().Reset();
  auto got = ensure();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, servedJarPath().string());
  EXPECT_EQ(HashHex(HashAlgo::SHA256, ReadAll(*got)), side().JarSHA256());
  EXPECT_EQ(hits(side().GitHubJar().Route), 1);
  EXPECT_EQ(hits(side().Jar().Route), 0);
}

TEST_F(AuthlibTest, GitHubAnswersThatFail) {
  // With the primary down for the whole test, the messages below come from GitHub's answer.
  side().SetPrimaryDown(true);
  struct Case {
    std::string name;
    std::string answer;
    std::string want;  // the whole message
  };
  // assets[1] is the jar, so erase(1) leaves a release with assets but no jar. A missing jar is
  // reported with the tag, v1.2.5, while the checks on a release name the version with its "v"
  // gone, 1.2.5.
  const Case cases[] = {
      {"asset without digest", github([](Json& j) { j["assets"][1].erase("digest"); }),
       "github release: release 1.2.5 has no sha256 checksum"},
      {"digest of another kind", github([](Json& j) { j["assets"][1]["digest"] = "sha512:" + std::string(64, 'a'); }),
       "github release: release 1.2.5 has no sha256 checksum"},
      {"http asset", github([](Json& j) { j["assets"][1]["browser_download_url"] = "http://x/a.jar"; }),
       "github release: download URL \"http://x/a.jar\" is not https"},
      {"no jar asset", github([](Json& j) { j["assets"].erase(1); }), "github release v1.2.5 has no jar"},
      {"no assets", github([](Json& j) { j.erase("assets"); }), "github release v1.2.5 has no jar"},
      // Only the first jar is tried.
      {"first jar bad", github([](Json& j) {
         // A copy without its digest goes in front; the good jar is still in the list, now at
         // index 2, and is not used.
         Json bad = j["assets"][1];
         bad.erase("digest");
         j["assets"].insert(j["assets"].begin(), bad);
       }),
       "github release: release 1.2.5 has no sha256 checksum"},
      // A decoding error stands alone: the primary's is not reported.
      {"wrong type", github([](Json& j) { j["tag_name"] = 1; }),
       "json: cannot unmarshal number into field githubRelease.tag_name of type string"},
  };
  for (const Case& c : cases) {
    side().ServeGitHub(c.answer);
    auto rel = latest(Context(), d);
    EXPECT_EQ(rel ? "" : rel.error().Message(), c.want) << c.name;
  }

  side().ServeGitHub("[1, 2");
  auto rel = latest(Context(), d);
  ASSERT_FALSE(rel);
  // The wording is left open. The primary fails with 503 here, so that number in the text would
  // mean its error had been mixed in.
  EXPECT_EQ(rel.error().Message().find("503"), std::string::npos) << rel.error().Message();

  // One leading "v" comes off the tag, not more; "sha256:" comes off the digest only as a prefix.
  side().ServeGitHub(github([](Json& j) { j["tag_name"] = "vv2.0"; }));
  rel = latest(Context(), d);
  ASSERT_TRUE(rel) << rel.error().Message();
  // vv2.0 loses one v and becomes v2.0, which still passes the version rule: a letter may come
  // first.
  EXPECT_EQ(rel->Version, "v2.0");
  side().ServeGitHub(github([](Json& j) { j["tag_name"] = "2.0"; }));
  rel = latest(Context(), d);
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->Version, "2.0");
}

// Offline: the most recently written jar, whatever its version says, and nothing asked for a jar.
TEST_F(AuthlibTest, BothSourcesDownUsesTheNewestJarOnDisk) {
  side().SetPrimaryDown(true);
  side().SetGitHubDown(true);
  fs::create_directories(folder());
  // 1.3.0 has the higher version but is made 72 hours old; 1.1.0 is 2 hours old and must win.
  WriteAll(folder() / "authlib-injector-1.3.0.jar", "newer by name");
  WriteAll(folder() / "authlib-injector-1.1.0.jar", "newer by time");
  age(folder() / "authlib-injector-1.3.0.jar", std::chrono::hours(72));
  age(folder() / "authlib-injector-1.1.0.jar", std::chrono::hours(2));

  auto got = ensure();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (folder() / "authlib-injector-1.1.0.jar").string());
  std::string primaryErr = "GET " + world().HTTPS().URL(AuthlibSide::PrimaryPath()) + ": 503 Service Unavailable";
  std::string githubErr = "GET " + world().HTTPS().URL(AuthlibSide::GitHubPath()) + ": 503 Service Unavailable";
  ASSERT_EQ(logs.size(), 1u);
  // The line holds both errors, the primary's first, joined by "; github: ", and then the file
  // name of the jar without its folder.
  EXPECT_EQ(logs[0], "authlib-injector update check failed (" + primaryErr + "; github: " + githubErr +
                         "); using authlib-injector-1.1.0.jar");
  // Each source is asked (a 503 is retried), and nothing else.
  EXPECT_GE(hits(AuthlibSide::PrimaryPath()), 1);
  EXPECT_GE(hits(AuthlibSide::GitHubPath()), 1);
  EXPECT_EQ(world().TotalHits(), hits(AuthlibSide::PrimaryPath()) + hits(AuthlibSide::GitHubPath()));
}

TEST_F(AuthlibTest, BothSourcesDownAndNoJarFails) {
  side().SetPrimaryDown(true);
  side().SetGitHubDown(true);
  auto got = ensure();
  ASSERT_FALSE(got);
  const std::string& msg = got.error().Message();
  EXPECT_TRUE(msg.starts_with("authlib-injector: GET ")) << msg;
  EXPECT_NE(msg.find("; github: GET "), std::string::npos) << msg;
  // The sources' failures stay reachable for callers that look for a kind.
  const auto* status = as<download::StatusError>(got.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Code, 503);
  // Nothing is logged when there is no jar to fall back on; the returned error carries the news.
  EXPECT_TRUE(logs.empty());
}

TEST_F(AuthlibTest, AJarThatMatchesIsNotFetchedAgain) {
  ASSERT_TRUE(ensure());
  world().Reset();
  auto again = ensure();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, servedJarPath().string());
  // The source is still asked, since the version and digest to compare with come from its answer;
  // only the download is saved.
  EXPECT_EQ(hits(AuthlibSide::PrimaryPath()), 1);
  EXPECT_EQ(hits(side().Jar().Route), 0);

  // One with other bytes under the same name is replaced.
  WriteAll(servedJarPath(), "damaged");
  world().Reset();
  again = ensure();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(hits(side().Jar().Route), 1);
  EXPECT_EQ(HashHex(HashAlgo::SHA256, ReadAll(servedJarPath())), side().JarSHA256());
}

TEST_F(AuthlibTest, AFailedDownloadFallsBackSilently) {
  // The 100 bytes are not the announced jar, so the download ends in a hash mismatch and not in an
  // HTTP error.
  world().HTTPS().SetFault(side().Jar().Route, Fault{.Body = std::string(100, 'x')});
  auto got = ensure();
  ASSERT_FALSE(got) << "no jar on disk yet";
  EXPECT_TRUE(got.error().Message().starts_with("authlib-injector: ")) << got.error().Message();
  EXPECT_NE(as<download::HashMismatchError>(got.error()), nullptr) << got.error().Message();
  EXPECT_FALSE(fs::exists(servedJarPath()));

  // The fallback does not check this file against a digest: its text is no jar at all and it is
  // still returned.
  WriteAll(folder() / "authlib-injector-1.0.0.jar", "an older release");
  got = ensure();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (folder() / "authlib-injector-1.0.0.jar").string());
  // Both calls logged nothing: a failed download is silent, while sources that cannot be reached
  // are reported when an old jar is used.
  EXPECT_TRUE(logs.empty());
  EXPECT_GE(hits(side().Jar().Route), 2);
}

// The served jar is a real agent: a JVM started with it prints the login server it was given.
TEST_F(AuthlibTest, TheServedAgentLoads) {
  auto jar = ensure();
  ASSERT_TRUE(jar) << jar.error().Message();
  // The JVM hands the text after the jar's "=" to the agent as its argument. With -version it
  // exits by itself and needs no main class, and the limit stops a JVM that hangs.
  auto run =
      platform::RunCombined(Context(), {.Program = testbed::TestRuntime() / "bin" / "java",
                                        .Args = {"-javaagent:" + *jar + "=https://example.test/auth", "-version"},
                                        .Limit = std::chrono::seconds(60)});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_NE(run->Output.find("[authlib-injector] login server: https://example.test/auth\n"), std::string::npos)
      << run->Output;
}

}  // namespace
}  // namespace ovl::authlib
