/*
 * Checks a per-address budget, a wrong-password delay and the reader of the identity settings.
 * Both limiters take the current time as an argument, so the tests move it by hand from one start
 * point and never sleep. Their state lives in the limiter object, and a fresh one per test keeps
 * counts from leaking. The settings cases form a table: a row's text, if it has one, becomes an
 * INI file in a temporary directory, and the loaded fields and number of errors are compared with
 * the row.
 */
#include "identity_limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "identity_settings.h"
#include "temp_dir.h"

namespace calm_nest::connection_hub {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One byte value fills the whole id, so different seeds give different ids and the same seed gives
// an equal one.
DeviceId Device(uint8_t seed) {
  DeviceId id;
  id.bytes.fill(seed);
  return id;
}

TEST(NewDeviceBudget, SpendsAMinutesBudgetPerAddressAndRefillsItOverTheMinute) {
  NewDeviceBudget budget;
  budget.SetPerMinute(3);
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.TryTake("10.0.0.1", t0)) << i;
  EXPECT_FALSE(budget.TryTake("10.0.0.1", t0));
  EXPECT_TRUE(budget.TryTake("10.0.0.2", t0)) << "another address has its own budget";
  // One new id comes back every 20 s.
  EXPECT_FALSE(budget.TryTake("10.0.0.1", t0 + 19s));
  // By 21 s about 1.05 ids have come back. This call takes one, and the 0.05 left is too little
  // for the next. The refusals at 0 s and 19 s must have cost nothing.
  EXPECT_TRUE(budget.TryTake("10.0.0.1", t0 + 21s));
  EXPECT_FALSE(budget.TryTake("10.0.0.1", t0 + 21s));
  // Addresses whose budget is whole again are forgotten.
  budget.Prune(t0 + 50s);
  EXPECT_EQ(budget.Addresses(), 1u);
  budget.Prune(t0 + 2min);
  EXPECT_EQ(budget.Addresses(), 0u);
}

TEST(NewDeviceBudget, ZeroMeansNoLimit) {
  NewDeviceBudget budget;
  budget.SetPerMinute(0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(budget.TryTake("10.0.0.1", Clock::time_point{}));
  // Without a limit no entry is kept per address.
  EXPECT_EQ(budget.Addresses(), 0u);
}

TEST(WrongPasswordBrake, DelayGrowsPerDeviceAndAddressAndIsForgotten) {
  WrongPasswordBrake brake;
  const Clock::time_point t0{};
  // The first failure costs nothing, the second 250 ms, and the delay then doubles up to 4000 ms,
  // which the sixth and seventh share.
  const std::chrono::milliseconds expected[] = {0ms, 250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms};
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto verdict = brake.Fail(Device(1), "10.0.0.1", t0 + i * 1s);
    EXPECT_EQ(verdict.failures, i + 1);
    EXPECT_EQ(verdict.delay, expected[i]) << "failure " << i + 1;
  }
  EXPECT_EQ(brake.Fail(Device(2), "10.0.0.1", t0).delay, 0ms) << "another device";
  EXPECT_EQ(brake.Fail(Device(1), "10.0.0.2", t0).delay, 0ms) << "another address";
  // Ten quiet minutes start the count again, and the pruning drops the entry.
  EXPECT_EQ(brake.Fail(Device(1), "10.0.0.1", t0 + 6s + 10min).failures, 1u);
  brake.Prune(t0 + 30min);
  EXPECT_EQ(brake.Entries(), 0u);
}

TEST(WrongPasswordBrake, RightPasswordStartsTheCountAgain) {
  WrongPasswordBrake brake;
  brake.Fail(Device(1), "10.0.0.1", Clock::time_point{});
  brake.Fail(Device(1), "10.0.0.1", Clock::time_point{});
  brake.Succeed(Device(1), "10.0.0.1");
  // Without the reset this would be failure 3, since no time has passed.
  EXPECT_EQ(brake.Fail(Device(1), "10.0.0.1", Clock::time_point{}).failures, 1u);
}

struct SettingsCase {
  const char* name;
  std::optional<std::string> general;  // the [General] lines; nullopt: no file
  IdentitySettings expected;
  size_t errors;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SettingsCase& param, std::ostream* out) { *out << param.name; }

class IdentitySettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(IdentitySettingsTest, ReadsTheGeneralKeys) {
  const SettingsCase& param = GetParam();
  test::TempDir dir;
  // For nullopt nothing is written, yet the path is still loaded, which is the missing-file case.
  if (param.general) dir.Write("settings.ini", "[General]\n" + *param.general);
  const auto loaded = LoadIdentitySettings((dir.Path() / "settings.ini").string());
  EXPECT_EQ(loaded.settings.rekey_allowed, param.expected.rekey_allowed);
  EXPECT_EQ(loaded.settings.max_devices, param.expected.max_devices);
  EXPECT_EQ(loaded.settings.new_devices_per_minute_per_ip,
            param.expected.new_devices_per_minute_per_ip);
  EXPECT_EQ(loaded.settings.forget_device_days, param.expected.forget_device_days);
  EXPECT_EQ(loaded.errors.size(), param.errors);
}

// Zero is an error for MAX_DEVICES but valid for NEW_DEVICES_PER_MINUTE_PER_IP. Each of the four
// bad values adds one error and leaves its default in force.
INSTANTIATE_TEST_SUITE_P(
    Keys, IdentitySettingsTest,
    ::testing::Values(
        SettingsCase{"NoFile", std::nullopt, {false, 100000, 60, 0}, 0},
        SettingsCase{"NoKeys", "DEVICE_PORT=1\n", {false, 100000, 60, 0}, 0},
        SettingsCase{"AllSet",
                     "DEVICE_REKEY=ALLOW\nMAX_DEVICES=5\nNEW_DEVICES_PER_MINUTE_PER_IP=0\n"
                     "FORGET_DEVICE_DAYS=30\n",
                     {true, 5, 0, 30},
                     0},
        SettingsCase{"Deny", "DEVICE_REKEY=deny\n", {false, 100000, 60, 0}, 0},
        SettingsCase{"BadValuesKeepTheDefaults",
                     "DEVICE_REKEY=yes\nMAX_DEVICES=0\nNEW_DEVICES_PER_MINUTE_PER_IP=-1\n"
                     "FORGET_DEVICE_DAYS=a week\n",
                     {false, 100000, 60, 0},
                     4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calm_nest::connection_hub
