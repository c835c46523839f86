// The download group's floor: the least that a verifying fetcher must do, with none of Fetch's duties
// (no retries, resume, mirrors, progress, stall guard or checks of the result). THREADS loops, each with its
// own libcurl multi handle and its share of 16 transfers; each body is hashed with SHA-512 and written in the
// write callback into an unnamed file, which is named once the transfer ends and its digest matches. Timed
// from outside like its peers; the figure tells how far any design can get on this machine.
//   floor_bench LIST THREADS     LIST: lines of URL, output path, size and SHA-512, tab-separated
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct item {
  std::string url, path, sha512;  // the digest as raw bytes
};

struct transfer {
  const item* it = nullptr;
  int fd = -1;
  EVP_MD_CTX* md = nullptr;
  bool failed = false;
};

size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t len = size * n;
  EVP_DigestUpdate(t->md, p, len);
  if (::write(t->fd, p, len) != static_cast<ssize_t>(len)) return 0;
  return len;
}

int openUnnamed(const std::string& path) {
  auto dir = path.substr(0, path.rfind('/'));
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) return fd;
  for (size_t i = 1; (i = dir.find('/', i)) != std::string::npos; ++i) ::mkdir(dir.substr(0, i).c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
  return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
}

bool loop(const std::vector<item>& items, size_t first, size_t step, long slots) {
  CURLM* multi = curl_multi_init();
  size_t next = first;
  long active = 0;
  bool ok = true;
  for (;;) {
    while (active < slots && next < items.size()) {
      auto* t = new transfer{&items[next], openUnnamed(items[next].path), EVP_MD_CTX_new()};
      next += step;
      EVP_DigestInit_ex(t->md, EVP_sha512(), nullptr);
      CURL* e = curl_easy_init();
      curl_easy_setopt(e, CURLOPT_URL, t->it->url.c_str());
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
      curl_easy_setopt(e, CURLOPT_PRIVATE, t);
      curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
      curl_multi_add_handle(multi, e);
      ++active;
    }
    if (active == 0) break;
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned len = 0;
      EVP_DigestFinal_ex(t->md, digest, &len);
      EVP_MD_CTX_free(t->md);
      auto proc = "/proc/self/fd/" + std::to_string(t->fd);
      if (m->data.result != CURLE_OK ||
          t->it->sha512.compare(0, std::string::npos, reinterpret_cast<char*>(digest), len) != 0 ||
          ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, t->it->path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        std::fprintf(stderr, "floor: %s failed\n", t->it->url.c_str());
        ok = false;
      }
      ::close(t->fd);
      delete t;
      curl_multi_remove_handle(multi, m->easy_handle);
      curl_easy_cleanup(m->easy_handle);
      --active;
    }
    if (active > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_cleanup(multi);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: floor_bench LIST THREADS\n");
    return 2;
  }
  std::vector<item> items;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    item it;
    std::getline(l, it.url, '\t');
    std::string size, hex;
    std::getline(l, it.path, '\t');
    std::getline(l, size, '\t');
    std::getline(l, hex, '\t');
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      it.sha512 += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    items.push_back(std::move(it));
  }
  size_t threads = std::stoul(argv[2]);
  if (threads < 1 || threads > 16) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::thread> loops;
  std::vector<char> ok(threads, 0);
  for (size_t i = 0; i < threads; ++i)
    loops.emplace_back([&, i] { ok[i] = loop(items, i, threads, static_cast<long>(16 / threads)); });
  for (auto& t : loops) t.join();
  curl_global_cleanup();
  for (char o : ok)
    if (!o) return 1;
  return 0;
}
