#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core_test_access.h"
#include "temp_dir.h"

namespace calm_nest::core {
namespace {

constexpr uint64_t kMiB = 1048576;
// Equals the core's built-in 104857600 bytes, so this has to change together with that default.
constexpr uint64_t kDefaultSize = 100 * kMiB;

// Each key stands on its own: a bad one is an error (the start stops) and keeps only its own
// default; a broken file is an error and gives the defaults.
struct ConfigCase {
  const char* name;
  std::optional<std::string> file;  // no file at all when empty
  int32_t level;
  uint64_t size;
  bool error;
};

class ConfigTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTest, ReadsLoggerSettings) {
  const ConfigCase& c = GetParam();
  test::TempDir dir;
  if (c.file) dir.Write("settings.ini", *c.file);
  test::ScopedWorkingDir cwd(dir.Path());
  Core core;
  testing::internal::CaptureStdout();
  CoreTestAccess::LoadConfig(core);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading the config\n");
  EXPECT_EQ(CoreTestAccess::MinLogLevel(core), c.level);
  EXPECT_EQ(CoreTestAccess::MaxLogSize(core), c.size);
  EXPECT_EQ(CoreTestAccess::SettingsHaveErrors(core), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigTest,
    testing::Values(
        ConfigCase{"NoFile", std::nullopt, 0, kDefaultSize, true},
        ConfigCase{"Both", "[Logger]\nMIN_LOG_LEVEL=ERROR\nMAX_LOG_SIZE_MB=5\n", 4, 5 * kMiB,
                   false},
        ConfigCase{"EveryName", "[Logger]\nMIN_LOG_LEVEL=FATAL\nMAX_LOG_SIZE_MB=1\n", 5, kMiB,
                   false},
        ConfigCase{"Trimmed", "[ Logger ]\n  MIN_LOG_LEVEL =  WARNING  \nMAX_LOG_SIZE_MB = 7\n", 3,
                   7 * kMiB, false},
        ConfigCase{"LowerCaseName", "[Logger]\nMIN_LOG_LEVEL=error\nMAX_LOG_SIZE_MB=5\n", 4,
                   5 * kMiB, false},
        ConfigCase{"UnknownLevel", "[Logger]\nMIN_LOG_LEVEL=LOUD\nMAX_LOG_SIZE_MB=5\n", 0, 5 * kMiB,
                   true},
        ConfigCase{"UnitSuffixKeepsLevel", "[Logger]\nMIN_LOG_LEVEL=INFO\nMAX_LOG_SIZE_MB=5MB\n", 2,
                   kDefaultSize, true},
        ConfigCase{"NegativeSize", "[Logger]\nMIN_LOG_LEVEL=INFO\nMAX_LOG_SIZE_MB=-5\n", 2,
                   kDefaultSize, true},
        ConfigCase{"MissingLevelKeepsSize", "[Logger]\nMAX_LOG_SIZE_MB=5\n", 0, 5 * kMiB, false},
        ConfigCase{"DuplicateKeyElsewhere",
                   "[Logger]\nMIN_LOG_LEVEL=ERROR\nMAX_LOG_SIZE_MB=5\n[Other]\na=1\na=2\n", 4,
                   5 * kMiB, true},
        ConfigCase{"DuplicateSection",
                   "[Logger]\nMIN_LOG_LEVEL=ERROR\n[Logger]\nMAX_LOG_SIZE_MB=5\n", 4, 5 * kMiB,
                   true},
        ConfigCase{"OnlyComments", "; nothing here\n# nor here\n", 0, kDefaultSize, false},
        ConfigCase{"Empty", "", 0, kDefaultSize, false},
        ConfigCase{"ByteOrderMark", "\xEF\xBB\xBF[Logger]\nMIN_LOG_LEVEL=INFO\n", 2, kDefaultSize,
                   false},
        ConfigCase{"LineWithoutEquals", "[Logger]\nMIN_LOG_LEVEL=ERROR\ngarbage\n", 4, kDefaultSize,
                   true},
        ConfigCase{"UnclosedSection", "[Logger\nMIN_LOG_LEVEL=ERROR\n", 0, kDefaultSize, true},
        ConfigCase{"LineStartingWithEquals", "[Logger]\n=ERROR\n", 0, kDefaultSize, true},
        ConfigCase{"InlineComment", "[Logger]\nMAX_LOG_SIZE_MB=5 ; five\n", 0, kDefaultSize, true},
        // 2^44 MiB would be 2^64 bytes, and wrap to 0.
        ConfigCase{"TooLarge", "[Logger]\nMIN_LOG_LEVEL=DEBUG\nMAX_LOG_SIZE_MB=17592186044416\n", 0,
                   kDefaultSize, true},
        ConfigCase{"SizeTooLargeFor64Bits",
                   "[Logger]\nMIN_LOG_LEVEL=TRACE\nMAX_LOG_SIZE_MB=99999999999999999999999\n", 1,
                   kDefaultSize, true}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// Every read starts from the defaults: nothing of an earlier file stays in force.
TEST(ConfigReload, EachReadStartsFromTheDefaults) {
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.Path());
  Core core;
  testing::internal::CaptureStdout();
  dir.Write("settings.ini", "[Logger]\nMIN_LOG_LEVEL=ERROR\nMAX_LOG_SIZE_MB=3\n");
  CoreTestAccess::LoadConfig(core);
  dir.Write("settings.ini", "broken\n");
  CoreTestAccess::LoadConfig(core);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(CoreTestAccess::MinLogLevel(core), 0);
  EXPECT_EQ(CoreTestAccess::MaxLogSize(core), kDefaultSize);
  EXPECT_TRUE(CoreTestAccess::SettingsHaveErrors(core));
}

}  // namespace
}  // namespace calm_nest::core
