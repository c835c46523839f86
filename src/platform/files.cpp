#include "platform/files.h"

namespace ovl::platform {

Result<std::string> ReadFile(const std::filesystem::path& path) {
  auto f = File::Open(path, File::kRead);
  if (!f) return Fail(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<File> CreateFresh(const std::filesystem::path& path, unsigned mode) {
  constexpr int kTries = 4;
  for (int i = 1;; ++i) {
    auto f = File::Open(path, File::kWrite | File::kCreate | File::kExclusive | File::kNoFollow, mode);
    if (f || !is(f.error(), ErrExist) || i == kTries) return f;
    if (auto r = Remove(path); !r && !is(r.error(), ErrNotExist)) return Fail(r.error());
  }
}

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode,
                             std::string_view suffix) {
  auto tmp = path;
  tmp += std::string(suffix);
  auto f = CreateFresh(tmp, mode);
  if (!f) return Fail(f.error());
  // A half-written temporary file would hold on to the space of a full disk, and maybe secrets.
  auto failed = [&](Error err) {
    (void)f->Close();
    (void)Remove(tmp);
    return Fail(std::move(err));
  };
  // The umask may have taken bits from the mode asked for.
  if (auto r = f->Chmod(mode); !r) return failed(r.error());
  if (auto r = f->WriteAll(data); !r) return failed(r.error());
  if (auto r = f->Sync(); !r) return failed(r.error());
  if (auto r = f->Close(); !r) return failed(r.error());
  if (auto r = Rename(tmp, path); !r) return failed(r.error());
  return {};
}

}  // namespace ovl::platform
