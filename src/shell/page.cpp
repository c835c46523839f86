#include "shell/page.h"

#include <algorithm>

#include "base/strings.h"

namespace ovl::shell {

const PageFile* FindPageFile(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  // Without its leading slash the path is compared past the table's one.
  const bool slash = path.front() == '/';
  // A few dozen files: a scan does not depend on the generator's order.
  auto files = PageFiles();
  auto it = std::find_if(files.begin(), files.end(), [&](const PageFile& f) {
    return slash ? f.Path == path : f.Path.size() == path.size() + 1 && f.Path.substr(1) == path;
  });
  return it == files.end() ? nullptr : &*it;
}

bool IsPageURI(std::string_view uri) {
  const std::string_view scheme = kPageScheme, host = kPageHost;
  auto colon = uri.find(':');
  if (colon != scheme.size() || !EqualFold(uri.substr(0, colon), scheme)) return false;
  auto rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The host ends the authority: no user, no port, no other host that starts the same.
  if (!rest.starts_with(host)) return false;
  rest.remove_prefix(host.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace ovl::shell
