// Managed runtimes over real HTTPS on loopback against the test world's Java side: Mojang's
// runtime first, Temurin when that fails, and the refusals that come before any download.
#include "java/runtime.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/hash.h"
#include "java/java.h"
#include "loopback/server.h"
#include "net/http.h"
#include "platform/host.h"
#include "support/tempdir.h"
#include "world/java/java_side.h"

namespace ovl::java {
namespace {

namespace fs = std::filesystem;
using testbed::Fault;
using testbed::JavaSide;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
using testing::WriteScript;

// Each test gets its own folder, server and log, and every call of installer() builds a new
// Installer. A second Ensure in a test therefore works from what the first left on disk, not from
// an object it shares with it.
class RuntimeTest : public ::testing::Test {
 protected:
  // Archives are made once per test program, in a folder that outlives the tests' own.
  static fs::path scratch() {
    // Built on the first call and removed at program exit, so the archives made there serve later
    // tests although each test's dir is deleted.
    static TempDir d;
    return d.path();
  }
  TempDir dir;
  // Must stay declared before side: members are initialised in declaration order, and side's
  // initialiser registers itself with this server.
  testbed::Server server{testbed::Server::Options{.TLS = true}};
  std::unique_ptr<JavaSide> side = JavaSide::Add(server, {.Runtime = OVL_TEST_RUNTIME, .Scratch = scratch()});
  std::shared_ptr<download::Downloader> downloader;
  // Guards logs and onLog. The installer's log callback takes it for each line, so a test that
  // clears logs or sets onLog takes it as well.
  std::mutex mu;
  std::vector<std::string> logs;
  std::function<void(const std::string&)> onLog;

  RuntimeTest() {
    net::Options o;
    // The loopback server speaks TLS, so the client needs this CA file to accept its certificate.
    o.CABundle = server.CAFile();
    downloader = std::make_shared<download::Downloader>(
        download::Options{.Client = std::make_shared<net::Client>(o), .Workers = 4, .Retry = {.Attempts = 2}});
  }
  // The body runs before the members are destroyed, and side is destroyed before server. Stopping
  // here keeps a late request from reaching a JavaSide that is already gone.
  ~RuntimeTest() override { server.Stop(); }

  // Two levels below dir, so a path that climbs one or two folders out of root still lands where a
  // test can look for it.
  fs::path root() const { return dir / "game" / "runtime"; }
  Installer installer() {
    return Installer({.Dir = root(),
                      .Downloader = downloader,
                      .Log =
                          [this](const std::string& line) {
                            std::function<void(const std::string&)> f;
                            {
                              std::lock_guard lk(mu);
                              logs.push_back(line);
                              // The callback is copied under the lock and called after it is
                              // released. std::mutex is not recursive, so a callback that called
                              // logged() while the lock was held would deadlock.
                              f = onLog;
                            }
                            if (f) f(line);
                          },
                      .RuntimeIndex = server.URL(JavaSide::IndexPath()),
                      .AdoptiumAPI = server.URL("/adoptium")});
  }
  std::vector<std::string> logged() {
    std::lock_guard lk(mu);
    return logs;
  }
  bool loggedStartingWith(const std::string& prefix) {
    for (const auto& l : logged())
      if (l.starts_with(prefix)) return true;
    return false;
  }
  // Every request the Java side has seen so far.
  int requests(int major) {
    // A sum over index, manifest, Adoptium answer, runtime files and both archive kinds. Taken
    // before and after a step, equal sums mean that the step asked for none of them.
    int n = server.Hits(JavaSide::IndexPath()) + server.Hits(side->ManifestPath()) +
            server.Hits(JavaSide::AdoptiumPath(major));
    for (const auto& f : side->RuntimeFiles()) n += server.Hits(side->FilePath(f));
    // ArchivePath depends on the kind being served, so each kind is switched on to read its count.
    // The call ends with TarGz served, whatever was set before; a test that wants Zip has to call
    // Serve again afterwards.
    for (auto k : {JavaSide::Archive::TarGz, JavaSide::Archive::Zip}) {
      side->Serve(k);
      n += server.Hits(side->ArchivePath(major));
    }
    side->Serve(JavaSide::Archive::TarGz);
    return n;
  }
};

TEST_F(RuntimeTest, MojangRuntimeThenNoRequest) {
  const int major = side->Major();
  auto exe = installer().Ensure(Context(), JavaSide::kComponent, major, {});
  ASSERT_TRUE(exe) << exe.error().Message();
  fs::path folder = root() / JavaSide::kComponent;
  EXPECT_EQ(fs::path(*exe), folder / "bin" / "java");
  auto probed = Probe(Context(), *exe);
  ASSERT_TRUE(probed) << probed.error().Message();
  EXPECT_EQ(*probed, major);
  // The marker's content is the version name and not just an empty flag; the Temurin tests find
  // the release name in the same place.
  EXPECT_EQ(ReadAll(folder / ".complete"), side->VersionName());
  const std::vector<std::string> want{"Installing Java " + side->VersionName() + " (java-runtime-gamma, " +
                                      platform::ThisHost().MojangRuntimeKey + ")"};
  // Comparing the whole log also rules out a fallback notice or a second install line.
  EXPECT_EQ(logged(), want);
  for (const auto& f : side->RuntimeFiles()) {
    EXPECT_EQ(server.Hits(side->FilePath(f)), 1) << f;
    EXPECT_EQ(fs::file_size(folder / f), fs::file_size(fs::path(OVL_TEST_RUNTIME) / f)) << f;
  }
  EXPECT_EQ(server.Hits(JavaSide::AdoptiumPath(major)), 0);

  // Counted only now, since the first install made requests of its own; the second Ensure must add
  // nothing to this number.
  int before = requests(major);
  auto again = installer().Ensure(Context(), JavaSide::kComponent, major, {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *exe);
  EXPECT_EQ(requests(major), before);
}

// Whatever goes wrong on Mojang's side, Temurin is installed from either kind of archive.
TEST_F(RuntimeTest, MojangFailingFallsBackToTemurin) {
  const int major = side->Major();
  struct {
    const char* what;
    std::string path;
    Fault fault;
    JavaSide::Archive kind;
    std::string cause;  // the start of the logged cause
  } cases[] = {
      {"index down", JavaSide::IndexPath(), Fault{.Status = 503}, JavaSide::Archive::TarGz, "GET "},
      {"manifest unreadable", side->ManifestPath(), Fault{.Body = std::string("{\"files\": ")}, JavaSide::Archive::Zip,
       "runtime manifest: "},
      {"component missing", JavaSide::IndexPath(), Fault{.Body = std::string("{\"linux\": {}, \"windows-x64\": {}}")},
       JavaSide::Archive::TarGz, "no java-runtime-gamma runtime for "},
      {"file missing", side->FilePath("bin/java"), Fault{.Status = 404}, JavaSide::Archive::Zip, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one root. A finished Temurin folder from the case before could satisfy
    // Ensure without a download, and then the archive count below would not rise.
    fs::remove_all(root());
    {
      std::lock_guard lk(mu);
      logs.clear();
    }
    server.SetFault(c.path, c.fault);
    side->Serve(c.kind);
    // Hits add up over the cases, so only the difference counts: "index down" and "component
    // missing" both serve TarGz, and the latter starts at 1 and must end at 2. The count is read
    // after Serve because the path depends on the kind.
    int archiveHits = server.Hits(side->ArchivePath(major));
    std::vector<download::Progress> seen;
    auto exe = installer().Ensure(Context(), JavaSide::kComponent, major,
                                  [&](const download::Progress& p) { seen.push_back(p); });
    // Two cases put their fault on the index path, and a fault left in place would also reach
    // cases meant to fail elsewhere. It is cleared before the assertions, which may leave the test
    // early.
    server.ClearFaults(c.path);
    ASSERT_TRUE(exe) << exe.error().Message();
    fs::path folder = root() / ("temurin-" + std::to_string(major));
    EXPECT_EQ(fs::path(*exe), folder / "bin" / "java");
    auto probed = Probe(Context(), *exe);
    ASSERT_TRUE(probed) << probed.error().Message();
    EXPECT_EQ(*probed, major);
    EXPECT_EQ(server.Hits(side->ArchivePath(major)), archiveHits + 1);
    // Unpacked without its top folder; the archive is gone from the cache; the marker names the release.
    EXPECT_FALSE(fs::exists(folder / (side->ReleaseName(major) + "-jre")));
    EXPECT_EQ(ReadAll(folder / "release"), ReadAll(fs::path(OVL_TEST_RUNTIME) / "release"));
    EXPECT_FALSE(fs::exists(root() / ".cache" / side->PackageName(major)));
    EXPECT_EQ(ReadAll(folder / ".complete"), side->ReleaseName(major));
    // The cause stands in brackets after this prefix. For "file missing" the expected cause is
    // empty, so there only the fixed opening of the line is checked.
    EXPECT_TRUE(loggedStartingWith("Mojang runtime unavailable (" + c.cause));
    bool fellBack = false;
    for (const auto& l : logged()) fellBack = fellBack || l.ends_with("); falling back to Adoptium Temurin");
    EXPECT_TRUE(fellBack);
    EXPECT_TRUE(loggedStartingWith("Installing Eclipse Temurin " + side->ReleaseName(major)));
    ASSERT_FALSE(seen.empty());
    // Progress of the Mojang attempt may land in seen too, but Temurin comes after it, so the last
    // entry belongs to the archive and must show it complete.
    EXPECT_EQ(seen.back().DoneBytes, seen.back().TotalBytes);
  }
}

TEST_F(RuntimeTest, MarkerWithAnotherMajorIsInstalledAgain) {
  const int major = side->Major();
  fs::path folder = root() / JavaSide::kComponent;
  // The script stands in for a Java 11 and prints its version on standard error, as java -version
  // does. Marker and executable agree with each other, and only the requested major differs.
  WriteScript(folder / "bin" / "java", "echo 'openjdk version \"11.0.2\"' >&2\n");
  WriteAll(folder / ".complete", "11.0.2");
  auto exe = installer().Ensure(Context(), JavaSide::kComponent, major, {});
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(fs::path(*exe), folder / "bin" / "java");
  EXPECT_EQ(server.Hits(side->FilePath("bin/java")), 1);
  EXPECT_EQ(Probe(Context(), *exe).value(), major);
  EXPECT_EQ(ReadAll(folder / ".complete"), side->VersionName());
}

TEST_F(RuntimeTest, NoComponentGoesToTemurinDirectly) {
  // A major other than the Mojang runtime's: if Major() were 17, this would ask for 21 and expect
  // the folder temurin-21.
  const int other = side->Major() + 4;
  auto exe = installer().Ensure(Context(), "", other, {});
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(fs::path(*exe), root() / ("temurin-" + std::to_string(other)) / "bin" / "java");
  EXPECT_EQ(Probe(Context(), *exe).value(), other);
  EXPECT_EQ(server.Hits(JavaSide::IndexPath()), 0);
  const std::vector<std::string> want{"Installing Eclipse Temurin " + side->ReleaseName(other)};
  EXPECT_EQ(logged(), want);
  // A Temurin folder of another major version behind the same name is replaced.
  WriteScript(fs::path(*exe), "echo 'openjdk version \"1.8.0_392\"' >&2\n");
  // Only the executable was changed, and "1.8.0_392" means major 8 in the old numbering. The
  // marker still names the right release, so a reinstall here shows that the marker alone does not
  // settle the matter.
  auto again = installer().Ensure(Context(), "", other, {});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Probe(Context(), *again).value(), other);
  EXPECT_EQ(server.Hits(JavaSide::AdoptiumPath(other)), 2);
}

TEST_F(RuntimeTest, CancelledDuringMojangNoTemurin) {
  auto [ctx, cancel] = WithCancel(Context());
  {
    std::lock_guard lk(mu);
    // Cancelled in the middle of the Mojang attempt: after the index, before the manifest.
    onLog = [cancel = cancel](const std::string& line) {
      // Runs inside the installer's own log call, so the context is already cancelled when Ensure
      // goes on. The Temurin line starts "Installing Eclipse" and does not match.
      if (line.starts_with("Installing Java ")) cancel();
    };
  }
  auto exe = installer().Ensure(ctx, JavaSide::kComponent, side->Major(), {});
  ASSERT_FALSE(exe);
  EXPECT_TRUE(is(exe.error(), ErrCanceled)) << exe.error().Message();
  // One hit proves that the Mojang attempt had begun; a context cancelled from the start could
  // give the same error without any request.
  EXPECT_EQ(server.Hits(JavaSide::IndexPath()), 1);
  EXPECT_EQ(server.Hits(JavaSide::AdoptiumPath(side->Major())), 0);
  EXPECT_FALSE(loggedStartingWith("Mojang runtime unavailable"));
}

TEST_F(RuntimeTest, UnsafeManifestPathsAreRefused) {
  const int major = side->Major();
  // No Temurin either, so that Ensure's error shows what the Mojang attempt met in its log.
  server.SetFault(JavaSide::AdoptiumPath(major), Fault{.Status = 500});
  // A well-formed file entry placed after the bad path. That its URL is never hit shows that one
  // unsafe path refuses the whole manifest before any file is fetched.
  std::string good =
      R"("x": {"type": "file", "downloads": {"raw": {"sha1": "0000000000000000000000000000000000000000", "size": 1, "url": ")" +
      server.URL("/nowhere") + R"("}}})";
  // From the component's folder, the first two paths both lead to root()/escape. "a..b" climbs
  // nowhere and is refused all the same, so the rule is stricter than a check for ".." as a path
  // component.
  struct {
    std::string path, message;
  } cases[] = {
      {"../escape", "runtime manifest: unsafe path \"../escape\""},
      {"bin/../../escape", "runtime manifest: unsafe path \"bin/../../escape\""},
      {"a..b", "runtime manifest: unsafe path \"a..b\""},
      {"/etc/escape", "runtime manifest: unsafe path \"/etc/escape\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::lock_guard lk(mu);
      logs.clear();
    }
    // The bad path is a directory entry, which needs no download: an installer that accepted it
    // could create the folder at once, and the exists checks below look for that.
    std::string manifest =
        R"({"files": {"bin": {"type": "directory"}, ")" + c.path + R"(": {"type": "directory"}, )" + good + "}}";
    server.SetFault(side->ManifestPath(), Fault{.Body = manifest});
    auto exe = installer().Ensure(Context(), JavaSide::kComponent, major, {});
    ASSERT_FALSE(exe);
    EXPECT_TRUE(loggedStartingWith("Mojang runtime unavailable (" + c.message + "); falling back")) << logged().back();
    EXPECT_EQ(server.Hits("/nowhere"), 0);
    EXPECT_FALSE(fs::exists(root() / "escape"));
    EXPECT_FALSE(fs::exists(dir / "game" / "escape"));
    EXPECT_FALSE(fs::exists(dir / "escape"));
  }
}

TEST_F(RuntimeTest, UnusableAdoptiumAnswersRefusedBeforeDownload) {
  const int major = side->Major();
  // The link works and size 5 is the length of "bytes", so nothing but the package name is wrong
  // in the first two cases, and a fetch would show in the hit count.
  server.Serve("/adoptium-files/evil.tar.gz", "bytes");
  auto answer = [&](const std::string& name, const std::string& checksum) {
    return R"([{"binary": {"package": {"checksum": ")" + checksum + R"(", "link": ")" +
           server.URL("/adoptium-files/evil.tar.gz") + R"(", "name": ")" + name +
           R"(", "size": 5}}, "release_name": "jdk-x"}])";
  };
  // A SHA-256 in hex has 64 digits; the third case drops the first one and leaves 63, which counts
  // as having no checksum.
  const std::string sum = HashHex(HashAlgo::SHA256, "bytes");
  struct {
    std::string body, message;
  } cases[] = {
      {answer("../evil.tar.gz", sum), "adoptium: unexpected package name \"../evil.tar.gz\""},
      {answer("sub/evil.tar.gz", sum), "adoptium: unexpected package name \"sub/evil.tar.gz\""},
      {answer("evil.tar.gz", sum.substr(1)), "adoptium: package evil.tar.gz has no sha256 checksum"},
      {"[]", "adoptium: no Java " + std::to_string(major) + " JRE for this platform"},
  };
  for (const auto& c : cases) {
    server.SetFault(JavaSide::AdoptiumPath(major), Fault{.Body = c.body});
    auto exe = installer().Ensure(Context(), "", major, {});
    ASSERT_FALSE(exe);
    EXPECT_EQ(exe.error().Message(), c.message);
  }
  server.SetFault(JavaSide::AdoptiumPath(major), Fault{.Body = std::string("{not json")});
  auto bad = installer().Ensure(Context(), "", major, {});
  ASSERT_FALSE(bad);
  // Only the prefix is compared, because the rest of the message comes from the parsing of the
  // broken JSON.
  EXPECT_TRUE(bad.error().Message().starts_with("adoptium: ")) << bad.error().Message();
  EXPECT_EQ(server.Hits("/adoptium-files/evil.tar.gz"), 0);
  EXPECT_FALSE(fs::exists(root() / ".cache"));
}

// A damaged archive that matches its checksum: the error of the unpacking, the archive kept for
// the next attempt, no marker; a later good answer finishes the folder.
TEST_F(RuntimeTest, DamagedArchiveStaysInCache) {
  const int major = side->Major();
  // Checksum and size in the answer below are computed from this text, so the download passes
  // verification and the failure can only come at unpacking.
  const std::string junk = "not a gzip stream at all";
  server.Serve("/adoptium-files/broken.tar.gz", junk);
  server.SetFault(
      JavaSide::AdoptiumPath(major),
      Fault{.Body = R"([{"binary": {"package": {"checksum": ")" + HashHex(HashAlgo::SHA256, junk) + R"(", "link": ")" +
                    server.URL("/adoptium-files/broken.tar.gz") + R"(", "name": "broken.tar.gz", "size": )" +
                    std::to_string(junk.size()) + R"(}}, "release_name": "jdk-broken"}])"});
  auto exe = installer().Ensure(Context(), "", major, {});
  ASSERT_FALSE(exe);
  fs::path folder = root() / ("temurin-" + std::to_string(major));
  EXPECT_EQ(ReadAll(root() / ".cache" / "broken.tar.gz"), junk);
  EXPECT_FALSE(fs::exists(folder / ".complete"));
  // The cached archive verifies, so it is not fetched again.
  auto again = installer().Ensure(Context(), "", major, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(server.Hits("/adoptium-files/broken.tar.gz"), 1);

  server.ClearFaults(JavaSide::AdoptiumPath(major));
  // The normal answer names another package, so the broken one in the cache is not used, and what
  // the two failed attempts left in the folder must not hinder the install.
  auto good = installer().Ensure(Context(), "", major, {});
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(ReadAll(folder / ".complete"), side->ReleaseName(major));
}

}  // namespace
}  // namespace ovl::java
