#include "shell/page.h"

#include <algorithm>
#include <string>

namespace ovl::shell {

const PageFile* FindPageFile(std::string_view path) {
  std::string key;
  if (path.empty() || path == "/")
    key = "/index.html";
  else if (path.front() != '/')
    key = "/" + std::string(path);
  else
    key = path;
  // A few dozen files: a scan does not depend on the generator's order.
  auto files = PageFiles();
  auto it = std::find_if(files.begin(), files.end(), [&key](const PageFile& f) { return f.Path == key; });
  return it == files.end() ? nullptr : &*it;
}

}  // namespace ovl::shell
