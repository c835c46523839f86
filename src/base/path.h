// Slash-separated relative paths that come from documents (manifests, version documents, archives):
// lexical cleaning, the rule for a path that may be joined to a folder, and the one join that
// enforces it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ovl {

// Lexical cleaning with "/" as separator: repeated slashes folded, "." elements removed, ".."
// folded (kept at the start of a relative path, dropped at the root), no trailing slash; "" gives ".".
std::string CleanPath(std::string_view p);

// A Windows device name (CON, COM1, LPT9, CONIN$, ...), whatever follows its first dot.
bool ReservedName(std::string_view element);

// True when p names something inside whatever folder it is joined to, on every platform: not
// empty, relative, already clean, no "..", no backslash or ":" (drive letters, streams), and no
// element that is a device name, ends with "." or a space, or holds < > " | ? * or a control
// character.
bool LocalPath(std::string_view p);

// The refusal of a path that is not a LocalPath: unsafe path "<path>".
class UnsafePathError final : public ErrorBase {
 public:
  explicit UnsafePathError(std::string path) : Path(std::move(path)) {}
  std::string Message() const override;
  std::string Path;
};

// root joined with p, its "/" read as the platform's separator, when p is a LocalPath; otherwise an
// UnsafePathError naming p. The only way a path from outside becomes a file name.
Result<std::filesystem::path> SafeJoin(const std::filesystem::path& root, std::string_view p);

}  // namespace ovl
