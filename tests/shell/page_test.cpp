// The page's files built into the program: the table is the folder, byte for byte, found by path.
#include "shell/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/tempdir.h"

namespace ovl::shell {
namespace {

namespace fs = std::filesystem;

// The type comes from what follows the last dot of the last path segment, in any letter case. So
// "/archive.tar.gz" is judged by "gz", the dot in "/dir.js/readme" does not count, and "html5" is
// not taken for "html". A name without a known extension, or with only a leading dot, falls back
// to application/octet-stream.
TEST(PageTest, MediaTypesFollowTheExtension) {
  struct Case {
    const char *path, *type;
  };
  for (const auto& c : std::vector<Case>{
           {"/index.html", "text/html; charset=utf-8"},
           {"/assets/index-4f2a.js", "text/javascript; charset=utf-8"},
           {"/assets/index.CSS", "text/css; charset=utf-8"},
           {"/manifest.json", "application/json"},
           {"/logo.svg", "image/svg+xml"},
           {"/bg/dawn.png", "image/png"},
           {"/bg/dusk.jpg", "image/jpeg"},
           {"/bg/night.JPEG", "image/jpeg"},
           {"/fonts/inter-latin-400.woff", "font/woff"},
           {"/fonts/inter-latin-400.woff2", "font/woff2"},
           {"favicon.ico", "image/x-icon"},
           {"/robots.txt", "text/plain; charset=utf-8"},
           {"/archive.tar.gz", "application/octet-stream"},
           {"/LICENSE", "application/octet-stream"},
           {"/.htaccess", "application/octet-stream"},
           {"/dir.js/readme", "application/octet-stream"},
           {"/index.html5", "application/octet-stream"},
       })
    EXPECT_EQ(MimeTypeFor(c.path), c.type) << c.path;
}

TEST(PageTest, PathsFindTheirFile) {
  const PageFile* index = FindPageFile("/index.html");
  // Has to stop the test, as index is dereferenced next.
  ASSERT_NE(index, nullptr) << "every page has an index.html";
  EXPECT_EQ(index->Path, "/index.html");
  EXPECT_EQ(index->MimeType, "text/html; charset=utf-8");
  // An empty path and "/" both stand for the index, and the slash in front of a name may be left
  // out.
  EXPECT_EQ(FindPageFile(""), index);
  EXPECT_EQ(FindPageFile("/"), index);
  EXPECT_EQ(FindPageFile("index.html"), index);
  for (const auto& f : PageFiles()) {
    // Compares addresses, not contents: the lookup must return the entry of the table itself. That
    // is why f is a reference; a copy would have another address.
    EXPECT_EQ(FindPageFile(f.Path), &f) << f.Path;
    EXPECT_EQ(FindPageFile(f.Path.substr(1)), &f) << f.Path;
  }
  // Apart from the leading slash a path must match exactly: letter case counts, a slash at the end
  // is not dropped, and neither a folder nor a part of a name finds anything.
  for (const char* p : {"/nope.html", "/index.htm", "/index.html/", "/Index.html", "index", "/assets", "//"})
    EXPECT_EQ(FindPageFile(p), nullptr) << p;
}

// The window shows and takes messages from these addresses only.
TEST(PageTest, OnlyThePagesOwnAddressesAreThePage) {
  // The scheme may be in any letter case. The host must be exactly "app", followed by the end,
  // "/", "?" or "#".
  for (const char* uri : {"ovl://app/index.html", "ovl://app/", "ovl://app", "OVL://app/index.html",
                          "ovl://app/assets/app.js?x=1", "ovl://app?x", "ovl://app#top"})
    EXPECT_TRUE(IsPageURI(uri)) << uri;
  // Near misses: a host that differs in case or merely begins with "app", a port or a user name
  // beside it, missing slashes, a similar scheme, and the right address inside another one or
  // after a space.
  for (const char* uri : {"",
                          "ovl:",
                          "ovl:app/index.html",
                          "ovl:/app/index.html",
                          "ovl://",
                          "ovl:///index.html",
                          "ovl://App/index.html",
                          "ovl://apps/index.html",
                          "ovl://app.evil.example/index.html",
                          "ovl://app:80/index.html",
                          "ovl://app@evil.example/",
                          "ovl://evil@app/",
                          "ovlx://app/",
                          "xovl://app/",
                          "ov://app/",
                          "http://app/index.html",
                          "https://127.0.0.1/ovl://app/",
                          "file:///tmp/ovl://app/",
                          "about:blank",
                          "data:text/html,ovl://app/",
                          "javascript:'ovl://app/'",
                          " ovl://app/"})
    EXPECT_FALSE(IsPageURI(uri)) << uri;
}

// Compared with the folder that was embedded, whichever it is (the placeholder or a page build).
TEST(PageTest, TheTableIsTheFolderByteForByte) {
  // The path is compiled in, so the folder must still be there when the test runs.
  const fs::path dir = OVL_EMBEDDED_PAGE_DIR;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Turns a file into its table path with forward slashes on any system: assets/a.js below dir
    // becomes "/assets/a.js".
    std::string rel = "/" + e.path().lexically_relative(dir).generic_string();
    const PageFile* f = FindPageFile(rel);
    ASSERT_NE(f, nullptr) << rel << " is not embedded";
    EXPECT_EQ(f->Bytes, ovl::testing::ReadAll(e.path())) << rel;
    EXPECT_EQ(f->MimeType, MimeTypeFor(rel)) << rel;
  }
  // The loop shows that no file is missing from the table; equal counts show that the table has
  // nothing extra.
  EXPECT_EQ(PageFiles().size(), files);
  auto all = PageFiles();
  // The entries must be in ascending order of Path.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; }));
}

}  // namespace
}  // namespace ovl::shell
