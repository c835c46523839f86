// One local test world per test program, started before the first test when a test of the named
// suites is going to run, with OVL_ENDPOINTS pointing the launcher at it (the endpoints are read
// once per process, so the world must exist before anything reads them).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "world/world.h"

namespace ovl::testing {

class WorldEnvironment : public ::testing::Environment {
 public:
  explicit WorldEnvironment(std::vector<std::string> suites) : suites_(std::move(suites)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  std::vector<std::string> suites_;
};

// The shared world; only valid in the tests of the suites named to WorldEnvironment.
testbed::World& SharedWorld();

}  // namespace ovl::testing
