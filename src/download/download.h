// The download engine: Fetch puts verified files on disk with a pool of workers (resume, stall
// guard, retries over mirrors, progress); GetBytes fetches one document into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/hash.h"
#include "download/retry.h"
#include "net/http.h"

namespace ovl::download {

// The longest body of an item that gives neither Size nor MaxSize, as of a document.
constexpr int64_t kMaxUnsized = 64 * 1024 * 1024;

// One file to fetch.
struct Item {
  std::string URL{};   // first candidate of the rotation
  std::string Path{};  // destination
  int64_t Size = 0;  // expected size; zero or negative: none
  int64_t MaxSize = 0;                     // without a Size, the longest body taken; zero or negative: kMaxUnsized
  std::string SHA1{}, SHA256{}, SHA512{};  // expected digests, hex in any case; empty when not given
  bool TrustSize = false;  // an existing file of the expected (positive) size counts as valid unhashed

  // The first non-empty of SHA512, SHA256, SHA1 with its algorithm; nullopt when none is given.
  struct Digest {
    HashAlgo algo;
    std::string_view hex;
  };
  std::optional<Digest> digest() const;
};

// A snapshot of a Fetch.
struct Progress {
  int64_t DoneFiles = 0;   // items found valid or downloaded
  int64_t TotalFiles = 0;  // items after removal of duplicates
  int64_t DoneBytes = 0;
  int64_t TotalBytes = 0;  // sum of the items' Size, and what items without one have received so far
  double Rate = 0;         // bytes per second received over the last few seconds
  bool Stalled = false;    // a request is under way and no body byte has come for QuietNotice

  // Bytes win over files: DoneBytes/TotalBytes capped at 1, else DoneFiles/TotalFiles, else 1.
  double Fraction() const;
};

// A document from GetDocument.
struct Document {
  std::string Body{};
  bool NotModified = false;  // the server said the copy with the given entity tag is current; Body is empty
  std::string ETag{};        // the server's entity tag of Body; empty when it sent none
};

using ProgressFunc = std::function<void(const Progress&)>;
using LogFunc = std::function<void(const std::string&)>;
// Replaces the timed wait of the back-off: (context, delay) -> error of the wait.
using WaitFunc = std::function<Error(const Context&, Duration)>;

// The settings of a Downloader. Every callback may be called from any thread.
struct Options {
  std::shared_ptr<const net::Client> Client{};  // null: a process-wide client with the launcher's transport
  int Workers = 1;                              // parallel workers of Fetch; below 1 counts as 1
  RetryPolicy Retry{};
  download::Mirrors Mirrors{};
  Duration StallTimeout{};  // longest time an attempt may receive no body byte; zero or negative: no guard
  // An attempt whose body has come slower than MinRate bytes per second over the last RateWindow
  // stalls too (a trickle never lets StallTimeout pass). Zero or negative: no such rule.
  Duration RateWindow = std::chrono::seconds(60);
  int64_t MinRate = 1024;
  // How long a Fetch may receive nothing while a request is under way before its progress says it is
  // stalled (the attempt goes on; StallTimeout is what ends it).
  Duration QuietNotice = std::chrono::seconds(5);
  std::string UserAgent{};           // sent when not empty
  LogFunc Log{};                     // the engine's log lines, optional
  WaitFunc wait{};                   // replaces the back-off's timed wait when set (tests)
  std::function<double()> random{};  // jitter source in [0, 1), safe for concurrent use; default uniform
};

// Built once, then only read: several Fetch and GetBytes calls may run on one instance at once.
class Downloader {
 public:
  explicit Downloader(Options options = {});

  // Puts every item on disk, valid. Duplicate destinations are fetched once. The progress callback,
  // when given, gets a snapshot every 100 ms and a final one on this thread. Returns the first
  // item's failure (which stops the others) or the context's error.
  Result<void> Fetch(const Context& ctx, std::span<const Item> items, const ProgressFunc& progress = {}) const;
  // One document into memory: at most 3 attempts of 90 s each, cut at 64 MiB.
  Result<std::string> GetBytes(const Context& ctx, std::string_view address) const;
  // GetBytes that, given the entity tag of a copy, asks only for a document other than that copy.
  Result<Document> GetDocument(const Context& ctx, std::string_view address, std::string_view etag = {}) const;
  // Whether the file at item.Path already satisfies the item.
  bool Valid(const Item& item) const;

 private:
  friend struct engine;  // the internals: fetchOne, tryOnce, get, backoff, sleep, ...
  const net::Client& client() const;
  Options o_;
};

// The file's digest as lower-case hex; open and read errors are returned.
Result<std::string> HashFile(const std::filesystem::path& path, HashAlgo algo);

// Items with distinct destinations, the first of each kept in order. Paths are compared after
// lexical cleaning, backslashes read as slashes.
std::vector<const Item*> dedupe(std::span<const Item> items);

// The start of a response's "Content-Range: bytes START-...", or -1.
int64_t rangeStart(const net::Response& resp);

}  // namespace ovl::download
