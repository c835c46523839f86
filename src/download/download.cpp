#include "download/download.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/task.h"
#include "download/rate.h"
#include "platform/fs.h"
#include "platform/thread.h"

namespace ovl::download {
namespace {

constexpr size_t kMaxDocument = 64 * 1024 * 1024;
constexpr auto kDocumentTimeout = std::chrono::seconds(90);
constexpr int kDocumentAttempts = 3;
constexpr auto kReportEvery = std::chrono::milliseconds(100);

// The last element of a path, backslashes read as slashes.
std::string_view fileName(std::string_view path) {
  auto i = path.find_last_of("/\\");
  return i == std::string_view::npos ? path : path.substr(i + 1);
}

// The last element of an address's path, without its query.
std::string_view documentName(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  auto slash = address.find('/');
  if (slash == std::string_view::npos) return address;
  address = address.substr(slash);
  while (address.size() > 1 && address.back() == '/') address.remove_suffix(1);
  return fileName(address);
}

// The dedupe key: the lexically cleaned path, backslashes read as slashes.
std::string cleanKey(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return CleanPath(p);
}

double uniform() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// The stall guard of one Fetch: cancels an attempt with ErrStalled once no body byte has arrived
// for the time-out, or once its body has come slower than the minimum rate over the whole rate
// window. Attempts are many and mostly short, so rather than a timer per attempt each worker has a
// slot that its attempt arms and touches without locking, and one thread looks at every slot a few
// times per time-out.
class stallWatch {
 public:
  struct rule {
    Duration timeout;  // of silence; zero or negative: none
    Duration window;   // of the rate; zero or negative: no rate rule
    int64_t minRate;   // bytes per second over the window; zero or negative: no rate rule
  };

  class slot {
   public:
    // The attempt on this slot starts; cancel ends it.
    void arm(CancelCauseFunc cancel) {
      std::lock_guard lk(mu_);
      cancel_ = std::move(cancel);
      touch(0);
      attempt_.fetch_add(1, std::memory_order_relaxed);
      armed_.store(true, std::memory_order_release);
    }
    // n body bytes have arrived.
    void touch(int64_t n) {
      received_.fetch_add(n, std::memory_order_relaxed);
      last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // The attempt is over: once this returns, its cancel is neither running nor called again.
    void disarm() {
      std::lock_guard lk(mu_);
      armed_.store(false, std::memory_order_relaxed);
      cancel_ = nullptr;
    }

   private:
    friend class stallWatch;
    struct sample {
      Clock::time_point at;
      int64_t received;
    };

    // The watch thread's only.
    void check(Clock::time_point now, const rule& r) {
      uint64_t attempt = attempt_.load(std::memory_order_acquire);
      if (attempt != seenAttempt_) {
        samples_.clear();
        seenAttempt_ = attempt;
      }
      auto silent = [&] {
        return r.timeout > Duration::zero() &&
               now - Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) >= r.timeout;
      };
      if (!armed_.load(std::memory_order_acquire)) {
        samples_.clear();
        return;
      }
      if (!silent() && !slow(now, r)) return;
      std::lock_guard lk(mu_);
      // Checked again: a new attempt may have armed the slot meanwhile.
      if (!armed_.load(std::memory_order_relaxed) || attempt_.load(std::memory_order_relaxed) != seenAttempt_) return;
      armed_.store(false, std::memory_order_relaxed);
      cancel_(ErrStalled);
    }
    // Whether the attempt has run the whole window and received less than the rate asks over it.
    // The received count runs on across attempts, so a sample taken as a new attempt arms can only
    // make its start look faster, never slower.
    bool slow(Clock::time_point now, const rule& r) {
      if (r.window <= Duration::zero() || r.minRate <= 0) return false;
      const int64_t received = received_.load(std::memory_order_relaxed);
      // A few dozen samples per window are enough, however often the silence is looked at.
      if (samples_.empty() || now - samples_.back().at >= r.window / 64) samples_.push_back({now, received});
      while (samples_.size() >= 2 && now - samples_[1].at >= r.window) samples_.pop_front();
      const sample& from = samples_.front();
      if (now - from.at < r.window) return false;
      const double seconds = std::chrono::duration<double>(now - from.at).count();
      return static_cast<double>(received - from.received) < static_cast<double>(r.minRate) * seconds;
    }

    std::mutex mu_;
    CancelCauseFunc cancel_;
    std::atomic<bool> armed_{false};
    std::atomic<uint64_t> attempt_{0};
    std::atomic<Clock::rep> last_{0};
    std::atomic<int64_t> received_{0};
    uint64_t seenAttempt_ = 0;
    std::deque<sample> samples_;
  };

  stallWatch(rule r, size_t slots) : rule_(r), slots_(slots) {
    Duration shortest = r.timeout > Duration::zero() ? r.timeout : r.window;
    if (r.window > Duration::zero() && r.minRate > 0) shortest = std::min(shortest, r.window);
    auto every = std::clamp<Duration>(shortest / 10, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
    thread_ = std::thread([this, every] {
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, every, [&] { return stop_; })) {
        auto now = Clock::now();
        for (slot& s : slots_) s.check(now, rule_);
      }
    });
  }
  ~stallWatch() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  slot& at(size_t i) { return slots_[i]; }
  // Whether r asks for any guard at all.
  static bool wanted(const rule& r) {
    return r.timeout > Duration::zero() || (r.window > Duration::zero() && r.minRate > 0);
  }

 private:
  rule rule_;
  std::vector<slot> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::optional<Item::Digest> Item::digest() const {
  if (!SHA512.empty()) return Digest{HashAlgo::SHA512, SHA512};
  if (!SHA256.empty()) return Digest{HashAlgo::SHA256, SHA256};
  if (!SHA1.empty()) return Digest{HashAlgo::SHA1, SHA1};
  return std::nullopt;
}

double Progress::Fraction() const {
  if (TotalBytes > 0) return std::min(1.0, static_cast<double>(DoneBytes) / static_cast<double>(TotalBytes));
  if (TotalFiles > 0) return static_cast<double>(DoneFiles) / static_cast<double>(TotalFiles);
  return 1;
}

Result<std::string> HashFile(const std::filesystem::path& path, HashAlgo algo) {
  auto f = platform::File::Open(path, platform::File::kRead);
  if (!f) return Fail(f.error());
  Hasher h(algo);
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
  }
  return h.HexDigest();
}

// Whether cleanKey would return path as it is, as it does for nearly every path given.
bool isCleanKey(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return false;
  for (size_t start = path[0] == '/' ? 1 : 0; start < path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    std::string_view e = path.substr(start, slash - start);
    if (e.empty() || e == "." || e == ".." || slash + 1 == path.size()) return false;
    start = slash + 1;
  }
  return true;
}

std::vector<const Item*> dedupe(std::span<const Item> items) {
  std::vector<const Item*> out;
  out.reserve(items.size());
  std::unordered_set<std::string_view> keys;
  keys.reserve(items.size());
  std::deque<std::string> cleaned;
  for (const Item& it : items) {
    std::string_view key = it.Path;
    if (!isCleanKey(key)) key = cleaned.emplace_back(cleanKey(key));
    if (keys.insert(key).second) out.push_back(&it);
  }
  return out;
}

int64_t rangeStart(const net::Response& resp) {
  std::string_view v = net::GetHeader(resp.Header, "Content-Range");
  auto sp = v.find(' ');
  if (sp == std::string_view::npos) return -1;
  std::string_view unit = v.substr(0, sp), rest = v.substr(sp + 1);
  if (!EqualFold(unit, "bytes")) return -1;
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return -1;
  return ParseInt(TrimSpace(rest.substr(0, dash))).value_or(-1);
}

bool Downloader::Valid(const Item& item) const {
  auto st = platform::Stat(item.Path);
  if (!st || !st->Regular || (item.Size > 0 && st->Size != item.Size)) return false;
  auto dg = item.digest();
  if (!dg) return item.Size > 0 || st->Size > 0;
  if (item.TrustSize && item.Size > 0) return true;
  auto got = HashFile(item.Path, dg->algo);
  return got && *got == AsciiLower(dg->hex);
}

Downloader::Downloader(Options options) : o_(std::move(options)) {}

const net::Client& Downloader::client() const {
  if (o_.Client) return *o_.Client;
  static const std::shared_ptr<const net::Client> fallback = net::LauncherClient();
  return *fallback;
}

// The engine's internals, with access to the Downloader's settings. Its coroutines follow the rule
// of base/task.h: what they keep across a suspension is their own copy, or state of the Fetch that
// outlives every worker.
struct engine {
  const Downloader& d;
  const Options& o = d.o_;

  // The counters and first-error slot of one Fetch.
  struct fetch {
    std::atomic<int64_t> doneFiles{0}, doneBytes{0};
    int64_t totalFiles = 0;
    // The total moves with the done bytes of items without a size; countMu makes the two one step.
    mutable std::mutex countMu;
    int64_t totalBytes = 0;  // countMu
    // Body bytes received in all, requests under way, and when the last byte came (or, with none
    // under way before, when a request went out).
    std::atomic<int64_t> received{0};
    std::atomic<int> active{0};
    std::atomic<Clock::rep> lastByte{0};
    std::mutex errMu;
    Error first;
    CancelFunc cancel;

    // Folders that this Fetch made because they were missing: nothing of an earlier run is in them, so their
    // files need no look for a present or partial file (each a search of the folder) before the first attempt.
    std::mutex freshMu;
    std::unordered_set<std::string> fresh;

    Progress snapshot(double rate = 0, bool stalled = false) const {
      std::lock_guard lk(countMu);
      return Progress{doneFiles.load(), totalFiles, doneBytes.load(), totalBytes, rate, stalled};
    }
    // n more (or, negative, fewer) bytes of item are done. An item without a size has no share of
    // the total but what it has received: its bytes count in both, so done never passes the total.
    void count(const Item& item, int64_t n) {
      if (item.Size > 0) {
        doneBytes += n;
        return;
      }
      std::lock_guard lk(countMu);
      totalBytes += n;
      doneBytes += n;
    }
    bool stalled(Clock::time_point now, Duration quiet) const {
      return quiet > Duration::zero() && active.load() > 0 &&
             now - Clock::time_point(Clock::duration(lastByte.load())) >= quiet;
    }
    void madeFolder(std::string folder) {
      std::lock_guard lk(freshMu);
      fresh.insert(std::move(folder));
    }
    bool inFreshFolder(const std::filesystem::path& path) {
      std::lock_guard lk(freshMu);
      return !fresh.empty() && fresh.contains(path.parent_path().native());
    }
    void report(Error e) {
      {
        std::lock_guard lk(errMu);
        if (first) return;
        first = std::move(e);
      }
      cancel();
    }
  };

  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    if (o.Log) o.Log(Sprintf(format, args...));
  }

  // The line that says another attempt of name follows the failed one at address, when one does.
  void retryLine(std::string_view name, const Error& err, const std::string& address, const Rotation& rot,
                 bool more) const {
    const std::string* next = rot.peek();
    if (!more || !next) return;
    if (*next != address)
      logf("Download of %s failed (%v); trying %s", name, err, hostOf(*next));
    else
      logf("Download of %s failed (%v); retrying", name, err);
  }

  Task<Error> sleep(Context ctx, Duration dur) const {
    if (o.wait) co_return o.wait(ctx, dur);
    co_return co_await SleepFor(ctx, dur);
  }

  Task<Error> backoff(Context ctx, Rotation& rot, Error last) const {
    int n = rot.nextBackoff();
    double r = o.random ? o.random() : uniform();
    Duration dur = o.Retry.Delay(n, r);
    if (auto* s = as<StatusError>(last); s && s->RetryAfter > dur) {
      dur = s->RetryAfter;
      if (o.Retry.Max > Duration::zero() && o.Retry.Max < dur) dur = o.Retry.Max;
    }
    co_return co_await sleep(ctx, dur);
  }

  // The response to a GET of address from offset on; the wait holds no thread.
  Task<Result<net::Response>> get(Context ctx, std::string address, int64_t offset, std::string_view etag = {}) const {
    net::Request req;
    req.URL = address;
    if (!o.UserAgent.empty()) req.Header.push_back({"User-Agent", o.UserAgent});
    if (offset > 0) req.Header.push_back({"Range", Sprintf("bytes=%d-", offset)});
    if (!etag.empty()) req.Header.push_back({"If-None-Match", std::string(etag)});
    auto call = d.client().Send(ctx, req);
    if (!call) co_return Fail(call.error());
    co_await WhenReady([&](auto resume) { return call->WhenReady(std::move(resume)); });
    co_return call->Take();
  }

  // The attempt loop over the rotation of address's candidates, shared by both fetch paths.
  // once(address) makes one attempt (a task, null on success); after(err, address, rot, more) runs
  // after the failure step and may end the loop by returning true. Both are the caller's and may
  // refer to its frame, which awaits this one.
  template <class Once, class After>
  Task<Error> rotate(Context ctx, std::string address, int budget, Once once, After after) const {
    Rotation rot(o.Mirrors.Candidates(address));
    Error last;
    for (int a = 0; a < budget; ++a) {
      auto p = rot.pick();
      if (!p) break;
      if (p->repeat)
        if (Error e = co_await backoff(ctx, rot, last)) co_return e;
      std::string addr = *p->address;
      Error err = co_await once(addr);
      if (!err) co_return Error();
      last = err;
      if (ctx.Done()) co_return ctx.Err();
      Class c = classify(err);
      if (c == Class::GiveUp) co_return err;
      rot.failed(c);
      if (after(err, addr, rot, a + 1 < budget)) co_return err;
    }
    co_return last;
  }

  Task<Error> fetchOne(Context ctx, const Item& item, fetch& st, stallWatch::slot* guard) const {
    int64_t counted = 0;  // this item's bytes in doneBytes
    int fresh = 0;        // mismatches of downloads from scratch
    bool resumed = false;
    Error err = co_await rotate(
        ctx, item.URL, o.Retry.attempts(),
        [&](std::string address) {
          resumed = false;
          return tryOnce(ctx, address, item, st, guard, counted, resumed);
        },
        [&](const Error& e, const std::string& address, const Rotation& rot, bool more) {
          if ((as<HashMismatchError>(e) || as<SizeMismatchError>(e)) && !resumed && ++fresh >= 2) return true;
          retryLine(fileName(item.Path), e, address, rot, more);
          return false;
        });
    if (err) {
      st.count(item, -counted);
      co_return err;
    }
    if (item.Size > 0) st.count(item, item.Size - counted);
    co_return Error();
  }

  // counted and resumed are the awaiting fetchOne's.
  Task<Error> tryOnce(Context fctx, std::string address, const Item& item, fetch& st, stallWatch::slot* guard,
                      int64_t& counted, bool& resumed) const {
    const std::filesystem::path path = item.Path;
    std::filesystem::path part = path;
    part += ".part";

    // A partial file left by an earlier attempt is resumed: its size decides the range asked for.
    // Without one, the body goes to a file that has no name until it is verified, so that a fresh
    // file costs the folder one new name instead of a partial name made, renamed and dropped; only
    // an attempt that breaks off with something worth resuming names it as the partial file. Where
    // unnamed files cannot be made, the partial file is made at once. Folders are made only when
    // missing. In a folder this Fetch made, only its own broken-off attempt (counted > 0) can have
    // left a partial file.
    constexpr int kPart = platform::File::kRead | platform::File::kWrite;
    bool unnamed = false;
    const bool mayHavePart = counted > 0 || !st.inFreshFolder(path);
    auto opened = mayHavePart ? platform::File::Open(part, kPart) : Result<platform::File>(Fail(platform::ErrNotExist));
    if (!opened && is(opened.error(), platform::ErrNotExist)) {
      opened = platform::File::CreateUnnamed(part, 0666);
      if (!opened && is(opened.error(), platform::ErrNotExist) && path.has_parent_path()) {
        if (auto r = platform::MkdirAll(path.parent_path(), 0755); !r) co_return localErr(r.error());
        st.madeFolder(path.parent_path().native());
        opened = platform::File::CreateUnnamed(part, 0666);
      }
      unnamed = opened.has_value();
      if (!opened && is(opened.error(), platform::ErrNoUnnamedFiles))
        opened = platform::File::Open(part, kPart | platform::File::kCreate, 0666);
    }
    if (!opened) co_return localErr(opened.error());
    platform::File file = std::move(*opened);
    int64_t f = 0;
    if (!unnamed) {
      auto info = file.Stat();
      if (!info) co_return localErr(info.error());
      f = info->Size;
    }

    auto dg = item.digest();
    // Nothing worth keeping: the partial file is emptied now and removed if this attempt ends
    // before its body.
    auto restart = [&]() -> Error {
      f = 0;
      if (auto r = file.Truncate(0); !r) return localErr(r.error());
      return {};
    };
    auto abandon = [&](Error err) {
      if (f == 0) {
        (void)file.Close();
        if (!unnamed) (void)platform::Remove(part);
      }
      return err;
    };
    if (f > 0 && (!dg || (item.Size > 0 && f >= item.Size)))
      if (Error e = restart()) co_return abandon(e);

    auto [actx, acancel] = WithCancelCause(fctx);
    struct release {
      CancelCauseFunc& c;
      ~release() { c(Error()); }
    } releaseAttempt{acancel};

    // From the request to the end of its body the attempt waits on the server.
    struct underWay {
      fetch& st;
      bool on = true;
      explicit underWay(fetch& s) : st(s) {
        if (st.active++ == 0) st.lastByte.store(Clock::now().time_since_epoch().count());
      }
      void end() {
        if (std::exchange(on, false)) --st.active;
      }
      ~underWay() { end(); }
    } waiting{st};

    auto resp = co_await get(actx, address, f);
    if (!resp) co_return abandon(resp.error());
    if (f > 0 && resp->Code == 416) {
      resp->Close();
      if (Error e = restart()) co_return abandon(e);
      resp = co_await get(actx, address, 0);
      if (!resp) co_return abandon(resp.error());
    }
    resumed = f > 0 && resp->Code == 206 && rangeStart(*resp) == f;
    if (!resumed) {
      if (resp->Code != 200) co_return abandon(statusError(address, *resp));
      if (f > 0)
        if (Error e = restart()) co_return abandon(e);
    }

    std::optional<Hasher> hash;
    if (dg) hash.emplace(dg->algo);
    if (resumed) {
      int64_t n = 0;
      Error readErr;
      std::string buf(256 * 1024, '\0');
      for (;;) {
        auto r = file.Read(buf.data(), buf.size());
        if (!r) {
          readErr = r.error();
          break;
        }
        if (*r == 0) break;
        n += static_cast<int64_t>(*r);
        if (hash) hash->Update(std::string_view(buf.data(), *r));
      }
      if (readErr || n != f) {
        (void)file.Close();
        (void)platform::Remove(part);
        co_return Errorf("resume %s: read %d of %d bytes: %v", part, n, f, readErr);
      }
    }
    st.count(item, f - counted);
    counted = f;

    // Every received piece goes to the file, the digest and the counters before the next read.
    // A body running past the expected size is wrong whatever follows, and is cut off there; one
    // of unknown size is cut off at its cap rather than fill the disk.
    const int64_t limit = item.Size > 0 ? item.Size : item.MaxSize > 0 ? item.MaxSize : kMaxUnsized;
    Error copyErr;
    bool tooLong = false, writeFailed = false;
    {
      if (guard) guard->arm(acancel);
      struct disarm {
        stallWatch::slot* g;
        ~disarm() {
          if (g) g->disarm();
        }
      } disarmGuard{guard};
      for (;;) {
        co_await WhenReady([&](auto resume) { return resp->WhenReady(std::move(resume)); });
        auto piece = resp->Next();
        if (!piece) {
          copyErr = piece.error();
          break;
        }
        if (piece->empty()) break;
        if (counted + static_cast<int64_t>(piece->size()) > limit) {
          tooLong = true;
          break;
        }
        if (auto w = file.WriteAll(*piece); !w) {
          copyErr = localErr(w.error());
          writeFailed = true;
          break;
        }
        if (hash) hash->Update(*piece);
        auto n = static_cast<int64_t>(piece->size());
        st.count(item, n);
        counted += n;
        st.received += n;
        st.lastByte.store(Clock::now().time_since_epoch().count());
        if (guard) guard->touch(n);
      }
    }
    resp->Close();
    waiting.end();
    // What a broken-off attempt received is worth resuming when a digest will check it; not when
    // the file could not be written (a full disk wants its space back).
    const bool keep = dg && !writeFailed;
    if (copyErr && keep && unnamed && counted > 0) (void)file.Link(part);
    // An unnamed file is checked open, and named in place only once it is right.
    Result<void> closed;
    if (!unnamed || copyErr) closed = file.Close();

    if (copyErr) {
      if (is(actx.Cause(), ErrStalled) && !fctx.Done()) copyErr = Errorf("%s: %w", url::Redacted(address), ErrStalled);
      if (!keep) {
        if (!unnamed) (void)platform::Remove(part);
        st.count(item, -counted);
        counted = 0;
      }
      co_return copyErr;
    }
    if (!closed) co_return localErr(closed.error());
    auto drop = [&](Error err) {
      if (unnamed)
        (void)file.Close();
      else
        (void)platform::Remove(part);
      st.count(item, -counted);
      counted = 0;
      return err;
    };
    // Without a digest the size is all there is to check; with one, the digest covers it.
    if (tooLong && item.Size <= 0) co_return drop(MakeError<SizeMismatchError>(address, limit, -1, true));
    if (tooLong || (!dg && item.Size > 0 && counted != item.Size))
      co_return drop(MakeError<SizeMismatchError>(address, item.Size, tooLong ? -1 : counted));
    if (dg) {
      std::string got = hash->HexDigest(), want = AsciiLower(dg->hex);
      if (got != want)
        co_return drop(MakeError<HashMismatchError>(address, std::string(HashName(dg->algo)), want, got));
    }
    if (unnamed) co_return nameFile(file, part, path);
    co_return replaceFile(part, path);
  }

  // Names a verified unnamed file path, and closes it.
  static Error nameFile(platform::File& file, const std::filesystem::path& part, const std::filesystem::path& path) {
    if (file.Link(path)) {
      auto closed = file.Close();
      return closed ? Error() : localErr(closed.error());
    }
    // Something is in the way (a stale file, an empty folder): named as the partial file, then put in its place.
    auto linked = file.Link(part);
    (void)file.Close();
    if (!linked) return localErr(linked.error());
    return replaceFile(part, path);
  }

  static Error replaceFile(const std::filesystem::path& part, const std::filesystem::path& path) {
    if (platform::Rename(part, path)) return {};
    (void)platform::Remove(path);
    auto r = platform::Rename(part, path);
    if (r) return {};
    (void)platform::Remove(part);
    return localErr(r.error());
  }

  Task<Error> getBytesOnce(Context ctx, std::string address, std::string_view etag, Document& doc) const {
    auto [dctx, cancel] = WithTimeout(ctx, kDocumentTimeout);
    struct release {
      CancelFunc& c;
      ~release() { c(); }
    } releaseDeadline{cancel};
    auto resp = co_await get(dctx, address, 0, etag);
    if (!resp) co_return resp.error();
    if (!etag.empty() && resp->Code == 304) {
      doc = Document{.NotModified = true};
      co_return Error();
    }
    if (resp->Code != 200) co_return statusError(address, *resp);
    auto all = resp->ReadAll(kMaxDocument);  // blocking: GetBytes runs on its caller's thread
    if (!all) co_return all.error();
    doc = Document{.Body = std::move(*all), .ETag = std::string(net::GetHeader(resp->Header, "ETag"))};
    co_return Error();
  }

  // One worker of a Fetch: takes the next item as soon as it is free; nothing waits in a buffer.
  // list, cursor and st belong to the Fetch, which outlives its workers.
  Task<Error> worker(Context fctx, const std::vector<const Item*>& list, std::atomic<size_t>& cursor, fetch& st,
                     stallWatch::slot* guard) const {
    for (;;) {
      size_t i = cursor.fetch_add(1);
      if (i >= list.size() || fctx.Done()) co_return Error();
      const Item& it = *list[i];
      if (!st.inFreshFolder(it.Path) && d.Valid(it)) {
        if (it.Size > 0) st.doneBytes += it.Size;
        st.doneFiles += 1;
      } else if (Error err = co_await fetchOne(fctx, it, st, guard)) {
        st.report(err);
      } else {
        st.doneFiles += 1;
      }
    }
  }
};

Result<void> Downloader::Fetch(const Context& ctx, std::span<const Item> items, const ProgressFunc& progress) const {
  auto [fctx, cancel] = WithCancel(ctx);
  engine e{*this};
  engine::fetch st;
  st.cancel = cancel;
  std::vector<const Item*> list = dedupe(items);
  st.totalFiles = static_cast<int64_t>(list.size());
  for (const Item* it : list) st.totalBytes += std::max<int64_t>(it->Size, 0);

  std::mutex repMu;
  std::condition_variable repCv;
  bool repStop = false;
  std::thread reporter;
  if (progress) {
    reporter = std::thread([&] {
      RateMeter meter;
      meter.Add(Clock::now(), 0);
      std::unique_lock lk(repMu);
      while (!repCv.wait_for(lk, kReportEvery, [&] { return repStop; })) {
        lk.unlock();
        const auto now = Clock::now();
        meter.Add(now, st.received.load());
        progress(st.snapshot(meter.Rate(), st.stalled(now, o_.QuietNotice)));
        lk.lock();
      }
    });
  }

  // The workers are coroutines on a pool of one thread per core: a worker waiting for the network
  // holds no thread, and a busy thread goes on to the next ready worker without sleeping. Their
  // hashing and writing runs below the network thread's priority, which feeds them all.
  size_t n = std::min(static_cast<size_t>(std::max(1, o_.Workers)), list.size());
  std::optional<stallWatch> watch;
  const stallWatch::rule guard{o_.StallTimeout, o_.RateWindow, o_.MinRate};
  if (stallWatch::wanted(guard) && n > 0) watch.emplace(guard, n);
  std::atomic<size_t> cursor{0};
  std::vector<Task<Error>> workers;
  std::mutex doneMu;
  std::condition_variable doneCv;
  size_t running = n;
  if (n > 0) {
    size_t cores = std::thread::hardware_concurrency();
    ThreadPool pool(std::min(n, cores > 0 ? cores : size_t{2}), [] {  // joined before the tasks go
      platform::NameThisThread("ovl-fetch");
      platform::LowerThisThreadsPriority();
    });
    workers.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      workers.push_back(e.worker(fctx, list, cursor, st, watch ? &watch->at(i) : nullptr));
      workers.back().Start(pool, [&] {
        std::lock_guard lk(doneMu);
        if (--running == 0) doneCv.notify_all();
      });
    }
    std::unique_lock lk(doneMu);
    doneCv.wait(lk, [&] { return running == 0; });
  }

  if (reporter.joinable()) {
    {
      std::lock_guard lk(repMu);
      repStop = true;
    }
    repCv.notify_all();
    reporter.join();
  }
  if (progress) progress(st.snapshot());
  Error err = st.first ? st.first : ctx.Err();
  cancel();
  if (err) return Fail(err);
  return {};
}

Result<std::string> Downloader::GetBytes(const Context& ctx, std::string_view address) const {
  auto doc = GetDocument(ctx, address);
  if (!doc) return Fail(doc.error());
  return std::move(doc->Body);
}

Result<Document> Downloader::GetDocument(const Context& ctx, std::string_view address, std::string_view etag) const {
  engine e{*this};
  Document doc;
  Error err = RunHere(e.rotate(
      ctx, std::string(address), std::min(o_.Retry.attempts(), kDocumentAttempts),
      [&](std::string addr) { return e.getBytesOnce(ctx, std::move(addr), etag, doc); },
      [&](const Error& err, const std::string& addr, const Rotation& rot, bool more) {
        e.retryLine(documentName(addr), err, addr, rot, more);
        return false;
      }));
  if (err) return Fail(err);
  return doc;
}

}  // namespace ovl::download
