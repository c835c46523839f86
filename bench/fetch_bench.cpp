// The download group's fetching program, timed from outside as a whole process like its peers
// (curl, aria2c): Fetch with the launcher's settings and SHA-512 checks of every file of a list.
//   fetch_bench LIST     lines of URL, output path, size and SHA-512, tab-separated
// Prints {"peak_rss_kib": N} when every file is on disk and valid.
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "download/download.h"
#include "launcher/downloader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fetch_bench LIST\n");
    return 2;
  }
  std::vector<ovl::download::Item> items;
  std::ifstream in(argv[1]);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    ovl::download::Item it;
    std::string size;
    std::getline(l, it.URL, '\t');
    std::getline(l, it.Path, '\t');
    std::getline(l, size, '\t');
    std::getline(l, it.SHA512, '\t');
    it.Size = std::stoll(size);
    items.push_back(std::move(it));
  }
  if (auto r = ovl::launcher::NewDownloader()->Fetch(ovl::Context(), items); !r) {
    std::fprintf(stderr, "fetch: %s\n", r.error().Message().c_str());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"peak_rss_kib\": %ld}\n", ru.ru_maxrss);
  return 0;
}
