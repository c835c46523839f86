#include <gtest/gtest.h>

#include "pack/sync.h"

namespace ovl::pack {
namespace {

std::string digest(char c) { return std::string(128, c); }

File file(std::string path, char d, std::string side = "", bool optional = false) {
  return File{std::move(path), digest(d), 10, "u", std::move(side), optional};
}

std::vector<std::string> paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

TEST(Diff, FirstRunDownloadsEveryWantedClientFile) {
  Manifest m;
  m.Files = {file("mods/a.jar", 'a'), file("config/c.toml", 'c', "both"), file("server/s.cfg", 's', "server"),
             file("mods/opt.jar", 'o', "client", true)};
  auto p = Diff(m, {}, {}, {}, {});
  EXPECT_EQ(paths(p.Download), (std::vector<std::string>{"mods/a.jar", "config/c.toml", "mods/opt.jar"}));
  EXPECT_TRUE(p.Remove.empty());
  EXPECT_TRUE(p.Keep.empty());
  EXPECT_TRUE(p.Preserved.empty());
  EXPECT_EQ(p.Bytes(), 30);
}

TEST(Diff, DecidesEveryFileByTheRules) {
  Manifest m;
  m.Files = {
      file("mods/keep.jar", 'k'),                         // same digest on disk, other letter case
      file("mods/changed.jar", 'n'),                      // differs outside config: download
      file("config/edited.toml", 'e'),                    // differs inside config: preserved
      file("config/deleted.toml", 'd'),                   // missing: download again
      file("mods/off.jar", 'o', "client", true),          // disabled, lies in mods: removed
      file("resourcepacks/off.zip", 'r', "", true),       // disabled, managed outside mods: removed
      file("config/off.toml", 'f', "both", true),         // disabled config: left alone
      file("mods/server.jar", 'S', "server"),             // server side, lies in mods: removed
      file("server/other.cfg", 'T', "server"),            // server side elsewhere: left alone
      file("mods/optional-on.jar", 'p', "client", true),  // optional, not disabled: wanted
  };
  std::map<std::string, std::string> digests = {
      {"mods/keep.jar", std::string(128, 'K')},
      {"mods/changed.jar", digest('x')},
      {"config/edited.toml", digest('y')},
      {"mods/off.jar", digest('o')},
      {"resourcepacks/off.zip", digest('r')},
      {"config/off.toml", digest('f')},
      {"mods/old.jar", digest('1')},          // left the pack, managed
      {"config/old.toml", digest('2')},       // left the pack, config: stays
      {"shaderpacks/gone.zip", digest('3')},  // left the pack, managed
      {"mods/optional-on.jar", digest('p')},
  };
  std::vector<std::string> mods = {"mods/keep.jar",   "mods/changed.jar", "mods/off.jar",        "mods/old.jar",
                                   "mods/player.jar", "mods/server.jar",  "mods/optional-on.jar"};
  std::vector<std::string> managed = {"mods/old.jar",          "config/old.toml", "shaderpacks/gone.zip",
                                      "resourcepacks/off.zip", "config/off.toml", "mods/vanished.jar",
                                      "server/other.cfg"};
  std::set<std::string> disabled = {"mods/off.jar", "resourcepacks/off.zip", "config/off.toml", "mods/changed.jar"};

  const OnDisk onDisk(digests.begin(), digests.end());
  auto p = Diff(m, onDisk, mods, managed, disabled);
  EXPECT_EQ(p.Keep, (std::vector<std::string>{"mods/keep.jar", "mods/optional-on.jar"}));
  // A disabled entry that is not optional stays wanted.
  EXPECT_EQ(paths(p.Download), (std::vector<std::string>{"mods/changed.jar", "config/deleted.toml"}));
  EXPECT_EQ(p.Preserved, (std::vector<std::string>{"config/edited.toml"}));
  EXPECT_EQ(p.Remove, (std::vector<std::string>{"mods/off.jar", "mods/old.jar", "mods/player.jar", "mods/server.jar",
                                                "resourcepacks/off.zip", "shaderpacks/gone.zip"}));
}

}  // namespace
}  // namespace ovl::pack
