/*
 * Checks that HostEnv takes its OS and architecture from ThisHost and leaves the OS version and
 * features empty.
 */
#include "launcher/hostenv.h"

#include <gtest/gtest.h>

#include "platform/host.h"

namespace ovl::launcher {
namespace {

TEST(HostEnv, IsThisBuildsPlatform) {
  mojang::Env env = HostEnv();
  EXPECT_EQ(env.OS, platform::ThisHost().RulesOS);
  EXPECT_EQ(env.Arch, platform::ThisHost().RulesArch);
  EXPECT_EQ(env.OSVersion, "");
  EXPECT_TRUE(env.Features.empty());
}

}  // namespace
}  // namespace ovl::launcher
