// Settings and accounts saved in a loop by a child process that is killed with SIGKILL at spread-out
// points of its rounds: after each kill both files parse, each holds the content of the last save
// or of the one before it, in the order the child saves them, and session.json keeps mode 0600.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "base/format.h"
#include "child.h"
#include "config/config.h"
#include "platform/fs.h"
#include "support/tempdir.h"

namespace ovl::config {
namespace {

namespace fs = std::filesystem;
using kills::Child;
using ovl::testing::ReadAll;
using ovl::testing::TempDir;

// Round i's settings and accounts, of sizes that vary from round to round.
Settings settingsOf(int i) {
  Settings s;
  s.GameDir = Sprintf("/games/round-%d", i);
  s.MemoryMB = 2048 + i % 7 * 512;
  s.ManifestURL = "https://pack.example/manifest.json";
  s.DisabledFiles = std::vector<std::string>();
  for (int k = 0; k < i % 5 * 40; ++k) s.DisabledFiles->push_back(Sprintf("mods/optional-%d-%d.jar", i, k));
  return s;
}
Accounts accountsOf(int i) {
  Accounts a;
  for (int k = 0; k <= i % 4 * 30; ++k)
    a.Accounts.push_back(Session{Sprintf("%032d", k), Sprintf("token-%d-%d-", i, k) + std::string(200, 't'),
                                 Sprintf("player%d@x.test", k), Sprintf("profile-%d", k), Sprintf("Player%d", k),
                                 "https://auth.test/authlib-injector"});
  a.Active = Sprintf("profile-%d", i % (i % 4 * 30 + 1));
  return a;
}

// The child: rounds from KILL_FROM on, each reported, then saving the settings and the accounts.
TEST(ConfigKill, DISABLED_Child) {
  const char* dir = std::getenv("KILL_DIR");
  const char* from = std::getenv("KILL_FROM");
  ASSERT_TRUE(dir && from);
  const Store store{dir};
  for (int i = std::atoi(from);; ++i) {
    kills::Report(Sprintf("round %d", i));
    ASSERT_TRUE(store.SaveSettings(settingsOf(i)));
    ASSERT_TRUE(store.SaveAccounts(accountsOf(i)));
  }
}

TEST(ConfigKill, KilledWhileSavingLeavesTheOldOrTheNewFile) {
  const auto started = Clock::now();
  TempDir root;
  const Store store{root / "config"};
  const fs::path log = root / "child.log";
  ASSERT_TRUE(store.SaveSettings(settingsOf(0)));
  ASSERT_TRUE(store.SaveAccounts(accountsOf(0)));
  auto settingsText = [](int i) {
    Settings s = settingsOf(i);
    s.Normalize();
    return EncodeSettings(s);
  };
  auto accountsText = [](int i) { return EncodeAccounts(accountsOf(i)); };
  int settingsAt = 0, accountsAt = 0;  // the rounds the files hold

  // Kills the child that started at round `from`, then looks at the files: the last round it
  // reported was being saved or done, so each file holds that round or the one it replaced, and
  // the settings of a round are saved before its accounts.
  auto killAndCheck = [&](Child& c, int from) {
    const bool killed = c.Kill().Signal == SIGKILL;
    EXPECT_TRUE(killed) << "the child ended by itself:\n" << ReadAll(log) << c.Output();
    int last = from;
    for (const auto& p : c.Points())
      if (p.what.starts_with("round ")) last = std::max(last, std::atoi(p.what.c_str() + 6));
    auto settings = store.LoadSettings();
    EXPECT_FALSE(settings.Err) << settings.Err.Message();
    auto accounts = store.LoadAccounts();
    EXPECT_FALSE(accounts.Err) << accounts.Err.Message();
    EXPECT_EQ(accounts.Value.Damaged, nullptr);
    const int oldSettings = last == from ? settingsAt : last - 1, oldAccounts = last == from ? accountsAt : last - 1;
    const std::string sText = ReadAll(store.Dir / "settings.json"), aText = ReadAll(store.Dir / "session.json");
    const bool sNew = sText == settingsText(last), aNew = aText == accountsText(last);
    EXPECT_TRUE(sNew || sText == settingsText(oldSettings))
        << "settings.json holds neither round " << last << " nor round " << oldSettings;
    EXPECT_TRUE(aNew || aText == accountsText(oldAccounts))
        << "session.json holds neither round " << last << " nor round " << oldAccounts;
    EXPECT_TRUE(sNew || !aNew) << "the accounts of round " << last << " were saved before its settings";
    EXPECT_EQ(platform::FileMode(store.Dir / "session.json").value(), 0600u);
    EXPECT_EQ(platform::FileMode(store.Dir / "settings.json").value(), 0644u);
    settingsAt = sNew ? last : oldSettings;
    accountsAt = aNew ? last : oldAccounts;
    return killed;
  };

  // A child left to run 40 rounds gives the length of one, over which the kill points are spread.
  Clock::duration round{};
  {
    Child c("ConfigKill.DISABLED_Child", {"KILL_DIR=" + store.Dir.string(), "KILL_FROM=1"}, log);
    auto r1 = c.WaitFor("round 1");
    auto r41 = c.WaitFor("round 41");
    ASSERT_TRUE(r1 && r41) << ReadAll(log) << c.Output();
    round = (r41->at - r1->at) / 40;
    ASSERT_TRUE(killAndCheck(c, 1));
  }

  constexpr int kTrials = 40;
  int tried = 0, landed = 0;
  for (int t = 0; t < kTrials; ++t) {
    const int from = std::max(settingsAt, accountsAt) + 1;
    const int target = from + t % 6;  // the round after whose report the kill comes
    const double within = (t * 7 % kTrials) / static_cast<double>(kTrials);
    SCOPED_TRACE(Sprintf("kill %.3f of a round after round %d", within, target));
    Child c("ConfigKill.DISABLED_Child", {"KILL_DIR=" + store.Dir.string(), "KILL_FROM=" + std::to_string(from)}, log);
    auto reported = c.WaitFor(Sprintf("round %d", target));
    ASSERT_TRUE(reported) << ReadAll(log) << c.Output();
    std::this_thread::sleep_until(reported->at + std::chrono::duration_cast<Clock::duration>(round * within));
    landed += killAndCheck(c, from);
    ++tried;
    if (HasFailure()) break;
  }
  const auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("[ KILLS    ] settings and accounts saves: %d kill points tried, %d landed; one round %.2f ms; %.1f s\n",
              tried, landed, std::chrono::duration<double, std::milli>(round).count(), seconds);
  RecordProperty("kill_points", tried);
  RecordProperty("kills_landed", landed);
  EXPECT_EQ(landed, tried);  // the child saves for ever
  EXPECT_EQ(tried, kTrials);
}

}  // namespace
}  // namespace ovl::config
