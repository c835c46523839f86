#include "shell/page.h"

#include <algorithm>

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

}  // namespace ovl::shell
