// Staging a new build next to the executable over real HTTPS: the good build, digests and sizes
// that do not match, builds refused before anything is written, and a folder that takes no files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "download/download.h"
#include "loopback/server.h"
#include "net/http.h"
#include "platform/fs.h"
#include "selfupdate/selfupdate.h"
#include "support/tempdir.h"

namespace ovl::selfupdate {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::Names;
using testing::TempDir;
using testing::WriteAll;

// Members are built in the order they are declared, before the constructor's body runs: bin and
// exe are derived from dir, and the constructor needs the server, the paths and the build's bytes
// ready. Moving dir below bin would use it before it exists.
class StageTest : public ::testing::Test {
 protected:
  StageTest() {
    net::Options o;
    o.CABundle = server.CAFile();
    // A single attempt lets a failed download surface at once and keeps the request counts exact.
    downloader = std::make_unique<download::Downloader>(
        download::Options{.Client = std::make_shared<net::Client>(o), .Retry = {.Attempts = 1}});
    fs::create_directories(bin);
    WriteAll(exe, "#!/bin/sh\necho previous\n");
    // An uncommon mode, so that finding 0750 on the staged file shows it was taken from this one
    // and is not a default.
    fs::permissions(exe, fs::perms(0750));
    server.Serve("/builds/launcher-1.4.0", body);
  }
  ~StageTest() override { server.Stop(); }

  // The digest is put in upper case whatever HashHex gives, so Stage and Verify have to accept it
  // in that form.
  Build good() const {
    return Build{"1.4.0", server.URL("/builds/launcher-1.4.0"), AsciiUpper(HashHex(HashAlgo::SHA512, body)),
                 static_cast<int64_t>(body.size())};
  }
  static std::string AsciiUpper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  testbed::Server server{testbed::Server::Options{.TLS = true}};
  std::unique_ptr<download::Downloader> downloader;
  TempDir dir;
  const fs::path bin = dir / "bin";
  const fs::path exe = bin / "orvessa-launcher";
  // A runnable script whose last # turns the start of the filler into a comment. 20 bytes of
  // script and 307200 of filler make 307220 in all.
  const std::string body = "#!/bin/sh\necho new\n#" + testbed::Pattern(300 * 1024, 7);
};

TEST_F(StageTest, GoodBuildIsStagedVerifiedAndRunnable) {
  std::mutex mu;
  std::vector<download::Progress> seen;
  auto staged = Stage(
      Context(), *downloader, exe,
      [&](const download::Progress& p) {
        // The lock allows for progress calls from more than one thread. The checks below read the
        // list without it, which relies on no call coming after Stage has returned.
        std::lock_guard lk(mu);
        seen.push_back(p);
      },
      good());
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(*staged, bin / "orvessa-launcher.new");
  EXPECT_EQ(ReadAll(*staged), body);
  EXPECT_EQ(ReadAll(exe), "#!/bin/sh\necho previous\n");
  // The staged build runs like the executable it is to replace.
  auto mode = platform::FileMode(*staged);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode & 0777, 0750u);
  // The exact list also rules out a partial download or a write probe left beside the build.
  EXPECT_EQ(Names(bin), (std::vector<std::string>{"orvessa-launcher", "orvessa-launcher.new"}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().DoneBytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(seen.back().TotalBytes, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(Verify(*staged, good()));
  EXPECT_EQ(server.Hits("/builds/launcher-1.4.0"), 1);
}

TEST_F(StageTest, WrongDigestLeavesNothingBehind) {
  Build b = good();
  // Well-formed but made from other content, so it passes the format check and fails only once
  // there are bytes to hash.
  b.SHA512 = HashHex(HashAlgo::SHA512, "something else");
  auto staged = Stage(Context(), *downloader, exe, {}, b);
  ASSERT_FALSE(staged);
  EXPECT_NE(as<download::HashMismatchError>(staged.error()), nullptr) << staged.error().Message();
  EXPECT_EQ(Names(bin), std::vector<std::string>{"orvessa-launcher"});
  EXPECT_EQ(ReadAll(exe), "#!/bin/sh\necho previous\n");

  // The server sends other bytes of the right length than the manifest describes.
  server.SetFault("/builds/launcher-1.4.0", testbed::Fault{.Body = testbed::Pattern(body.size(), 99)});
  staged = Stage(Context(), *downloader, exe, {}, good());
  ASSERT_FALSE(staged);
  EXPECT_NE(as<download::HashMismatchError>(staged.error()), nullptr) << staged.error().Message();
  EXPECT_EQ(Names(bin), std::vector<std::string>{"orvessa-launcher"});
}

TEST_F(StageTest, WrongSizeIsCaughtByVerifyAndDeleted) {
  // The digest matches the bytes served, the size does not: the download passes, Verify does not.
  Build b = good();
  // 307221 expected against 307220 served. The message checked below is the one Verify gives, and
  // Stage has to delete a file that was downloaded in full.
  b.Size = static_cast<int64_t>(body.size()) + 1;
  auto staged = Stage(Context(), *downloader, exe, {}, b);
  ASSERT_FALSE(staged);
  const fs::path newPath = bin / "orvessa-launcher.new";
  EXPECT_EQ(staged.error().Message(),
            Sprintf("launcher update %s: size %d, expected %d", newPath, body.size(), body.size() + 1));
  EXPECT_EQ(Names(bin), std::vector<std::string>{"orvessa-launcher"});
}

TEST_F(StageTest, VerifyMessages) {
  const fs::path f = dir / "candidate";
  WriteAll(f, body);
  Build b = good();
  EXPECT_TRUE(Verify(f, b));
  b.Size = 3;
  EXPECT_EQ(Verify(f, b).error().Message(), Sprintf("launcher update %s: size %d, expected 3", f, body.size()));
  // Starts from the good build again, so the size fits and only the digest is left for Verify to
  // object to.
  b = good();
  const std::string other = HashHex(HashAlgo::SHA512, "x");
  b.SHA512 = other;
  EXPECT_EQ(Verify(f, b).error().Message(), Sprintf("launcher update %s: sha512 mismatch (want %s, got %s)", f, other,
                                                    HashHex(HashAlgo::SHA512, body)));
  auto missing = Verify(dir / "missing", good());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), platform::ErrNotExist));
}

TEST_F(StageTest, RefusedBuildsWriteNothing) {
  struct Case {
    const char* name;
    Build b;
  };
  Build base = good();
  // Each case copies the good build and changes one field, so a refusal can have only that cause:
  // the short digest has 127 digits instead of 128, while the non-hex one keeps its length and
  // ends in x.
  auto with = [&](auto change) {
    Build b = base;
    change(b);
    return b;
  };
  const Case cases[] = {
      {"short digest", with([](Build& b) { b.SHA512.pop_back(); })},
      {"non-hex digest", with([](Build& b) { b.SHA512.back() = 'x'; })},
      {"zero size", with([](Build& b) { b.Size = 0; })},
      {"negative size", with([](Build& b) { b.Size = -1; })},
      {"unparsable version", with([](Build& b) { b.Version = "V1.4"; })},
      {"no url", with([](Build& b) { b.URL.clear(); })},
      {"relative url", with([](Build& b) { b.URL = "builds/launcher-1.4.0"; })},
      {"other scheme", with([](Build& b) { b.URL = "ftp://127.0.0.1/launcher"; })},
  };
  for (const auto& c : cases) {
    auto staged = Stage(Context(), *downloader, exe, {}, c.b);
    EXPECT_FALSE(staged) << c.name;
    EXPECT_EQ(Names(bin), std::vector<std::string>{"orvessa-launcher"}) << c.name;
  }
  // No request came in, so the build's fields are checked before the network is used.
  EXPECT_EQ(server.TotalHits(), 0);
}

TEST_F(StageTest, FolderThatTakesNoFiles) {
  // A regular file where the folder should be refuses files even to root.
  const fs::path notDir = dir / "plain-file";
  WriteAll(notDir, "x");
  auto staged = Stage(Context(), *downloader, notDir / "orvessa-launcher", {}, good());
  ASSERT_FALSE(staged);
  EXPECT_TRUE(is(staged.error(), ErrNotWritable));
  // Only the start is compared, since the probe's name goes on after this prefix.
  EXPECT_TRUE(staged.error().Message().starts_with("the launcher's folder is not writable (" + notDir.string() +
                                                   "): open " + notDir.string() + "/.ovl-write-test-"))
      << staged.error().Message();
  EXPECT_EQ(server.TotalHits(), 0);

  // A folder without write permission, where that stops this user (it does not stop root).
  fs::permissions(bin, fs::perms(0555));
  // Opening for writing creates the file where it can, so when the permissions do not stop this
  // user the probe has to be removed below.
  const bool stops = !std::ofstream(bin / "probe");
  if (stops) {
    auto r = Stage(Context(), *downloader, exe, {}, good());
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNotWritable)) << r.error().Message();
  }
  // Write permission has to be back before the probe is removed and before checkWritable is
  // expected to succeed.
  fs::permissions(bin, fs::perms(0755));
  if (!stops) fs::remove(bin / "probe");
  EXPECT_EQ(Names(bin), std::vector<std::string>{"orvessa-launcher"});
  EXPECT_EQ(server.TotalHits(), 0);

  // The probe does not stay.
  ASSERT_TRUE(checkWritable(bin));
  EXPECT_EQ(Names(bin), std::vector<std::string>{"orvessa-launcher"});
}

TEST_F(StageTest, CancelledContextStopsTheDownload) {
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before Stage is called, so the result does not depend on how far a download gets.
  cancel();
  auto staged = Stage(ctx, *downloader, exe, {}, good());
  ASSERT_FALSE(staged);
  EXPECT_TRUE(is(staged.error(), ErrCanceled)) << staged.error().Message();
  EXPECT_FALSE(fs::exists(bin / "orvessa-launcher.new"));
  EXPECT_EQ(ReadAll(exe), "#!/bin/sh\necho previous\n");
}

}  // namespace
}  // namespace ovl::selfupdate
