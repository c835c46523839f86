/*
 * Builds archives with the command-line zip and reads them back through libzip, so tests can
 * compare both metadata and bytes. Build writes the files to a scratch folder and zips them from
 * inside it; Read copies everything into plain structs, so nothing refers to the closed archive.
 * Shell commands succeed only on exit status 0.
 */
#include "support/ziputil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/tempdir.h"

namespace ovl::pack::testzip {
namespace {

// A single quote cannot be escaped inside single quotes, so it closes the string, adds an escaped
// quote and reopens: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string readEntry(zip_t* z, zip_uint64_t i, zip_flags_t flags) {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z, i, flags), zip_fclose);
  if (!f) return "<unreadable>";
  std::string out;
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_fread(f.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

void Build(const std::filesystem::path& zipPath, const std::map<std::string, std::string>& files,
           const std::string& comment) {
  testing::TempDir src;
  std::string names;
  for (const auto& [name, content] : files) {
    testing::WriteAll(src / name, content);
    names += " " + shellQuote(name);
  }
  // zip updates an existing archive, so old entries would otherwise survive.
  std::filesystem::remove(zipPath);
  // The cd keeps entry names relative, which is why the archive's own path must be absolute.
  std::string cmd = "cd " + shellQuote(src.path().string()) + " && zip -q -n .png " +
                    shellQuote(std::filesystem::absolute(zipPath).string()) + names;
  ASSERT_TRUE(run(cmd)) << cmd;
  if (!comment.empty()) {
    testing::WriteAll(src / ".comment", comment);
    ASSERT_TRUE(run("zip -q -z " + shellQuote(zipPath.string()) + " < " + shellQuote((src / ".comment").string())));
  }
}

Archive Read(const std::filesystem::path& zipPath) {
  Archive a;
  int err = 0;
  // zip_discard closes without writing anything back.
  std::unique_ptr<zip_t, void (*)(zip_t*)> z(zip_open(zipPath.c_str(), ZIP_RDONLY, &err), zip_discard);
  EXPECT_TRUE(z) << "cannot open " << zipPath;
  if (!z) return a;
  int len = 0;
  if (const char* c = zip_get_archive_comment(z.get(), &len, ZIP_FL_ENC_RAW)) a.comment.assign(c, len);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z.get(), 0); ++i) {
    auto idx = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(z.get(), idx, 0, &st);
    Entry e;
    e.name = zip_get_name(z.get(), idx, ZIP_FL_ENC_RAW);
    e.crc = st.crc;
    e.method = st.comp_method;
    e.size = st.size;
    // The flag skips decompression, giving the bytes as stored.
    e.raw = readEntry(z.get(), idx, ZIP_FL_COMPRESSED);
    e.content = readEntry(z.get(), idx, 0);
    zip_uint32_t clen = 0;
    if (const char* c = zip_file_get_comment(z.get(), idx, &clen, ZIP_FL_ENC_RAW)) e.comment.assign(c, clen);
    zip_int16_t n = zip_file_extra_fields_count(z.get(), idx, ZIP_FL_CENTRAL);
    for (zip_int16_t k = 0; k < n; ++k) {
      zip_uint16_t id, flen;
      const zip_uint8_t* d =
          zip_file_extra_field_get(z.get(), idx, static_cast<zip_uint16_t>(k), &id, &flen, ZIP_FL_CENTRAL);
      // Appends the decimal id, a colon, the raw data and a semicolon: id 1 with data "ab" gives
      // "1:ab;".
      e.centralExtra += std::to_string(id) + ":" + std::string(reinterpret_cast<const char*>(d), flen) + ";";
    }
    a.entries.push_back(std::move(e));
  }
  return a;
}

bool UnzipTest(const std::filesystem::path& zipPath) {
  return run("unzip -tq " + shellQuote(zipPath.string()) + " > /dev/null");
}

}  // namespace ovl::pack::testzip
