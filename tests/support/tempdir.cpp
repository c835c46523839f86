/*
 * Gives tests scratch folders, whole-file helpers and temporary environment changes. TempDir and
 * ScopedEnv undo their work in their destructors, so a test that leaves early still cleans up.
 * WriteScript builds on WriteAll and then sets the mode.
 */
#include "support/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ovl::testing {

TempDir::TempDir() {
  // mkdtemp overwrites the X's in place, so the template must be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ovl-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its folder's permissions, which would block the removal; errors go
  // to `ec` because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void WriteAll(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Keeps "unset" apart from "set to empty", which are restored differently.
  had_ = old != nullptr;
  if (old) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void WriteScript(const std::filesystem::path& p, std::string_view body) {
  std::filesystem::create_directories(p.parent_path());
  WriteAll(p, "#!/bin/sh\n" + std::string(body));
  using std::filesystem::perms;
  // Replaces the mode with 0711.
  std::filesystem::permissions(p, perms::owner_all | perms::group_exec | perms::others_exec);
}

}  // namespace ovl::testing
