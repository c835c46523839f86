/*
 * Starts one test world on demand and hands it to the tests. SetUp scans the registered suites and
 * creates the world only if a named one will run; SharedWorld then returns it until TearDown
 * destroys it. Both abort on misuse, since carrying on could send tests to the wrong endpoints.
 */
#include "support/world.h"

#include <cstdio>
#include <cstdlib>

#include "base/endpoints.h"

namespace ovl::testing {
namespace {

std::unique_ptr<testbed::World>& shared() {
  static std::unique_ptr<testbed::World> w;
  return w;
}

}  // namespace

void WorldEnvironment::SetUp() {
  bool wanted = false;
  auto* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const auto* suite = unit->GetTestSuite(i);
    for (const auto& name : suites_)
      if (suite->should_run() && name == suite->name()) wanted = true;
  }
  // Several test files of one program may each ask for the world; the first one starts it.
  if (!wanted || shared()) return;
  shared() = std::make_unique<testbed::World>();
  ::setenv("OVL_ENDPOINTS", shared()->EndpointsFile().c_str(), 1);
  // This reads the endpoints; a mismatch means they were cached earlier.
  if (GetEndpoints().mojangManifest != shared()->Mojang().Manifest.URL) {
    std::fprintf(stderr, "the endpoints were read before the test world started\n");
    std::abort();
  }
}

void WorldEnvironment::TearDown() { shared().reset(); }

testbed::World& SharedWorld() {
  if (!shared()) {
    std::fprintf(stderr, "no test world: the suite is not named to WorldEnvironment\n");
    std::abort();
  }
  return *shared();
}

}  // namespace ovl::testing
