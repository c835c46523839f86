// Fetch of hundreds of items from a real nginx over plain HTTP/1.1 and over TLS with HTTP/2, with the
// faults of real installs mixed in: a mirror that refuses connections, one that is busy, one that
// lacks the files, partial and wrong files left by earlier runs, duplicates. Random choices come from
// a fixed seed, so a failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/hash.h"
#include "download/download.h"
#include "loopback/server.h"
#include "platform/net.h"
#include "support/nginx.h"
#include "support/tempdir.h"

namespace ovl::download {
namespace {

using namespace std::chrono_literals;
using testbed::Pattern;
namespace fs = std::filesystem;

// What lies on disk for an item before the fetch.
enum class Disk {
  None,
  Valid,         // the destination is already right
  StaleSize,     // the destination has another size
  StaleContent,  // the destination has the right size and other bytes (items with a digest)
  Part,          // a partial file holding the start of the content
  WrongPart,     // a partial file, shorter than the content, with other bytes
  LongPart,      // a partial file longer than the content
};

struct Case {
  Item item;
  std::string rest;  // the path below a mirror's prefix
  std::string content;
  Disk disk = Disk::None;
  size_t partSize = 0;
};

// One request in nginx's access log.
struct Hit {
  std::string scheme, protocol, status, uri, range;
};

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Other bytes of the same length.
std::string flipped(std::string s) {
  s[0] = static_cast<char>(s[0] ^ 0x5a);
  return s;
}

class ManyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx.Start({.Plain = true,
                             .TLS = true,
                             .LogFormat = "$scheme $server_protocol $status $uri \"$http_range\"",
                             .Directives = "    location /busy/ { add_header Retry-After 1 always; return 503; }"}));
    {
      auto l = platform::TCPListener::Listen("127.0.0.1:0");
      ASSERT_TRUE(l);
      refused = Sprintf("http://127.0.0.1:%d", l->Port());
    }
    net::Options trusting;
    trusting.CABundle = nginx.CAFile().string();
    opts.Client = std::make_shared<net::Client>(trusting);
    opts.Workers = 16;
    // Real back-off delays would make this test take minutes; wait below skips them.
    opts.Retry = RetryPolicy{.Attempts = 8, .Base = 2s, .Max = 30s, .Jitter = 0.5};
    opts.wait = [](const Context& ctx, Duration) { return ctx.Err(); };
    // An item's address begins with one prefix of a group; the others serve the same files.
    opts.Mirrors.Groups = {
        {refused + "/files/", nginx.TLSURL("/busy/"), nginx.URL("/files/"), nginx.TLSURL("/files/")},
        {nginx.URL("/gone/"), nginx.TLSURL("/files/"), nginx.URL("/files/")},
    };
  }

  // Puts content on the servers at /files/<rest>.
  void serve(const std::string& rest, const std::string& content) {
    fs::create_directories((nginx.Root() / "files" / rest).parent_path());
    testing::WriteAll(nginx.Root() / "files" / rest, content);
  }

  Result<void> fetch(const std::vector<Item>& items, std::vector<Progress>& snaps) {
    auto [ctx, cancel] = WithTimeout(Context{}, 120s);
    auto r = Downloader(opts).Fetch(ctx, items, [&](const Progress& p) {
      std::lock_guard lk(mu);
      snaps.push_back(p);
    });
    cancel();
    return r;
  }

  // The requests nginx answered, complete once it has stopped.
  std::vector<Hit> hits() {
    nginx.Stop();
    std::vector<Hit> out;
    std::istringstream in(nginx.AccessLog());
    for (std::string line; std::getline(in, line);) {
      Hit h;
      std::istringstream f(line);
      f >> h.scheme >> h.protocol >> h.status >> h.uri >> h.range;
      out.push_back(h);
    }
    return out;
  }

  // Every regular file below root, as a path.
  static std::set<std::string> filesBelow(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.insert(e.path().lexically_normal().string());
    return out;
  }

  testing::TempDir dir;
  testing::Nginx nginx{dir / "nginx"};
  std::string refused;  // a loopback address where nothing listens
  Options opts;         // holds the client, closed before nginx stops
  std::mutex mu;
};

// Snapshots from the reporter thread never go back in files and never pass the totals.
void expectSteady(const std::vector<Progress>& snaps, int64_t files, int64_t bytes) {
  ASSERT_FALSE(snaps.empty());
  int64_t doneFiles = 0;
  for (size_t i = 0; i < snaps.size(); ++i) {
    const Progress& p = snaps[i];
    SCOPED_TRACE(Sprintf("snapshot %d of %d", i + 1, snaps.size()));
    EXPECT_EQ(p.TotalFiles, files);
    EXPECT_EQ(p.TotalBytes, bytes);
    EXPECT_GE(p.DoneFiles, doneFiles);
    EXPECT_LE(p.DoneFiles, p.TotalFiles);
    EXPECT_GE(p.DoneBytes, 0);
    EXPECT_LE(p.DoneBytes, p.TotalBytes);
    doneFiles = p.DoneFiles;
  }
}

TEST_F(ManyTest, FiveHundredItemsOverBothProtocolsGetPastTheFaults) {
  std::mt19937 rng(18);
  const fs::path out = dir / "out";
  std::vector<Case> cases(500);
  const std::string prefixes[] = {nginx.URL("/files/"),    nginx.URL("/files/"),    nginx.URL("/files/"),
                                  nginx.URL("/files/"),    nginx.TLSURL("/files/"), nginx.TLSURL("/files/"),
                                  nginx.TLSURL("/files/"), refused + "/files/",     nginx.TLSURL("/busy/"),
                                  nginx.URL("/gone/")};
  const Disk disks[20] = {Disk::Valid, Disk::StaleSize, Disk::StaleContent, Disk::Part,
                          Disk::Part,  Disk::WrongPart, Disk::LongPart};  // the rest None
  int64_t totalBytes = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    c.rest = Sprintf("d%d/f%03d.bin", i % 8, i);
    // The first few are the edges: empty, one byte, 1 MiB; the rest spread evenly over the powers of two.
    static const size_t edges[] = {0, 0, 1, 1, 1 << 20, (1 << 20) - 1};
    size_t size = i < std::size(edges) ? edges[i] : 0;
    if (i >= std::size(edges)) {
      const unsigned bits = rng() % 20;
      size = (size_t{1} << bits) + rng() % (size_t{1} << bits);
    }
    c.content = Pattern(size, static_cast<uint32_t>(i + 1));
    serve(c.rest, c.content);
    totalBytes += static_cast<int64_t>(size);

    c.item.Path = (out / c.rest).string();
    c.item.Size = static_cast<int64_t>(size);
    const unsigned algo = i < std::size(edges) ? i % 3 : rng() % 3;
    if (algo == 0) c.item.SHA512 = HashHex(HashAlgo::SHA512, c.content);
    if (algo == 1) c.item.SHA1 = HashHex(HashAlgo::SHA1, c.content);
    const bool digest = c.item.digest().has_value();
    // Most items start on a good mirror; the others on a dead, a busy or an incomplete one.
    c.item.URL = prefixes[rng() % std::size(prefixes)] + c.rest;
    if (i < std::size(edges)) continue;
    c.disk = disks[rng() % std::size(disks)];
    if (c.disk == Disk::StaleContent && !digest) c.disk = Disk::StaleSize;  // the size is all it could tell
    if ((c.disk == Disk::Part || c.disk == Disk::WrongPart) && size < 2) c.disk = Disk::None;
    const std::string part = c.item.Path + ".part";
    fs::create_directories(fs::path(c.item.Path).parent_path());
    switch (c.disk) {
      case Disk::None:
        break;
      case Disk::Valid:
        testing::WriteAll(c.item.Path, c.content);
        break;
      case Disk::StaleSize:
        testing::WriteAll(c.item.Path, c.content + "stale");
        break;
      case Disk::StaleContent:
        testing::WriteAll(c.item.Path, flipped(c.content));
        break;
      case Disk::Part:
      case Disk::WrongPart: {
        c.partSize = 1 + rng() % (size - 1);
        const std::string start = c.content.substr(0, c.partSize);
        testing::WriteAll(part, c.disk == Disk::Part ? start : flipped(start));
        break;
      }
      case Disk::LongPart:
        testing::WriteAll(part, Pattern(size + 1 + rng() % 100, static_cast<uint32_t>(i)));
        break;
    }
  }

  // Duplicates of some destinations, written otherwise, at random places in the list.
  std::vector<Item> items;
  for (const Case& c : cases) items.push_back(c.item);
  std::set<size_t> duplicated;
  static const char* spellings[] = {"%s/./%s", "%s//%s", "%s/../%s/%s"};
  for (int k = 0; k < 12; ++k) {
    size_t i = 6 + rng() % (cases.size() - 6);
    if (cases[i].disk != Disk::None) continue;
    duplicated.insert(i);
    const fs::path p(cases[i].item.Path);
    const std::string parent = p.parent_path().string(), name = p.filename().string();
    Item copy = cases[i].item;
    copy.Path = k % 3 == 2 ? Sprintf(spellings[2], parent, p.parent_path().filename().string(), name)
                           : Sprintf(spellings[k % 3], parent, name);
    items.insert(items.begin() + static_cast<ptrdiff_t>(rng() % (items.size() + 1)), copy);
  }
  ASSERT_GE(duplicated.size(), 5u);

  std::vector<Progress> snaps;
  auto r = fetch(items, snaps);
  ASSERT_TRUE(r) << r.error().Message();

  std::set<std::string> want;
  for (const Case& c : cases) {
    EXPECT_TRUE(testing::ReadAll(c.item.Path) == c.content) << c.rest << " (" << c.content.size() << " bytes)";
    want.insert(fs::path(c.item.Path).lexically_normal().string());
  }
  EXPECT_EQ(filesBelow(out), want);  // no partial file nor any other is left

  expectSteady(snaps, 500, totalBytes);
  EXPECT_EQ(snaps.back().DoneFiles, 500);
  EXPECT_EQ(snaps.back().DoneBytes, totalBytes);

  const std::vector<Hit> log = hits();
  std::map<std::string, std::vector<const Hit*>> byURI;
  bool http1 = false, http2 = false, busy = false, gone = false;
  for (const Hit& h : log) {
    byURI[h.uri].push_back(&h);
    http1 |= h.scheme == "http" && h.protocol == "HTTP/1.1";
    http2 |= h.scheme == "https" && h.protocol == "HTTP/2.0";
    busy |= h.status == "503";
    gone |= h.status == "404";
    if (h.scheme == "https") {
      EXPECT_EQ(h.protocol, "HTTP/2.0") << h.uri;
    }
  }
  EXPECT_TRUE(http1);
  EXPECT_TRUE(http2);
  EXPECT_TRUE(busy && gone) << "the faulty mirrors were never asked";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto& got = byURI["/files/" + c.rest];
    int ok = 0;
    for (const Hit* h : got) ok += h->status == "200" || h->status == "206";
    SCOPED_TRACE(c.rest);
    switch (c.disk) {
      case Disk::Valid:
        EXPECT_TRUE(got.empty() && byURI["/busy/" + c.rest].empty() && byURI["/gone/" + c.rest].empty());
        break;
      case Disk::Part:
        EXPECT_EQ(ok, 1);
        if (c.item.digest()) {
          // Resumed where the partial file ends, not fetched again from the start.
          const Hit* last = got.empty() ? nullptr : got.back();
          EXPECT_EQ(last ? last->status + " " + last->range : "none",
                    "206 " + inQuotes(Sprintf("bytes=%d-", c.partSize)));
        }
        break;
      case Disk::WrongPart:
        EXPECT_GE(ok, 1);
        break;
      default:
        EXPECT_EQ(ok, 1) << (duplicated.contains(i) ? "listed twice" : "");
        break;
    }
  }
}

// Items that can never succeed among good ones: the fetch fails naming one of them, keeps no
// partial file of an item without digest, and its last snapshot counts exactly the finished files.
TEST_F(ManyTest, ItemsThatNeverSucceedFailTheFetch) {
  enum class Bad { Missing, WrongDigest, WrongSize };
  struct row {
    const char* name;
    Bad bad;
  } rows[] = {
      {"missing on every mirror", Bad::Missing},
      {"wrong digest", Bad::WrongDigest},
      {"wrong size without digest", Bad::WrongSize},
  };
  // The first items are large enough to be still on their way when the fetch fails.
  std::string big[7];
  for (size_t i = 0; i < std::size(big); ++i) big[i] = Pattern((4 << 20) + i, static_cast<uint32_t>(i + 1));
  for (size_t ri = 0; ri < std::size(rows); ++ri) {
    const row& rw = rows[ri];
    SCOPED_TRACE(rw.name);
    const fs::path out = dir / Sprintf("out%d", ri);
    std::vector<Case> cases(63);
    std::set<size_t> bad = {7, 29, 51};
    int64_t totalBytes = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      Case& c = cases[i];
      c.rest = Sprintf("r%d/g%02d.bin", ri, i);
      c.content = i < std::size(big) ? big[i] : Pattern(1000 + i * 997, static_cast<uint32_t>(ri * 100 + i));
      c.item.Path = (out / c.rest).string();
      c.item.Size = static_cast<int64_t>(c.content.size());
      c.item.URL = i % 2 ? nginx.URL("/files/" + c.rest) : nginx.TLSURL("/files/" + c.rest);
      if (i % 3 == 0) c.item.SHA512 = HashHex(HashAlgo::SHA512, c.content);
      if (i % 3 == 1) c.item.SHA1 = HashHex(HashAlgo::SHA1, c.content);
      totalBytes += c.item.Size;
      if (!bad.contains(i)) {
        serve(c.rest, c.content);
        continue;
      }
      c.item.SHA512.clear();
      c.item.SHA1.clear();
      switch (rw.bad) {
        case Bad::Missing:
          c.item.URL = nginx.URL("/gone/" + c.rest);
          break;
        case Bad::WrongDigest: {
          serve(c.rest, c.content);
          c.item.SHA1 = HashHex(HashAlgo::SHA1, c.content + "x");
          // A partial file that resumes well before the digest fails.
          fs::create_directories(fs::path(c.item.Path).parent_path());
          testing::WriteAll(c.item.Path + ".part", c.content.substr(0, 500));
          break;
        }
        case Bad::WrongSize:
          serve(c.rest, i == 29 ? c.content + "tail" : c.content.substr(1));
          break;
      }
    }
    std::vector<Item> items;
    for (const Case& c : cases) items.push_back(c.item);

    std::vector<Progress> snaps;
    auto r = fetch(items, snaps);
    ASSERT_FALSE(r);
    const std::string msg = r.error().Message();
    EXPECT_TRUE(std::ranges::any_of(bad, [&](size_t i) { return msg.find("/" + cases[i].rest) != std::string::npos; }))
        << msg;
    EXPECT_FALSE(is(r.error(), ErrCanceled)) << msg;

    int64_t doneFiles = 0, doneBytes = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.rest);
      if (!c.item.digest()) {
        EXPECT_FALSE(fs::exists(c.item.Path + ".part"));
      }
      if (bad.contains(i)) {
        EXPECT_FALSE(fs::exists(c.item.Path));
      } else if (fs::exists(c.item.Path)) {
        EXPECT_TRUE(testing::ReadAll(c.item.Path) == c.content);
        ++doneFiles;
        doneBytes += c.item.Size;
      }
    }
    expectSteady(snaps, static_cast<int64_t>(cases.size()), totalBytes);
    EXPECT_EQ(snaps.back().DoneFiles, doneFiles);
    EXPECT_EQ(snaps.back().DoneBytes, doneBytes);
  }
}

}  // namespace
}  // namespace ovl::download
