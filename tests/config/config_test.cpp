#include "config/config.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <set>

#include "base/endpoints.h"
#include "platform/fs.h"
#include "support/tempdir.h"

namespace ovl::config {
namespace {

using ovl::testing::ReadAll;
using ovl::testing::ScopedEnv;
using ovl::testing::TempDir;
using ovl::testing::WriteAll;

class ConfigTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv appdata{"APPDATA", "/roaming"};
  Store store{tmp / "cfg"};
  std::filesystem::path file(const char* name) const { return store.Dir / name; }
};

TEST_F(ConfigTest, SettingsFileBytes) {
  Settings s = DefaultSettings();
  s.JavaPath = "/opt/java/bin/java";
  s.AuthURL = "https://auth.example/authlib-injector";
  ASSERT_TRUE(store.SaveSettings(s));
  EXPECT_EQ(ReadAll(file("settings.json")),
            "{\n"
            "  \"gameDir\": \"/roaming/.orvessa-ov\",\n"
            "  \"memoryMB\": 6144,\n"
            "  \"javaPath\": \"/opt/java/bin/java\",\n"
            "  \"closeOnLaunch\": false,\n"
            "  \"manifestURL\": \"" +
                GetEndpoints().packManifest +
                "\",\n"
                "  \"authURL\": \"https://auth.example/authlib-injector\",\n"
                "  \"autoConnect\": true,\n"
                "  \"disabledFiles\": null\n"
                "}");
  s.DisabledFiles = std::vector<std::string>{"mods/a.jar"};
  s.MemoryMB = 10;  // saved normalised
  ASSERT_TRUE(store.SaveSettings(s));
  auto text = ReadAll(file("settings.json"));
  EXPECT_NE(text.find("\"memoryMB\": 1024,"), std::string::npos);
  EXPECT_NE(text.find("\"disabledFiles\": [\n    \"mods/a.jar\"\n  ]\n}"), std::string::npos);
  EXPECT_EQ(platform::FileMode(file("settings.json")).value(), 0644u);
  EXPECT_EQ(platform::FileMode(store.Dir).value(), 0700u);
  EXPECT_FALSE(std::filesystem::exists(file("settings.json.tmp")));

  auto [back, err] = store.LoadSettings();
  EXPECT_FALSE(err);
  EXPECT_EQ(back.MemoryMB, 1024);
  EXPECT_EQ(back.DisabledFiles, s.DisabledFiles);
}

TEST_F(ConfigTest, SettingsDefaultsAndClamping) {
  struct Case {
    const char* json;
    int memory;
  } cases[] = {
      {R"({"memoryMB": 0})", 6144},
      {R"({"memoryMB": -5})", 6144},
      {R"({"memoryMB": 512})", 1024},
      {R"({"memoryMB": 1})", 1024},
      {R"({"memoryMB": 100000})", 65536},
      {R"({"memoryMB": 8192})", 8192},
      {R"({"MEMORYmb": 2048})", 2048},  // keys match regardless of case
      {R"({})", 6144},
  };
  for (const auto& c : cases) {
    WriteAll(file("settings.json"), c.json);
    auto [s, err] = store.LoadSettings();
    EXPECT_FALSE(err) << c.json;
    EXPECT_EQ(s.MemoryMB, c.memory) << c.json;
  }

  WriteAll(file("settings.json"), R"({"gameDir": "", "manifestURL": "", "unknown": [1, 2]})");
  auto [empty, err] = store.LoadSettings();
  EXPECT_FALSE(err);
  EXPECT_EQ(empty.GameDir, "/roaming/.orvessa-ov");
  EXPECT_EQ(empty.ManifestURL, DefaultManifestURL());

  WriteAll(file("settings.json"), R"({"autoConnect": false})");
  auto [only, err2] = store.LoadSettings();
  EXPECT_FALSE(err2);
  Settings want = DefaultSettings();
  want.AutoConnect = false;
  EXPECT_EQ(only, want);
}

TEST_F(ConfigTest, SettingsWithBadValuesLoadWhatTheyCan) {
  WriteAll(file("settings.json"), R"({"memoryMB": "lots", "javaPath": "/j", "closeOnLaunch": true})");
  auto [s, err] = store.LoadSettings();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("memoryMB"), std::string::npos);
  EXPECT_EQ(s.JavaPath, "/j");
  EXPECT_TRUE(s.CloseOnLaunch);
  EXPECT_EQ(s.MemoryMB, 6144);

  for (const char* broken : {"{not json", "", "[1]"}) {
    WriteAll(file("settings.json"), broken);
    auto [d, e] = store.LoadSettings();
    EXPECT_TRUE(e) << broken;
    EXPECT_EQ(d, DefaultSettings()) << broken;
  }

  std::filesystem::remove(file("settings.json"));
  auto [missing, noErr] = store.LoadSettings();
  EXPECT_FALSE(noErr);
  EXPECT_EQ(missing, DefaultSettings());
}

TEST_F(ConfigTest, AccountsFileBytesAndMode) {
  Accounts a;
  a.Active = "p1";
  a.Accounts = {{"c1", "t1", "alice", "p1", "Alice", "https://auth/a"}, {"c2", "", "", "p2", "", ""}};
  a.Format = 7;
  ASSERT_TRUE(store.SaveAccounts(a));
  EXPECT_EQ(ReadAll(file("session.json")),
            "{\n"
            "  \"format\": 2,\n"
            "  \"active\": \"p1\",\n"
            "  \"accounts\": [\n"
            "    {\n"
            "      \"clientToken\": \"c1\",\n"
            "      \"accessToken\": \"t1\",\n"
            "      \"username\": \"alice\",\n"
            "      \"profileId\": \"p1\",\n"
            "      \"profileName\": \"Alice\",\n"
            "      \"authURL\": \"https://auth/a\"\n"
            "    },\n"
            "    {\n"
            "      \"clientToken\": \"c2\",\n"
            "      \"profileId\": \"p2\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(platform::FileMode(file("session.json")).value(), 0600u);

  ASSERT_TRUE(store.SaveAccounts(Accounts{}));
  EXPECT_EQ(ReadAll(file("session.json")), "{\n  \"format\": 2,\n  \"accounts\": []\n}");
}

TEST_F(ConfigTest, AccountsAbsentOrCurrentLayoutIsReturnedAsIs) {
  auto [none, err] = store.LoadAccounts();
  EXPECT_FALSE(err);
  EXPECT_EQ(none.Format, 2);
  EXPECT_TRUE(none.Accounts.empty());
  EXPECT_FALSE(std::filesystem::exists(file("session.json")));

  const char* current = R"({"FORMAT":2,"accounts":[],"extra":true})";
  WriteAll(file("session.json"), current);
  auto [a, err2] = store.LoadAccounts();
  EXPECT_FALSE(err2);
  EXPECT_FALSE(a.Damaged);
  EXPECT_TRUE(a.Accounts.empty());
  EXPECT_EQ(ReadAll(file("session.json")), current);  // nothing written

  WriteAll(file("session.json"), R"({"accounts":[{"profileId":"x","accessToken":"t"}],"active":"x"})");
  auto [b, err3] = store.LoadAccounts();
  EXPECT_FALSE(err3);
  ASSERT_TRUE(b.Current());
  EXPECT_EQ(b.Current()->AccessToken, "t");
}

TEST_F(ConfigTest, OlderLayoutIsMigrated) {
  WriteAll(
      file("session.json"),
      R"({"clientToken":"c","accessToken":"t","username":"u","profileId":"p","profileName":"N","authURL":"https://a"})");
  auto [a, err] = store.LoadAccounts();
  EXPECT_FALSE(err);
  EXPECT_EQ(a.Active, "p");
  ASSERT_EQ(a.Accounts.size(), 1u);
  EXPECT_EQ(a.Accounts[0], (Session{"c", "t", "u", "p", "N", "https://a"}));
  EXPECT_EQ(ReadAll(file("session.json")), EncodeAccounts(a));
  EXPECT_EQ(platform::FileMode(file("session.json")).value(), 0600u);

  WriteAll(file("session.json"), R"({"format":1,"clientToken":"c","username":"u","profileId":"p"})");
  auto [signedOut, err2] = store.LoadAccounts();
  EXPECT_FALSE(err2);
  EXPECT_TRUE(signedOut.Accounts.empty());
  EXPECT_TRUE(signedOut.Active.empty());
  EXPECT_EQ(ReadAll(file("session.json")), "{\n  \"format\": 2,\n  \"accounts\": []\n}");
}

TEST_F(ConfigTest, DamagedAccountsAreSetAside) {
  struct Case {
    std::string bytes;
    std::string cause;  // empty: the decoder's own message
  } cases[] = {
      {"", "the file is empty"},
      {"  \n\t ", "the file is empty"},
      {"{\"format\": 2, \"accounts\": [", ""},
      {"{\"format\": \"two\"}", ""},
      {"{\"accounts\": [{\"profileId\": 5}]}", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    WriteAll(file("session.json"), c.bytes);
    auto [a, err] = store.LoadAccounts();
    EXPECT_FALSE(err) << c.bytes;
    ASSERT_TRUE(a.Damaged) << c.bytes;
    EXPECT_TRUE(a.Accounts.empty());
    EXPECT_EQ(a.Damaged->Backup, file("session.json.broken").string());
    if (!c.cause.empty()) {
      EXPECT_EQ(a.Damaged->Err.Message(), c.cause);
    }
    EXPECT_EQ(a.Damaged->Message(), "the saved accounts could not be read (" + a.Damaged->Err.Message() +
                                        "); the damaged file was kept as " + a.Damaged->Backup);
    EXPECT_EQ(ReadAll(file("session.json.broken")), c.bytes);
    EXPECT_EQ(platform::FileMode(file("session.json.broken")).value(), 0600u);
    EXPECT_FALSE(std::filesystem::exists(file("session.json"))) << c.bytes;

    auto [next, err2] = store.LoadAccounts();  // reported once
    EXPECT_FALSE(err2);
    EXPECT_FALSE(next.Damaged);
  }
}

TEST_F(ConfigTest, BackupFailureKeepsTheDamagedFile) {
  WriteAll(file("session.json"), "garbage");
  std::filesystem::create_directories(file("session.json.broken") / "occupied");
  auto [a, err] = store.LoadAccounts();
  ASSERT_TRUE(err);
  EXPECT_TRUE(a.Accounts.empty());
  EXPECT_EQ(a.Format, 2);
  EXPECT_FALSE(a.Damaged);
  auto msg = err.Message();
  EXPECT_EQ(msg.rfind("the saved accounts could not be read (", 0), 0u) << msg;
  EXPECT_NE(msg.find(") nor copied to " + file("session.json.broken").string() + ": "), std::string::npos) << msg;
  EXPECT_NE(as<platform::PathError>(err), nullptr);  // the write error stays reachable
  EXPECT_EQ(ReadAll(file("session.json")), "garbage");
}

TEST_F(ConfigTest, UnreadableAccountsFileIsAnError) {
  std::filesystem::create_directories(file("session.json"));
  auto [a, err] = store.LoadAccounts();
  EXPECT_TRUE(err);
  EXPECT_TRUE(a.Accounts.empty());
  EXPECT_TRUE(std::filesystem::is_directory(file("session.json")));
  EXPECT_FALSE(std::filesystem::exists(file("session.json.broken")));
}

Session s(const char* id, const char* token = "t") { return Session{"c", token, "", id, id, ""}; }

std::vector<std::string> ids(const Accounts& a) {
  std::vector<std::string> out;
  for (const auto& x : a.Accounts) out.push_back(x.ProfileID);
  return out;
}

TEST(Accounts, ReplaceKeepsOrderAndActive) {
  struct Case {
    const char* name;
    std::vector<std::string> before;
    std::string active;
    std::string id;
    std::vector<std::string> absorbed;
    std::vector<std::string> after;
    std::string activeAfter;
  } cases[] = {
      {"new appended", {"a", "b"}, "a", "n", {}, {"a", "b", "n"}, "a"},
      {"same id in place", {"a", "n", "b"}, "b", "n", {}, {"a", "n", "b"}, "b"},
      {"absorbed active moves to new", {"a", "x", "b", "y"}, "y", "n", {"x", "y"}, {"a", "n", "b"}, "n"},
      {"same id active stays", {"n", "a"}, "n", "n", {"a"}, {"n"}, "n"},
      {"absorbed not present", {"a"}, "", "n", {"zz"}, {"a", "n"}, ""},
  };
  for (const auto& c : cases) {
    Accounts a;
    for (const auto& id : c.before) a.Accounts.push_back(s(id.c_str(), "old"));
    a.Active = c.active;
    a.Replace(s(c.id.c_str(), "new"), c.absorbed);
    EXPECT_EQ(ids(a), c.after) << c.name;
    EXPECT_EQ(a.Active, c.activeAfter) << c.name;
    EXPECT_EQ(a.Find(c.id)->AccessToken, "new") << c.name;
  }
}

TEST(Accounts, PutFindCurrentRemove) {
  Accounts a;
  a.Put(s("a"));
  a.Put(s("b"));
  a.Put(s("a", "changed"));
  EXPECT_EQ(ids(a), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a.Find("a")->AccessToken, "changed");
  EXPECT_FALSE(a.Current());
  a.Active = "b";
  EXPECT_EQ(a.Current()->ProfileID, "b");
  EXPECT_FALSE(a.Remove("zz"));
  a.Put(s("c"));
  EXPECT_EQ(a.Remove("b")->ProfileID, "b");
  EXPECT_EQ(ids(a), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(a.Active, "");
  a.Active = "c";
  a.Remove("a");
  EXPECT_EQ(a.Active, "c");
  EXPECT_FALSE(a.Find("A"));  // ids compare exactly
}

TEST(Session, LoggedInAndSignedInTo) {
  EXPECT_TRUE(s("p").LoggedIn());
  EXPECT_FALSE(s("p", "").LoggedIn());
  EXPECT_FALSE(s("", "t").LoggedIn());
  Session x = s("p");
  EXPECT_TRUE(x.SignedInTo("https://anything"));
  x.AuthURL = "https://auth/a";
  EXPECT_TRUE(x.SignedInTo("https://auth/a"));
  EXPECT_FALSE(x.SignedInTo("https://auth/a/"));
  EXPECT_FALSE(x.SignedInTo("https://AUTH/a"));
}

TEST(Config, NewToken) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = NewToken();
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Config, Directories) {
  {
    ScopedEnv dir("OVL_CONFIG_DIR", "/custom/cfg");
    EXPECT_EQ(DefaultDir().value(), "/custom/cfg");
  }
  {
    ScopedEnv dir("OVL_CONFIG_DIR", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(DefaultDir().value(), "/xdg/OrvessaLauncher");
  }
  {
    ScopedEnv dir("OVL_CONFIG_DIR", nullptr);
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/p");
    EXPECT_EQ(DefaultDir().value(), "/home/p/.config/OrvessaLauncher");
    ScopedEnv appdata("APPDATA", "");
    EXPECT_EQ(DefaultGameDir(), "/home/p/.orvessa-ov");
  }
  ScopedEnv appdata("APPDATA", "/ad");
  EXPECT_EQ(DefaultGameDir(), "/ad/.orvessa-ov");
}

// A process killed in the middle of saving leaves the old file or the new one, never a broken one.
TEST_F(ConfigTest, KilledWhileSavingAccountsLeavesAWholeFile) {
  Accounts small, large;
  small.Accounts = {Session{"c1", "a1", "one@x.test", "p1", "One", "https://auth.test/a"}};
  small.Active = "p1";
  for (int i = 0; i < 200; ++i)
    large.Accounts.push_back(Session{"c" + std::to_string(i), std::string(300, 'a'), "u@x.test",
                                     "q" + std::to_string(i), "N", "https://auth.test/a"});
  large.Active = "q7";
  ASSERT_TRUE(store.SaveAccounts(small));

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)store.SaveAccounts(i % 2 ? small : large);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto loaded = store.LoadAccounts();
    ASSERT_FALSE(loaded.Err) << loaded.Err.Message();
    ASSERT_EQ(loaded.Value.Damaged, nullptr);
    const auto& got = loaded.Value.Accounts;
    EXPECT_TRUE(got == small.Accounts || got == large.Accounts) << got.size();
    EXPECT_EQ(platform::FileMode(file("session.json")).value(), 0600u);
  }
}

}  // namespace
}  // namespace ovl::config
