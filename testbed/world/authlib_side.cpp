/*
 * Puts two release sources on the given server, both announcing the same jar bytes. Add reads the
 * jar, hashes it, serves it under two routes and builds one JSON answer per source from those
 * hashes and URLs. The answer routes run handlers that look into a State shared with the
 * AuthlibSide object, so a setter changes what the next request gets. The jars and the checksum
 * file are plain served bodies that the setters do not touch.
 */
#include "world/authlib_side.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/hash.h"
#include "world/disk.h"
#include "world/world.h"

namespace ovl::testbed {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* kVersion = "1.2.5";
constexpr int64_t kBuild = 55;

[[noreturn]] void die(const std::string& what) { Die("authlib side", what); }

std::string agentJar() {
#ifdef OVL_AGENT_JAR
  std::ifstream in(OVL_AGENT_JAR, std::ios::binary);
  if (!in) die(std::string("cannot read ") + OVL_AGENT_JAR);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
#else
  die("built without the fake agent");
#endif
}

std::string jarName() { return std::string("authlib-injector-") + kVersion + ".jar"; }

}  // namespace

struct AuthlibSide::State {
  std::string version = kVersion;
  ServedFile jar, githubJar;
  std::string sha256;
  std::string primary, github;  // the default answers

  // Guards the fields below it. Those above are written only in Add, before the handlers are
  // registered, and are read without the lock.
  std::mutex mu;
  bool primaryDown = false, githubDown = false;
  std::optional<std::string> customPrimary, customGitHub;
};

std::string AuthlibSide::PrimaryPath() { return "/authlib/artifact/latest.json"; }
std::string AuthlibSide::GitHubPath() {
  return std::string("/github/repos/") + kOwner + "/authlib-injector/releases/latest";
}

std::unique_ptr<AuthlibSide> AuthlibSide::Add(Server& https) {
  auto s = std::make_shared<State>();
  std::string bytes = agentJar();
  // Both hashes and the size are taken here because the second Serve below moves bytes away.
  s->sha256 = HashHex(HashAlgo::SHA256, bytes);
  const std::string sha1 = HashHex(HashAlgo::SHA1, bytes);
  const auto size = static_cast<int64_t>(bytes.size());
  // Where the real servers keep them: the artifact server by build number, GitHub by tag.
  std::string route = "/authlib/artifact/" + std::to_string(kBuild) + "/" + jarName();
  // With build 55 the route is "/authlib/artifact/55/authlib-injector-1.2.5.jar".
  s->jar = ServedFile{route, https.URL(route), sha1, size};
  route = std::string("/github/") + kOwner + "/authlib-injector/releases/download/v" + kVersion + "/" + jarName();
  s->githubJar = ServedFile{route, https.URL(route), sha1, size};
  https.Serve(s->jar.Route, bytes, "application/java-archive");
  https.Serve(s->githubJar.Route, std::move(bytes), "application/java-archive");

  s->primary = ojson{{"build_number", kBuild},
                     {"version", kVersion},
                     {"release_time", "2024-12-01T08:00:00.000Z"},
                     {"download_url", s->jar.URL},
                     {"checksums", {{"sha256", s->sha256}}}}
                   .dump(2);
  const std::string sums = "sha256sums.txt";
  const std::string tagDir = std::string("/github/") + kOwner + "/authlib-injector/releases/download/v" + kVersion;
  // One line as sha256sum prints it: hash, two spaces, file name. The digest of this asset in the
  // JSON below hashes the same text built again, so the two expressions must change together.
  https.Serve(tagDir + "/" + sums, s->sha256 + "  " + jarName() + "\n", "text/plain");
  s->github = ojson{{"tag_name", std::string("v") + kVersion},
                    {"name", kVersion},
                    {"assets",
                     {{{"name", sums},
                       {"browser_download_url", https.URL(tagDir + "/" + sums)},
                       {"digest", "sha256:" + HashHex(HashAlgo::SHA256, s->sha256 + "  " + jarName() + "\n")}},
                      {{"name", jarName()},
                       {"content_type", "application/java-archive"},
                       {"size", size},
                       {"browser_download_url", s->githubJar.URL},
                       {"digest", "sha256:" + s->sha256}}}}}
                  .dump(2);

  // The handlers stay in the server, so they hold State weakly: once the AuthlibSide is gone they
  // answer 503. A request already running keeps State alive through its own lock() until it
  // returns.
  std::weak_ptr<State> weak = s;
  auto answer = [weak](bool github) {
    return [weak, github](const httplib::Request&, httplib::Response& res) {
      auto st = weak.lock();
      if (!st) {
        res.status = 503;
        return;
      }
      std::lock_guard lk(st->mu);
      // Being down wins over a custom answer, which is kept and served again once the source is
      // back up.
      if (github ? st->githubDown : st->primaryDown) {
        res.status = 503;
        res.set_content("Service Unavailable\n", "text/plain");
        return;
      }
      const auto& custom = github ? st->customGitHub : st->customPrimary;
      // The optional decides, not the text, so an empty custom body is served as an empty answer.
      // The body is copied into the response while the lock is still held.
      res.set_content(custom ? *custom : github ? st->github : st->primary, "application/json");
    };
  };
  https.Handle("GET", PrimaryPath(), answer(false));
  https.Handle("GET", GitHubPath(), answer(true));
  return std::unique_ptr<AuthlibSide>(new AuthlibSide(std::move(s)));
}

const std::string& AuthlibSide::ReleaseVersion() const { return s_->version; }
int64_t AuthlibSide::BuildNumber() const { return kBuild; }
ServedFile AuthlibSide::Jar() const { return s_->jar; }
ServedFile AuthlibSide::GitHubJar() const { return s_->githubJar; }
const std::string& AuthlibSide::JarSHA256() const { return s_->sha256; }
std::string AuthlibSide::PrimaryAnswer() const { return s_->primary; }
std::string AuthlibSide::GitHubAnswer() const { return s_->github; }

void AuthlibSide::SetPrimaryDown(bool down) {
  std::lock_guard lk(s_->mu);
  s_->primaryDown = down;
}

void AuthlibSide::SetGitHubDown(bool down) {
  std::lock_guard lk(s_->mu);
  s_->githubDown = down;
}

// Stays in force until Restore or the next call. The bytes need not be valid JSON, but are still
// sent as application/json.
void AuthlibSide::ServePrimary(std::string body) {
  std::lock_guard lk(s_->mu);
  s_->customPrimary = std::move(body);
}

void AuthlibSide::ServeGitHub(std::string body) {
  std::lock_guard lk(s_->mu);
  s_->customGitHub = std::move(body);
}

void AuthlibSide::Restore() {
  std::lock_guard lk(s_->mu);
  s_->primaryDown = s_->githubDown = false;
  s_->customPrimary.reset();
  s_->customGitHub.reset();
}

}  // namespace ovl::testbed
