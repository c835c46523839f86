// The download engine against real loopback HTTP servers; back-off waits go through `wait`.
#include "download/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/hash.h"
#include "loopback/blackhole.h"
#include "loopback/server.h"
#include "platform/fs.h"
#include "support/smalldisk.h"
#include "support/tempdir.h"

namespace ovl::download {
namespace {

using namespace std::chrono_literals;
using testbed::Fault;
using testbed::Pattern;
namespace fs = std::filesystem;

// Polls cond until it holds or the bound passes.
bool eventually(const std::function<bool()>& cond, Duration bound = 10s) {
  auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts.Client = client;
    opts.Workers = 4;
    opts.Retry = RetryPolicy{.Attempts = 6, .Base = 500ms, .Max = 15s, .Jitter = 0.5};
    opts.UserAgent = "orvessa-launcher/test";
    opts.random = [] { return 0.0; };
    opts.wait = [this](const Context& ctx, Duration dur) {
      std::lock_guard lk(mu);
      waits.push_back(dur);
      events.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(dur).count()));
      return ctx.Err();
    };
    opts.Log = [this](const std::string& line) {
      std::lock_guard lk(mu);
      logs.push_back(line);
    };
  }

  // An item served at /files/<name> with its SHA-512 (or another digest), stored at <dir>/<name>.
  Item serve(const std::string& name, const std::string& content, std::optional<HashAlgo> algo = HashAlgo::SHA512,
             bool withSize = true) {
    server.Serve("/files/" + name, content);
    return itemFor(name, content, algo, withSize);
  }
  Item itemFor(const std::string& name, const std::string& content, std::optional<HashAlgo> algo = HashAlgo::SHA512,
               bool withSize = true) {
    Item it;
    it.URL = server.URL("/files/" + name);
    it.Path = (dir / name).string();
    if (withSize) it.Size = static_cast<int64_t>(content.size());
    if (algo == HashAlgo::SHA512) it.SHA512 = HashHex(*algo, content);
    if (algo == HashAlgo::SHA256) it.SHA256 = HashHex(*algo, content);
    if (algo == HashAlgo::SHA1) it.SHA1 = HashHex(*algo, content);
    return it;
  }
  Result<void> fetch(std::vector<Item> items, std::vector<Progress>* snapshots = nullptr) {
    ProgressFunc cb;
    if (snapshots)
      cb = [this, snapshots](const Progress& p) {
        std::lock_guard lk(mu);
        snapshots->push_back(p);
      };
    return dl().Fetch(bg, items, cb);
  }
  std::vector<std::string> ranges(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.Requests(path)) out.push_back(r.header("Range"));
    return out;
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    return logs;
  }
  std::string part(const Item& it) { return it.Path + ".part"; }

  testbed::Server server;
  testing::TempDir dir;
  std::shared_ptr<net::Client> client = std::make_shared<net::Client>(net::Options{});
  Options opts;
  // A downloader with the settings as they are now.
  Downloader dl() const { return Downloader(opts); }
  Context bg;
  std::mutex mu;
  std::vector<std::string> logs, events;
  std::vector<Duration> waits;
};

TEST_F(DownloadTest, FetchesVerifiedFiles) {
  std::vector<Item> items = {
      serve("a.bin", Pattern(100000, 1)),
      serve("sub/dir/b.bin", Pattern(3 << 20, 2), HashAlgo::SHA256),
      serve("c.txt", "hello", HashAlgo::SHA1),
      serve("d.bin", Pattern(5000, 4), std::nullopt),
      serve("e.bin", Pattern(7000, 5), std::nullopt, false),
  };
  items[0].SHA512 = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }(items[0].SHA512);  // any case
  std::vector<Progress> snaps;
  auto r = fetch(items, &snaps);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testing::ReadAll(dir / "a.bin"), Pattern(100000, 1));
  EXPECT_TRUE(testing::ReadAll(dir / "sub/dir/b.bin") == Pattern(3 << 20, 2));
  EXPECT_EQ(testing::ReadAll(dir / "c.txt"), "hello");
  EXPECT_EQ(testing::ReadAll(dir / "e.bin"), Pattern(7000, 5));
  ASSERT_FALSE(snaps.empty());
  const Progress& last = snaps.back();
  EXPECT_EQ(last.DoneFiles, 5);
  EXPECT_EQ(last.TotalFiles, 5);
  // The item without size counts the bytes it received, in the total as well.
  EXPECT_EQ(last.TotalBytes, 100000 + (3 << 20) + 5 + 5000 + 7000);
  EXPECT_EQ(last.DoneBytes, last.TotalBytes);
  for (const auto& it : items) EXPECT_FALSE(fs::exists(part(it)));
  auto seen = server.Requests("/files/a.bin");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "orvessa-launcher/test");
  EXPECT_EQ(seen[0].header("Range"), "");
}

TEST_F(DownloadTest, EmptyListReportsOneSnapshotOfZeros) {
  std::vector<Progress> snaps;
  auto r = fetch({}, &snaps);
  ASSERT_TRUE(r);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].DoneFiles + snaps[0].TotalFiles + snaps[0].DoneBytes + snaps[0].TotalBytes, 0);
  EXPECT_EQ(snaps[0].Fraction(), 1);
}

TEST_F(DownloadTest, DuplicateDestinationsAreFetchedOnce) {
  Item a = serve("x/y.bin", Pattern(1000));
  Item b = a;
  b.Path = (dir / "x\\.\\y.bin").string();
  Item c = a;
  c.Path = (dir / "x//z/../y.bin").string();
  std::vector<Progress> snaps;
  ASSERT_TRUE(fetch({a, b, c}, &snaps));
  EXPECT_EQ(server.Hits("/files/x/y.bin"), 1);
  EXPECT_EQ(snaps.back().TotalFiles, 1);
  EXPECT_EQ(snaps.back().TotalBytes, 1000);
}

TEST_F(DownloadTest, ValidFileOnDiskCausesNoRequest) {
  Item it = serve("ok.bin", Pattern(4096));
  testing::WriteAll(it.Path, Pattern(4096));
  std::vector<Progress> snaps;
  ASSERT_TRUE(fetch({it}, &snaps));
  EXPECT_EQ(server.Hits("/files/ok.bin"), 0);
  EXPECT_EQ(snaps.back().DoneBytes, 4096);
  EXPECT_EQ(snaps.back().DoneFiles, 1);
}

TEST_F(DownloadTest, ValidRules) {
  std::string content = Pattern(1000);
  auto path = dir / "v.bin";
  Item it = itemFor("v.bin", content);
  EXPECT_FALSE(dl().Valid(it));  // missing
  testing::WriteAll(path, content);
  EXPECT_TRUE(dl().Valid(it));
  Item upper = it;
  for (auto& ch : upper.SHA512) ch = static_cast<char>(std::toupper(ch));
  EXPECT_TRUE(dl().Valid(upper));
  Item wrongSize = it;
  wrongSize.Size = 999;
  EXPECT_FALSE(dl().Valid(wrongSize));
  Item noSize = it;
  noSize.Size = 0;
  EXPECT_TRUE(dl().Valid(noSize));  // hashed
  Item sha1 = itemFor("v.bin", content, HashAlgo::SHA1);
  sha1.SHA512.clear();
  EXPECT_TRUE(dl().Valid(sha1));
  Item both = sha1;
  both.SHA512 = std::string(128, '0');  // only the first non-empty digest counts
  EXPECT_FALSE(dl().Valid(both));

  testing::WriteAll(path, Pattern(1000, 9));  // same size, other bytes
  EXPECT_FALSE(dl().Valid(it));
  Item trusted = it;
  trusted.TrustSize = true;
  EXPECT_TRUE(dl().Valid(trusted));
  trusted.Size = 0;
  EXPECT_FALSE(dl().Valid(trusted));  // trust needs a positive size

  Item plain{.URL = "http://x/", .Path = path.string()};
  EXPECT_TRUE(dl().Valid(plain));  // no digest, no size: any non-empty file
  testing::WriteAll(path, "");
  EXPECT_FALSE(dl().Valid(plain));
  plain.Size = 0;
  EXPECT_FALSE(dl().Valid(plain));
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(dl().Valid(Item{.Path = path.string(), .Size = 0}));  // not a regular file
}

TEST_F(DownloadTest, HashFile) {
  testing::WriteAll(dir / "h", "abc");
  EXPECT_EQ(*HashFile(dir / "h", HashAlgo::SHA1), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(*HashFile(dir / "h", HashAlgo::SHA256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashFile(dir / "h", HashAlgo::SHA512)->size(), 128u);
  auto missing = HashFile(dir / "nope", HashAlgo::SHA1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), platform::ErrNotExist));
}

TEST_F(DownloadTest, TrustSizeSkipsHashing) {
  Item it = serve("asset", Pattern(2048));
  it.TrustSize = true;
  testing::WriteAll(it.Path, Pattern(2048, 77));
  ASSERT_TRUE(fetch({it}));
  EXPECT_EQ(server.Hits("/files/asset"), 0);
}

TEST_F(DownloadTest, ResumesAPartialFile) {
  std::string content = Pattern(200000);
  Item it = serve("r.bin", content);
  testing::WriteAll(part(it), content.substr(0, 123456));
  std::vector<Progress> snaps;
  ASSERT_TRUE(fetch({it}, &snaps));
  EXPECT_EQ(ranges("/files/r.bin"), (std::vector<std::string>{"bytes=123456-"}));
  EXPECT_TRUE(testing::ReadAll(it.Path) == content);
  EXPECT_FALSE(fs::exists(part(it)));
  EXPECT_EQ(snaps.back().DoneBytes, 200000);
}

TEST_F(DownloadTest, PartialFilesThatCannotBeResumedAreDeletedFirst) {
  // At least as long as Size.
  std::string content = Pattern(5000);
  Item full = serve("full.bin", content);
  testing::WriteAll(part(full), Pattern(6000, 3));
  // Without a digest a partial file is never resumed.
  Item plain = serve("plain.bin", content, std::nullopt);
  testing::WriteAll(part(plain), content.substr(0, 100));
  ASSERT_TRUE(fetch({full, plain}));
  EXPECT_EQ(ranges("/files/full.bin"), (std::vector<std::string>{""}));
  EXPECT_EQ(ranges("/files/plain.bin"), (std::vector<std::string>{""}));
  EXPECT_EQ(testing::ReadAll(full.Path), content);
  EXPECT_EQ(testing::ReadAll(plain.Path), content);
}

TEST_F(DownloadTest, RangeAnsweredWith200OverwritesFromZero) {
  std::string content = Pattern(50000);
  Item it = serve("o.bin", content);
  server.SetFault("/files/o.bin", Fault{.IgnoreRange = true});
  testing::WriteAll(part(it), std::string(20000, 'x'));  // wrong bytes: a resume would fail
  ASSERT_TRUE(fetch({it}));
  EXPECT_EQ(ranges("/files/o.bin"), (std::vector<std::string>{"bytes=20000-"}));
  EXPECT_EQ(testing::ReadAll(it.Path), content);
  EXPECT_TRUE(waits.empty());
}

TEST_F(DownloadTest, RangeNotSatisfiableRestartsWithinTheAttempt) {
  std::string content = Pattern(50000);
  Item it = serve("n.bin", content);
  server.SetFault("/files/n.bin", Fault{.RangeNotSatisfiable = true});
  testing::WriteAll(part(it), content.substr(0, 10000));
  ASSERT_TRUE(fetch({it}));
  EXPECT_EQ(ranges("/files/n.bin"), (std::vector<std::string>{"bytes=10000-", ""}));
  EXPECT_EQ(testing::ReadAll(it.Path), content);
  EXPECT_TRUE(waits.empty());  // one attempt
}

TEST_F(DownloadTest, WrongContentRangeStartIsAnUnexpectedStatus) {
  std::string content = Pattern(50000);
  Item it = serve("w.bin", content);
  server.SetFault("/files/w.bin", Fault{.WrongRangeStart = 0});
  testing::WriteAll(part(it), content.substr(0, 10000));
  auto r = fetch({it});
  ASSERT_FALSE(r);
  auto* s = as<StatusError>(r.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, 206);
  EXPECT_EQ(r.error().Message(), "GET " + it.URL + ": 206 Partial Content");
  EXPECT_EQ(server.Hits("/files/w.bin"), 1);                        // the address was dropped
  EXPECT_EQ(testing::ReadAll(part(it)), content.substr(0, 10000));  // untouched
}

TEST_F(DownloadTest, ItemWithoutDigestAndSizeIsValidOnceNonEmpty) {
  Item it = serve("any.bin", "server bytes", std::nullopt, false);
  testing::WriteAll(it.Path, "local bytes");
  ASSERT_TRUE(fetch({it}));
  EXPECT_EQ(server.Hits("/files/any.bin"), 0);
  fs::remove(it.Path);
  server.SetFault("/files/any.bin", Fault{.Body = std::string("different bytes")});
  ASSERT_TRUE(fetch({it}));  // never verified
  EXPECT_EQ(testing::ReadAll(it.Path), "different bytes");
}

TEST_F(DownloadTest, SilentConnectionStalls) {
  opts.StallTimeout = 300ms;
  opts.Retry.Attempts = 1;
  std::string content = Pattern(10000);
  Item it = serve("s.bin", content);
  server.SetFault("/files/s.bin", Fault{.StallAfter = 100});
  auto start = Clock::now();
  auto r = fetch({it});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), it.URL + ": download stalled");
  EXPECT_TRUE(is(r.error(), ErrStalled));
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 5s);
  // Verifiable: the partial file stays, and the next fetch resumes it.
  EXPECT_EQ(testing::ReadAll(part(it)), content.substr(0, 100));
  server.ClearFaults("/files/s.bin");
  ASSERT_TRUE(fetch({it}));
  EXPECT_EQ(ranges("/files/s.bin"), (std::vector<std::string>{"", "bytes=100-"}));
  EXPECT_EQ(testing::ReadAll(it.Path), content);
}

// A fresh file takes a name in its folder only once it is verified: a reader of the folder (or a kill)
// never meets a half-written file, partial or final.
TEST_F(DownloadTest, FreshFileIsNamedOnlyOnceVerified) {
  std::string content = Pattern(10000);
  Item it = serve("sub/fresh.bin", content);
  server.SetFault("/files/sub/fresh.bin", Fault{.StallAfter = 4000}, 1);
  std::thread release([&] {
    EXPECT_TRUE(eventually([&] { return server.Hits("/files/sub/fresh.bin") == 1; }));
    std::this_thread::sleep_for(100ms);  // the first 4000 bytes are written meanwhile
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
    server.Release();
  });
  auto r = fetch({it});
  release.join();
  ASSERT_TRUE(r) << r.error().Message();
  // Broken off after 4000 bytes, it went on from there.
  EXPECT_EQ(ranges("/files/sub/fresh.bin"), (std::vector<std::string>{"", "bytes=4000-"}));
  EXPECT_TRUE(testing::ReadAll(it.Path) == content);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);
}

TEST_F(DownloadTest, StallWithoutDigestDropsThePartialFile) {
  opts.StallTimeout = 300ms;
  opts.Retry.Attempts = 1;
  Item it = serve("s.bin", Pattern(10000), std::nullopt);
  server.SetFault("/files/s.bin", Fault{.StallAfter = 100});
  std::vector<Progress> snaps;
  ASSERT_FALSE(fetch({it}, &snaps));
  EXPECT_FALSE(fs::exists(part(it)));
  EXPECT_EQ(snaps.back().DoneBytes, 0);
}

TEST_F(DownloadTest, TrickleIsNeverCut) {
  opts.StallTimeout = 600ms;
  std::string content = "0123456789";
  Item it = serve("t.bin", content);
  server.SetFault("/files/t.bin", Fault{.TrickleEvery = 150ms});  // 1.5 s in all, well past the guard
  auto r = fetch({it});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(testing::ReadAll(it.Path), content);
  EXPECT_EQ(server.Hits("/files/t.bin"), 1);
}

// A body that comes, but slower than the minimum rate over the whole window, stalls like silence
// does (the silence guard alone would let it run for ever); one above the rate is never cut.
TEST_F(DownloadTest, TrickleBelowTheMinimumRateStalls) {
  auto [ctx, cancel] = WithTimeout(Context{}, 60s);  // bounds the old behaviour: a 1000 s trickle
  bg = ctx;
  opts.StallTimeout = 5s;  // never reached: a byte comes at least every 100 ms
  opts.RateWindow = 500ms;
  opts.MinRate = 20;  // bytes per second
  opts.Retry.Attempts = 1;
  struct row {
    std::string name;
    Duration every;
    size_t size;
    bool stalls;
  } rows[] = {
      {"10 bytes a second", 100ms, 10000, true},
      {"200 bytes a second", 5ms, 600, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string content = Pattern(r.size, 3);
    Item it = serve("slow/" + std::to_string(r.size) + ".bin", content);
    server.SetFault("/files/slow/" + std::to_string(r.size) + ".bin", Fault{.TrickleEvery = r.every});
    auto res = fetch({it});
    if (!r.stalls) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(testing::ReadAll(it.Path), content);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrStalled)) << res.error().Message();
    EXPECT_EQ(res.error().Message(), it.URL + ": download stalled");
    // What came is kept for a resume, as after silence.
    auto kept = testing::ReadAll(part(it));
    EXPECT_GT(kept.size(), 0u);
    EXPECT_EQ(kept, content.substr(0, kept.size()));
  }
}

// A body of unknown size is cut at the item's cap, or at the document limit without one; nothing
// of it stays on disk, and an endless body twice from scratch ends the item.
TEST_F(DownloadTest, EndlessBodyWithoutSizeIsCutAtItsCap) {
  auto [ctx, cancel] = WithTimeout(Context{}, 120s);  // bounds the old behaviour: no end at all
  bg = ctx;
  struct row {
    std::string name;
    std::optional<HashAlgo> digest;
    int64_t maxSize;
    int64_t cut;  // where
  } rows[] = {
      {"no digest, a cap of its own", std::nullopt, 1 << 20, 1 << 20},
      {"digest, a cap of its own", HashAlgo::SHA256, 300000, 300000},
      {"no digest, no cap", std::nullopt, 0, kMaxUnsized},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    server.Reset();
    logs.clear();
    const std::string name = "endless-" + std::to_string(r.maxSize) + ".bin";
    Item it = serve(name, "start of a body that never ends ", r.digest, false);
    it.MaxSize = r.maxSize;
    server.SetFault("/files/" + name, Fault{.Endless = true});
    std::vector<Progress> snaps;
    auto res = fetch({it}, &snaps);
    ASSERT_FALSE(res);
    auto* sm = as<SizeMismatchError>(res.error());
    ASSERT_NE(sm, nullptr) << res.error().Message();
    EXPECT_EQ(res.error().Message(), it.URL + ": body longer than the limit of " + std::to_string(r.cut) + " bytes");
    EXPECT_EQ(server.Hits("/files/" + name), 2);
    EXPECT_FALSE(fs::exists(it.Path));
    EXPECT_FALSE(fs::exists(part(it)));
    EXPECT_EQ(snaps.back().DoneBytes, 0);
  }
}

// A write that fails for want of space takes its file with it: the space comes back at once, and
// nothing is left to resume on a disk that has none.
TEST_F(DownloadTest, FullDiskLeavesNoPartialFile) {
  testing::SmallDisk disk(4 << 20);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Refused();
  opts.Retry.Attempts = 3;
  const std::string content = Pattern(2 << 20, 4);
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resuming a partial file" : "from scratch");
    server.Reset();
    server.Serve("/files/big.bin", content);
    Item it = itemFor("big.bin", content);
    it.Path = (disk / "big.bin").string();
    fs::remove(part(it));
    if (resumed) testing::WriteAll(part(it), content.substr(0, 100000));
    ASSERT_TRUE(disk.LeaveFree(resumed ? 512 << 10 : 1 << 20));
    const int64_t free = disk.Free() + (resumed ? 100000 / testing::SmallDisk::kPage * testing::SmallDisk::kPage : 0);
    auto r = fetch({it});
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), platform::ErrDiskFull)) << r.error().Message();
    EXPECT_EQ(server.Hits("/files/big.bin"), 1);  // a local failure is not tried again
    EXPECT_FALSE(fs::exists(it.Path));
    EXPECT_FALSE(fs::exists(part(it)));
    EXPECT_GE(disk.Free(), free);
    disk.Unfill();
  }
}

TEST_F(DownloadTest, InterruptedBodyResumesOnTheNextAttempt) {
  // In the folder as it is, and in folders that the Fetch itself has to make.
  for (std::string folder : {"", "made/by/fetch/"}) {
    SCOPED_TRACE(folder);
    std::string content = Pattern(100000);
    Item it = serve(folder + "i.bin", content);
    server.SetFault("/files/" + folder + "i.bin", Fault{.ResetAfter = 30000}, 1);
    ASSERT_TRUE(fetch({it}));
    EXPECT_EQ(ranges("/files/" + folder + "i.bin"), (std::vector<std::string>{"", "bytes=30000-"}));
    EXPECT_TRUE(testing::ReadAll(it.Path) == content);
    EXPECT_FALSE(std::filesystem::exists(it.Path + ".part"));
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("Download of i.bin failed (GET " + it.URL)) << lines.back();
    EXPECT_TRUE(lines.back().ends_with("); retrying")) << lines.back();
  }
}

TEST_F(DownloadTest, InterruptedBodyWithoutDigestStartsOver) {
  std::string content = Pattern(100000);
  Item it = serve("i.bin", content, std::nullopt);
  server.SetFault("/files/i.bin", Fault{.ResetAfter = 30000}, 1);
  ASSERT_TRUE(fetch({it}));
  EXPECT_EQ(ranges("/files/i.bin"), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(testing::ReadAll(it.Path) == content);
}

TEST_F(DownloadTest, ShrunkPartialFileFailsTheResume) {
  std::string content = Pattern(60000);
  Item it = itemFor("k.bin", content);
  testing::WriteAll(part(it), content.substr(0, 20000));
  // The partial file shrinks between the look at its size and the resume.
  server.Handle("GET", "/files/k.bin", [content, p = part(it)](const httplib::Request& req, httplib::Response& res) {
    if (!req.get_header_value("Range").empty()) fs::resize_file(p, 5000);
    res.set_content(content, "application/octet-stream");
  });
  ASSERT_TRUE(fetch({it}));
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Download of k.bin failed (resume " + part(it) + ": read 5000 of 20000 bytes: <nil>); retrying");
  EXPECT_EQ(ranges("/files/k.bin"), (std::vector<std::string>{"bytes=20000-", ""}));
  EXPECT_EQ(testing::ReadAll(it.Path), content);
}

TEST_F(DownloadTest, CorruptFileServedTwiceFromScratchEndsTheItem) {
  std::string content = Pattern(10000);
  Item it = serve("m.bin", content);
  std::string wrong = Pattern(10000, 99);
  server.SetFault("/files/m.bin", Fault{.Body = wrong});
  auto r = fetch({it});
  ASSERT_FALSE(r);
  auto* m = as<HashMismatchError>(r.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Algorithm, "sha512");
  EXPECT_EQ(m->Want, it.SHA512);
  EXPECT_EQ(m->Got, HashHex(HashAlgo::SHA512, wrong));
  EXPECT_EQ(r.error().Message(), it.URL + ": sha512 mismatch (want " + it.SHA512 + ", got " + m->Got + ")");
  EXPECT_EQ(server.Hits("/files/m.bin"), 2);  // budget of 6 left unused
  EXPECT_FALSE(fs::exists(part(it)));
  EXPECT_FALSE(fs::exists(it.Path));
}

TEST_F(DownloadTest, MismatchAfterAResumeDoesNotCount) {
  std::string content = Pattern(10000);
  Item it = serve("m.bin", content);
  server.SetFault("/files/m.bin", Fault{.Body = Pattern(10000, 99)});
  testing::WriteAll(part(it), std::string(4000, 'z'));
  ASSERT_FALSE(fetch({it}));
  EXPECT_EQ(ranges("/files/m.bin"), (std::vector<std::string>{"bytes=4000-", "", ""}));
}

TEST_F(DownloadTest, EveryMirrorAnswering404IsTriedOnce) {
  opts.Mirrors.Groups = {{server.URL("/a/"), server.URL("/b/")}};
  Item it{.URL = server.URL("/a/lib.jar"), .Path = (dir / "lib.jar").string(), .Size = 10};
  auto r = fetch({it});
  ASSERT_FALSE(r);
  auto* s = as<StatusError>(r.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->URL, server.URL("/b/lib.jar"));
  EXPECT_EQ(s->Status, "404 Not Found");
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));  // no partial file is left by a refused request
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Download of lib.jar failed (GET " + server.URL("/a/lib.jar") + ": 404 Not Found); trying " +
                          "127.0.0.1:" + std::to_string(server.Port()));
}

TEST_F(DownloadTest, RotationOverTwoMirrorsWithBackoff) {
  opts.Mirrors.Groups = {{server.URL("/a/"), server.URL("/b/")}};
  for (std::string m : {"a", "b"})
    server.Handle("GET", "/" + m + "/f.bin", [this, m](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lk(mu);
        events.push_back(m == "a" ? "A" : "B");
      }
      res.status = 503;
      res.set_content("busy", "text/plain");
    });
  Item it{.URL = server.URL("/a/f.bin"), .Path = (dir / "f.bin").string(), .Size = 10};
  auto r = fetch({it});
  ASSERT_FALSE(r);
  EXPECT_EQ(as<StatusError>(r.error())->Code, 503);
  std::lock_guard lk(mu);  // the server's threads wrote them
  EXPECT_EQ(events, (std::vector<std::string>{"A", "B", "wait 500", "A", "wait 1000", "B", "wait 2000", "A",
                                              "wait 4000", "B"}));
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_TRUE(logs[0].ends_with("; trying 127.0.0.1:" + std::to_string(server.Port()))) << logs[0];
}

TEST_F(DownloadTest, OneCandidateBacksOffBeforeEveryRepeat) {
  Item it = serve("one.bin", Pattern(10));
  server.SetFault("/files/one.bin", Fault{.Status = 503});
  ASSERT_FALSE(fetch({it}));
  EXPECT_EQ(server.Hits("/files/one.bin"), 6);
  EXPECT_EQ(waits, (std::vector<Duration>{500ms, 1s, 2s, 4s, 8s}));
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Download of one.bin failed (GET " + it.URL + ": 503 Service Unavailable); retrying");
}

TEST_F(DownloadTest, StatusesRetriedOrDropped) {
  opts.Retry.Attempts = 3;
  struct row {
    int code;
    int hits;
  } rows[] = {{408, 3}, {425, 3}, {429, 3}, {500, 3}, {502, 3}, {599, 3}, {400, 1}, {403, 1}, {404, 1}, {410, 1}};
  for (auto [code, hits] : rows) {
    std::string name = "st" + std::to_string(code);
    Item it = serve(name, "x");
    server.SetFault("/files/" + name, Fault{.Status = code});
    auto r = fetch({it});
    ASSERT_FALSE(r);
    EXPECT_EQ(as<StatusError>(r.error())->Code, code);
    EXPECT_EQ(server.Hits("/files/" + name), hits) << code;
  }
}

TEST_F(DownloadTest, RetryAfterWithinTheBound) {
  Item it = serve("ra.bin", "x");
  server.SetFault("/files/ra.bin", Fault{.Status = 503, .RetryAfter = "120"}, 1);
  server.AddFault("/files/ra.bin", Fault{.Status = 503, .RetryAfter = "2"}, 1);
  opts.Retry.Base = 4s;  // the second repeat computes 8 s, more than the server's 2 s
  ASSERT_TRUE(fetch({it}));
  EXPECT_EQ(waits, (std::vector<Duration>{15s, 8s}));
  auto date = [](std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  };
  waits.clear();
  opts.Retry.Base = 500ms;
  server.SetFault("/files/ra.bin", Fault{.Status = 429, .RetryAfter = date(std::chrono::system_clock::now() + 10s)}, 1);
  fs::remove(it.Path);
  ASSERT_TRUE(fetch({it}));
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_GT(waits[0], 8s);
  EXPECT_LE(waits[0], 10s);
}

TEST_F(DownloadTest, CancelledBackoffEndsTheFetch) {
  Item it = serve("c.bin", "x");
  server.SetFault("/files/c.bin", Fault{.Status = 503});
  opts.wait = nullptr;
  opts.Retry.Base = 10s;
  auto [ctx, cancel] = WithCancel(bg);
  std::thread canceller([&, c = cancel] {
    eventually([&] { return server.Hits("/files/c.bin") == 1; });
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto start = Clock::now();
  std::vector<Item> items{it};
  auto r = dl().Fetch(ctx, items);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(server.Hits("/files/c.bin"), 1);
}

TEST_F(DownloadTest, CancellingAFetchOf200ItemsStopsPromptly) {
  opts.Workers = 16;
  std::string content = Pattern(100000);
  server.Serve("/stall", content);
  server.SetFault("/stall", Fault{.StallAfter = 1000});
  std::vector<Item> items;
  for (int i = 0; i < 200; ++i) {
    Item it{.URL = server.URL("/stall"), .Path = (dir / ("f" + std::to_string(i))).string(), .Size = 100000};
    if (i % 2 == 0) it.SHA256 = HashHex(HashAlgo::SHA256, content);
    items.push_back(it);
  }
  auto [ctx, cancel] = WithCancel(bg);
  Clock::time_point cancelledAt;
  std::thread canceller([&, c = cancel] {
    // Sixteen workers are inside their bodies: their partial files have bytes.
    eventually([&] {
      int parts = 0;
      for (int i = 0; i < 16; ++i) {
        std::error_code ec;
        parts += fs::file_size(part(items[i]), ec) > 0 && !ec;
      }
      return parts == 16;
    });
    cancelledAt = Clock::now();
    c();
  });
  auto r = dl().Fetch(ctx, items);
  auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_LT(returned - cancelledAt, 1s);
  EXPECT_EQ(server.Hits("/stall"), 16);  // no item was taken after the cancel
  int partsWithDigest = 0, partsWithout = 0;
  for (int i = 0; i < 200; ++i) {
    if (!fs::exists(part(items[i]))) continue;
    (i % 2 == 0 ? partsWithDigest : partsWithout)++;
  }
  EXPECT_EQ(partsWithDigest, 8);
  EXPECT_EQ(partsWithout, 0);
  for (const auto& it : items) EXPECT_FALSE(fs::exists(it.Path));
}

TEST_F(DownloadTest, ProgressNeverPassesTheTotalAndEndsAtIt) {
  std::vector<Item> items;
  for (int i = 0; i < 6; ++i) items.push_back(serve("p" + std::to_string(i), Pattern(200000 + i, i)));
  server.SetFault("/files/p0", Fault{.Delay = 250ms});
  server.SetFault("/files/p1", Fault{.ResetAfter = 50000}, 1);
  testing::WriteAll(part(items[2]), Pattern(200002, 2).substr(0, 70000));
  testing::WriteAll(items[3].Path, Pattern(200003, 3));
  std::vector<Progress> snaps;
  ASSERT_TRUE(fetch(items, &snaps));
  ASSERT_GE(snaps.size(), 3u);  // reporter ticks while p0 waits, and the final one
  for (const auto& p : snaps) {
    EXPECT_LE(p.DoneBytes, p.TotalBytes);
    EXPECT_LE(p.Fraction(), 1.0);
  }
  EXPECT_EQ(snaps.back().DoneBytes, snaps.back().TotalBytes);
  EXPECT_EQ(snaps.back().DoneFiles, 6);
  EXPECT_EQ(snaps.back().Fraction(), 1.0);
}

// Items that give no size are counted in the total as their bytes arrive, and taken out of both again
// with a broken-off attempt that is thrown away: done never passes the total and ends equal to it.
TEST_F(DownloadTest, ItemsWithoutSizeCountInTheTotalAsTheyArrive) {
  opts.Workers = 2;
  const std::string sized = Pattern(30000, 1), verified = Pattern(40000, 2), plain = Pattern(50000, 3);
  std::vector<Item> items{serve("sized", sized), serve("verified", verified, HashAlgo::SHA1, false),
                          serve("plain", plain, std::nullopt, false)};
  server.SetFault("/files/verified", Fault{.ResetAfter = 25000}, 1);  // resumed from 25000
  server.SetFault("/files/plain", Fault{.ResetAfter = 20000}, 1);     // no digest: starts over
  server.AddFault("/files/plain", Fault{.Delay = 250ms}, 1);          // a few snapshots meanwhile
  std::vector<Progress> snaps;
  ASSERT_TRUE(fetch(items, &snaps));
  ASSERT_GE(snaps.size(), 2u);
  for (const auto& p : snaps) EXPECT_LE(p.DoneBytes, p.TotalBytes) << p.DoneBytes << " of " << p.TotalBytes;
  const auto all = static_cast<int64_t>(sized.size() + verified.size() + plain.size());
  EXPECT_EQ(snaps.back().TotalBytes, all);
  EXPECT_EQ(snaps.back().DoneBytes, all);
}

// While bytes arrive the snapshots carry the rate they arrive at; the last one, with nothing left
// to receive, carries none.
TEST_F(DownloadTest, SnapshotsCarryTheReceivingRate) {
  const std::string content = Pattern(60);
  Item it = serve("slow.bin", content);
  server.SetFault("/files/slow.bin", Fault{.TrickleEvery = 20ms});  // at most 50 bytes a second
  std::vector<Progress> snaps;
  ASSERT_TRUE(fetch({it}, &snaps));
  double fastest = 0;
  int moving = 0;
  for (size_t i = 0; i + 1 < snaps.size(); ++i) {
    fastest = std::max(fastest, snaps[i].Rate);
    moving += snaps[i].Rate > 0;
    EXPECT_FALSE(snaps[i].Stalled);
  }
  EXPECT_GE(moving, 3);
  EXPECT_LE(fastest, 100.0) << "a rate above what the server can send";
  EXPECT_EQ(snaps.back().Rate, 0);
}

// A request that gets no byte for the notice time is reported as stalled, and goes on: once bytes
// come again the flag is gone.
TEST_F(DownloadTest, SilenceIsReportedAsStalled) {
  opts.QuietNotice = 200ms;
  opts.StallTimeout = 0s;
  opts.RateWindow = 0s;
  const std::string content = Pattern(10000);
  Item it = serve("quiet.bin", content);
  server.SetFault("/files/quiet.bin", Fault{.StallAfter = 1000}, 1);
  std::atomic<int> stalled{0};
  std::vector<Progress> after;
  auto r = dl().Fetch(bg, std::vector<Item>{it}, [&](const Progress& p) {
    if (p.Stalled && stalled++ == 0) server.Release();
    if (stalled > 0) after.push_back(p);
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_GE(stalled.load(), 1);
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(after.back().Stalled);
  EXPECT_EQ(testing::ReadAll(it.Path), content);
}

TEST_F(DownloadTest, FailedItemTakesBackWhatItAdded) {
  opts.Workers = 1;
  opts.Retry.Attempts = 2;
  Item good = serve("good", Pattern(1000));
  Item bad = serve("bad", Pattern(5000, 2));
  server.SetFault("/files/bad", Fault{.ResetAfter = 3000}, 1);
  server.AddFault("/files/bad", Fault{.Status = 500}, -1);
  std::vector<Progress> snaps;
  auto r = fetch({good, bad}, &snaps);
  ASSERT_FALSE(r);
  EXPECT_EQ(as<StatusError>(r.error())->Code, 500);
  EXPECT_EQ(snaps.back().DoneBytes, 1000);
  EXPECT_EQ(snaps.back().DoneFiles, 1);
  EXPECT_EQ(testing::ReadAll(part(bad)), Pattern(5000, 2).substr(0, 3000));  // kept for a resume
}

TEST_F(DownloadTest, OneFailingItemStopsTheOthers) {
  opts.Workers = 2;
  opts.Retry.Attempts = 1;
  Item bad = serve("bad", "x");
  server.SetFault("/files/bad", Fault{.Status = 404});
  std::vector<Item> items{bad};
  for (int i = 0; i < 50; ++i) items.push_back(serve("ok" + std::to_string(i), Pattern(1000, i)));
  server.SetFault("/files/ok0", Fault{.Delay = 300ms});
  auto r = fetch(items);
  ASSERT_FALSE(r);
  EXPECT_EQ(as<StatusError>(r.error())->Code, 404);
  int fetched = 0;
  for (int i = 0; i < 50; ++i) fetched += server.Hits("/files/ok" + std::to_string(i));
  EXPECT_LT(fetched, 50);
}

TEST_F(DownloadTest, NoFileOutsideTheDestinations) {
  std::vector<Item> items = {serve("a/x.bin", Pattern(3000)), serve("a/b/y.bin", Pattern(4000, 2)),
                             serve("z.bin", Pattern(5000, 3), std::nullopt), serve("bad.bin", Pattern(100, 4))};
  items[1].Size = 0;
  server.SetFault("/files/bad.bin", Fault{.ResetAfter = 50}, 1);
  server.AddFault("/files/bad.bin", Fault{.Status = 404}, -1);
  opts.Workers = 1;
  ASSERT_FALSE(fetch(items));
  std::set<std::string> allowed;
  for (const auto& it : items) {
    allowed.insert(it.Path);
    allowed.insert(part(it));
  }
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (!e.is_directory()) found.insert(e.path().string());
  for (const auto& f : found) EXPECT_TRUE(allowed.count(f)) << f;
  EXPECT_TRUE(found.count(part(items[3])));  // verifiable: kept
  EXPECT_EQ(found.size(), 4u);
}

TEST_F(DownloadTest, FailingFinalRenameLeavesNoPartialFile) {
  Item it = serve("dest", Pattern(1000));
  fs::create_directories(fs::path(it.Path) / "occupied");  // a non-empty directory in the way
  auto r = fetch({it});
  ASSERT_FALSE(r);
  EXPECT_NE(as<localError>(r.error()), nullptr);
  EXPECT_EQ(classify(r.error()), Class::GiveUp);
  EXPECT_EQ(server.Hits("/files/dest"), 1);  // given up at once
  EXPECT_FALSE(fs::exists(part(it)));
  EXPECT_TRUE(fs::is_directory(it.Path));
}

TEST_F(DownloadTest, EmptyDirectoryInTheWayIsReplaced) {
  Item it = serve("dest", Pattern(1000));
  fs::create_directories(it.Path);
  ASSERT_TRUE(fetch({it}));
  EXPECT_EQ(testing::ReadAll(it.Path), Pattern(1000));
}

TEST_F(DownloadTest, DirectoryThatCannotBeMadeIsALocalError) {
  testing::WriteAll(dir / "file", "x");
  Item it = serve("x", "y");
  it.Path = (dir / "file" / "sub" / "x").string();
  auto r = fetch({it});
  ASSERT_FALSE(r);
  EXPECT_NE(as<localError>(r.error()), nullptr);
  EXPECT_EQ(server.Hits("/files/x"), 0);
}

// Whatever fails, the error and the log lines show the address's password as "xxxxx".
TEST_F(DownloadTest, MessagesHideThePasswordOfAnAddress) {
  struct row {
    const char* name;
    Fault fault;
  } rows[] = {
      {"status", Fault{.Status = 503}},
      {"broken body", Fault{.ResetAfter = 10}},
      {"wrong digest", Fault{.Body = std::string("not the file")}},
  };
  opts.Retry.Attempts = 2;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard lk(mu);
      logs.clear();
    }
    Item it = serve("secret.bin", Pattern(5000, 9));
    server.SetFault("/files/secret.bin", r.fault);
    it.URL = "http://user:secret@" + it.URL.substr(std::string("http://").size());
    auto res = fetch({it});
    ASSERT_FALSE(res);
    std::string msg = res.error().Message();
    EXPECT_EQ(msg.find("secret@"), std::string::npos) << msg;
    EXPECT_NE(msg.find("user:xxxxx@127.0.0.1"), std::string::npos) << msg;
    auto lines = logLines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line.find("secret@"), std::string::npos) << line;
  }
  auto refused = dl().GetBytes(bg, "http://user:secret@127.0.0.1:1/doc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().find("secret"), std::string::npos) << refused.error().Message();
}

// A server that answers with its headers and then says nothing: the guard ends every attempt once
// the stall time has passed, not some time later, whether one worker stalls or many at once.
TEST_F(DownloadTest, HeadersThenSilenceStallsAtTheStallTime) {
  constexpr Duration stall = 400ms;
  struct row {
    int items, attempts;
  } rows[] = {{1, 1}, {8, 1}, {1, 3}};
  opts.StallTimeout = stall;
  for (const row& r : rows) {
    SCOPED_TRACE(Sprintf("%d items, %d attempts", r.items, r.attempts));
    opts.Workers = r.items;
    opts.Retry.Attempts = r.attempts;
    server.Reset();
    std::vector<Item> items;
    for (int i = 0; i < r.items; ++i) {
      items.push_back(serve(Sprintf("quiet%d-%d.bin", r.items, i), Pattern(20000, i)));
      server.SetFault("/files/" + fs::path(items.back().Path).filename().string(), Fault{.StallAfter = 0});
    }
    auto start = Clock::now();
    auto res = fetch(items);
    auto took = Clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrStalled));
    EXPECT_TRUE(res.error().Message().ends_with(".bin: download stalled")) << res.error().Message();
    EXPECT_GE(took, r.attempts * stall);
    EXPECT_LT(took, r.attempts * stall + 1500ms);
    if (r.items == 1) {
      EXPECT_EQ(server.Hits("/files/" + fs::path(items[0].Path).filename().string()), r.attempts);
    }
    for (const Item& it : items) EXPECT_FALSE(fs::exists(it.Path));
    server.Release();
  }
}

// A connection that breaks halfway through the body on every attempt: the attempts run out with
// the transport's error naming the address, nothing reaches the destination, and only a partial
// file that a digest will check stays for a later resume.
TEST_F(DownloadTest, BodyBrokenHalfwayOnEveryAttempt) {
  opts.Retry.Attempts = 4;
  const std::string content = Pattern(100000, 5);
  for (bool digest : {true, false}) {
    SCOPED_TRACE(digest ? "with digest" : "without digest");
    const std::string name = digest ? "half-d.bin" : "half.bin";
    Item it = serve(name, content, digest ? std::optional(HashAlgo::SHA512) : std::nullopt);
    server.SetFault("/files/" + name, Fault{.ResetHalfway = true});
    std::vector<Progress> snaps;
    auto r = fetch({it}, &snaps);
    ASSERT_FALSE(r);
    auto* t = as<net::TransportError>(r.error());
    ASSERT_NE(t, nullptr) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("GET " + it.URL + ": ")) << r.error().Message();
    EXPECT_EQ(server.Hits("/files/" + name), 4);
    EXPECT_FALSE(fs::exists(it.Path));
    EXPECT_EQ(snaps.back().DoneBytes, 0);
    if (digest) {
      // Each attempt resumed where the last one broke off; what is there is the file's beginning.
      EXPECT_EQ(ranges("/files/" + name),
                (std::vector<std::string>{"", "bytes=50000-", "bytes=75000-", "bytes=87500-"}));
      EXPECT_EQ(testing::ReadAll(part(it)), content.substr(0, 93750));
    } else {
      EXPECT_EQ(ranges("/files/" + name), (std::vector<std::string>{"", "", "", ""}));
      EXPECT_FALSE(fs::exists(part(it)));
    }
  }
}

// A 200 answer whose body does not end at the item's size is refused, and nothing of it is kept:
// a longer one is cut off where it passes the size, digest or not; without a digest a shorter one
// is refused as well, since the size is all there is to check. Like a wrong digest, a second such
// body from scratch ends the item.
TEST_F(DownloadTest, BodyOfAnotherSizeIsRefused) {
  const std::string content = Pattern(10000, 6);
  struct row {
    const char* name;
    std::optional<HashAlgo> algo;
    std::string body;
    std::string message;  // after the address
  } rows[] = {
      {"long-d.bin", HashAlgo::SHA512, content + Pattern(5000, 7), ": body longer than the expected 10000 bytes"},
      {"long.bin", std::nullopt, content + Pattern(5000, 7), ": body longer than the expected 10000 bytes"},
      {"huge.bin", std::nullopt, Pattern(3 << 20, 8), ": body longer than the expected 10000 bytes"},
      {"short.bin", std::nullopt, content.substr(0, 6000), ": body of 6000 bytes, expected 10000"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Item it = serve(r.name, content, r.algo);
    server.SetFault(std::string("/files/") + r.name, Fault{.Body = r.body});
    std::vector<Progress> snaps;
    auto res = fetch({it}, &snaps);
    ASSERT_FALSE(res);
    auto* s = as<SizeMismatchError>(res.error());
    ASSERT_NE(s, nullptr) << res.error().Message();
    EXPECT_EQ(res.error().Message(), it.URL + r.message);
    EXPECT_EQ(server.Hits(std::string("/files/") + r.name), 2);
    EXPECT_FALSE(fs::exists(it.Path));
    EXPECT_FALSE(fs::exists(part(it)));
    EXPECT_EQ(snaps.back().DoneBytes, 0);
  }
}

// 64 fetches at once on one downloader whose first mirror is dead, refusing connections or taking
// them and never answering. Every fetch ends well before its deadline: the files that the live
// mirror has arrive, and the error of each one it lacks names that file.
TEST_F(DownloadTest, SixtyFourFetchesWithOneMirrorDead) {
  testbed::Server stopped;
  const std::string refused = stopped.BaseURL();
  stopped.Stop();
  testbed::Blackhole hole;
  const std::string silent = "http://127.0.0.1:" + std::to_string(hole.Port());
  net::Options quick;
  quick.ConnectTimeout = 10s;
  quick.ResponseHeaderTimeout = 1s;
  opts.Client = std::make_shared<net::Client>(quick);
  opts.StallTimeout = 5s;
  opts.Retry.Attempts = 3;
  opts.Workers = 4;
  for (const auto& [kind, dead] : {std::pair{"refusing", refused}, std::pair{"silent", silent}}) {
    SCOPED_TRACE(std::string(kind) + " mirror");
    opts.Mirrors.Groups = {{dead + "/m/", server.URL("/files/")}};
    const Downloader d = dl();
    std::vector<Item> items(64);
    for (int i = 0; i < 64; ++i) {
      const std::string name = Sprintf("%s-%02d.bin", kind, i);
      items[i] = itemFor(name, Pattern(3000, i));
      items[i].URL = dead + "/m/" + name;
      if (i % 8 != 3) server.Serve("/files/" + name, Pattern(3000, i));  // the rest are missing everywhere
    }
    auto [ctx, cancel] = WithTimeout(bg, 60s);
    std::vector<Result<void>> results(64);
    auto start = Clock::now();
    {
      std::vector<std::jthread> fetches;
      for (int i = 0; i < 64; ++i)
        fetches.emplace_back([&, i, c = ctx] { results[i] = d.Fetch(c, std::span(&items[i], 1)); });
    }
    EXPECT_LT(Clock::now() - start, 30s);
    cancel();
    for (int i = 0; i < 64; ++i) {
      const std::string name = fs::path(items[i].Path).filename().string();
      if (i % 8 != 3) {
        EXPECT_TRUE(results[i]) << name << ": " << results[i].error().Message();
        EXPECT_EQ(testing::ReadAll(items[i].Path), Pattern(3000, i)) << name;
        continue;
      }
      ASSERT_FALSE(results[i]) << name;
      const std::string msg = results[i].error().Message();
      EXPECT_NE(msg.find("/" + name), std::string::npos) << msg;
      EXPECT_FALSE(is(results[i].error(), ErrCanceled)) << msg;
      EXPECT_FALSE(is(results[i].error(), ErrDeadlineExceeded)) << msg;
      EXPECT_FALSE(fs::exists(items[i].Path)) << name;
      EXPECT_FALSE(fs::exists(part(items[i]))) << name;
    }
  }
  EXPECT_GE(hole.Accepted(), 64 + 8);  // every fetch met the silent mirror first, the missing ones twice
}

TEST_F(DownloadTest, FetchOverHTTPS) {
  testbed::Server tls(testbed::Server::Options{.TLS = true});
  tls.Serve("/s.bin", Pattern(300000));
  net::Options o;
  o.CABundle = tls.CAFile();
  opts.Client = std::make_shared<net::Client>(o);
  Item it{.URL = tls.URL("/s.bin"),
          .Path = (dir / "s.bin").string(),
          .Size = 300000,
          .SHA512 = HashHex(HashAlgo::SHA512, Pattern(300000))};
  auto r = fetch({it});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(testing::ReadAll(it.Path) == Pattern(300000));
  opts.Client = client;  // closes the TLS client before its server
}

TEST_F(DownloadTest, GetBytes) {
  server.Serve("/doc.json", R"({"a":1})", "application/json");
  auto r = dl().GetBytes(bg, server.URL("/doc.json"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"a":1})");
  EXPECT_EQ(server.Requests("/doc.json")[0].header("User-Agent"), "orvessa-launcher/test");
  EXPECT_TRUE(logLines().empty());
}

TEST_F(DownloadTest, GetDocumentAsksOnlyForAnotherCopy) {
  server.Serve("/doc.json", R"({"a":1})", "application/json");
  auto plain = dl().GetDocument(bg, server.URL("/doc.json"));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->Body, R"({"a":1})");
  EXPECT_FALSE(plain->NotModified);
  ASSERT_FALSE(plain->ETag.empty());

  auto same = dl().GetDocument(bg, server.URL("/doc.json"), plain->ETag);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_TRUE(same->NotModified);
  EXPECT_EQ(same->Body, "");
  EXPECT_EQ(server.Requests("/doc.json").back().header("If-None-Match"), plain->ETag);

  auto other = dl().GetDocument(bg, server.URL("/doc.json"), "\"elsewhere\"");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_FALSE(other->NotModified);
  EXPECT_EQ(other->Body, R"({"a":1})");

  // "Not modified" to a request that named no copy is no document.
  server.Handle("GET", "/odd", [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
  auto odd = dl().GetDocument(bg, server.URL("/odd"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "GET " + server.URL("/odd") + ": 304 Not Modified");
}

TEST_F(DownloadTest, GetBytesTriesAtMostThreeTimes) {
  server.Serve("/doc", "x");
  server.SetFault("/doc", Fault{.Status = 503});
  auto r = dl().GetBytes(bg, server.URL("/doc"));
  ASSERT_FALSE(r);
  EXPECT_EQ(server.Hits("/doc"), 3);
  EXPECT_EQ(waits, (std::vector<Duration>{500ms, 1s}));
  const std::string line = "Download of doc failed (GET " + server.URL("/doc") + ": 503 Service Unavailable); retrying";
  EXPECT_EQ(logLines(), (std::vector<std::string>{line, line}));
  opts.Retry.Attempts = 2;
  server.SetFault("/doc", Fault{.Status = 503});
  ASSERT_FALSE(dl().GetBytes(bg, server.URL("/doc")));
  EXPECT_EQ(server.Hits("/doc"), 5);
}

TEST_F(DownloadTest, GetBytesDropsAddressesAndRotates) {
  opts.Mirrors.Groups = {{server.URL("/a/"), server.URL("/b/")}};
  server.Serve("/b/doc", "from b");
  auto r = dl().GetBytes(bg, server.URL("/a/doc"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "from b");
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"Download of doc failed (GET " + server.URL("/a/doc") +
                                      ": 404 Not Found); trying " + std::string(hostOf(server.URL("/b/doc")))}));

  auto missing = dl().GetBytes(bg, server.URL("/nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "GET " + server.URL("/nowhere") + ": 404 Not Found");
}

TEST_F(DownloadTest, GetBytesCutsAt64MiB) {
  server.Serve("/huge", std::string((64 << 20) + 4096, 'x'));
  auto r = dl().GetBytes(bg, server.URL("/huge"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), size_t(64) << 20);
}

TEST_F(DownloadTest, GetBytesHonoursCancellation) {
  server.Serve("/slow", "x");
  server.SetFault("/slow", Fault{.Delay = 30s});
  auto [ctx, cancel] = WithCancel(bg);
  Clock::time_point start;
  std::thread canceller([&, c = cancel] {
    eventually([&] { return server.Hits("/slow") == 1; });
    start = Clock::now();
    c();
  });
  auto r = dl().GetBytes(ctx, server.URL("/slow"));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(server.Hits("/slow"), 1);
}

TEST(ProgressTest, Fraction) {
  EXPECT_EQ((Progress{.DoneFiles = 1, .TotalFiles = 4, .DoneBytes = 50, .TotalBytes = 100}).Fraction(), 0.5);
  EXPECT_EQ((Progress{.DoneFiles = 1, .TotalFiles = 4, .DoneBytes = 150, .TotalBytes = 100}).Fraction(), 1.0);
  EXPECT_EQ((Progress{.DoneFiles = 1, .TotalFiles = 4}).Fraction(), 0.25);
  EXPECT_EQ(Progress{}.Fraction(), 1.0);
}

TEST(DedupeTest, KeepsTheFirstOfEachCleanedPath) {
  std::vector<Item> items = {
      {.URL = "1", .Path = "a/b"},      {.URL = "2", .Path = "a\\b"},      {.URL = "3", .Path = "a/./b"},
      {.URL = "4", .Path = "a/c/../b"}, {.URL = "5", .Path = "a//c"},      {.URL = "6", .Path = "a/c"},
      {.URL = "7", .Path = "/r/d/"},    {.URL = "8", .Path = "/r/d"},      {.URL = "9", .Path = "/r/./d"},
      {.URL = "10", .Path = "../e"},    {.URL = "11", .Path = "x/../../e"}};
  auto out = dedupe(items);
  std::vector<std::string> kept;
  for (const Item* it : out) kept.push_back(it->URL);
  EXPECT_EQ(kept, (std::vector<std::string>{"1", "5", "7", "10"}));
}

}  // namespace
}  // namespace ovl::download
