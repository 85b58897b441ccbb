#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace calm_nest::console_view::test {

// The dashboard shows local times; the expected texts are written for UTC. Registered from a
// static initialiser, so the zone is set before the parameter tables are built and before any
// thread exists.
class UtcEnvironment : public ::testing::Environment {
 public:
  UtcEnvironment() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

}  // namespace calm_nest::console_view::test
