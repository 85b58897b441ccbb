/*
 * Checks how the core reads its logger settings from settings.ini in the working directory. Each
 * case writes a file into a temporary directory, calls LoadConfig directly without starting the
 * core, and compares the resulting level and size in bytes. A separate test loads twice on one
 * core to show which value survives a bad second file.
 */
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

struct ConfigCase {
  const char* name;
  // An absent value writes no file, whereas an empty string writes an empty one; the table covers
  // both.
  std::optional<std::string> file;  // no file at all when empty
  // Position in the core's list of level names, from 0 for DEBUG to 5 for FATAL.
  int32_t level;
  uint64_t size;
};

class ConfigTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigTest, ReadsLoggerSettings) {
  const ConfigCase& c = GetParam();
  test::TempDir dir;
  if (c.file) dir.Write("settings.ini", *c.file);
  // Declared after dir so that it is destroyed first, while the directory still exists.
  test::ScopedWorkingDir cwd(dir.Path());
  Core core;
  testing::internal::CaptureStdout();
  CoreTestAccess::LoadConfig(core);
  // The exact match also shows that a bad or absent file prints nothing extra.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loading the config\n");
  EXPECT_EQ(CoreTestAccess::MinLogLevel(core), c.level);
  EXPECT_EQ(CoreTestAccess::MaxLogSize(core), c.size);
}

// The expected values follow from the order of reading. A file the parser rejects, such as one
// with a duplicate key in any section, fails before either value is read, so both defaults hold.
// The level is read before the size, so a bad size keeps the level, while an absent level skips
// the size. An unknown level name is not an error: it becomes 0 and the size is still read.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigTest,
    testing::Values(
        ConfigCase{"NoFile", std::nullopt, 0, kDefaultSize},
        ConfigCase{"Both", "[Logger]\nMIN_LOG_LEVEL=ERROR\nMAX_LOG_SIZE_MB=5\n", 4, 5 * kMiB},
        ConfigCase{"EveryName", "[Logger]\nMIN_LOG_LEVEL=FATAL\nMAX_LOG_SIZE_MB=1\n", 5, kMiB},
        ConfigCase{"Trimmed", "[ Logger ]\n  MIN_LOG_LEVEL =  WARNING  \nMAX_LOG_SIZE_MB = 7\n", 3,
                   7 * kMiB},
        ConfigCase{"LowerCaseName", "[Logger]\nMIN_LOG_LEVEL=error\nMAX_LOG_SIZE_MB=5\n", 0,
                   5 * kMiB},
        ConfigCase{"UnitSuffixKeepsLevel", "[Logger]\nMIN_LOG_LEVEL=INFO\nMAX_LOG_SIZE_MB=5MB\n", 2,
                   kDefaultSize},
        ConfigCase{"NegativeSize", "[Logger]\nMIN_LOG_LEVEL=INFO\nMAX_LOG_SIZE_MB=-5\n", 2,
                   kDefaultSize},
        ConfigCase{"MissingLevelSkipsSize", "[Logger]\nMAX_LOG_SIZE_MB=5\n", 0, kDefaultSize},
        ConfigCase{"DuplicateKeyElsewhere",
                   "[Logger]\nMIN_LOG_LEVEL=ERROR\nMAX_LOG_SIZE_MB=5\n[Other]\na=1\na=2\n", 0,
                   kDefaultSize},
        ConfigCase{"DuplicateSection",
                   "[Logger]\nMIN_LOG_LEVEL=ERROR\n[Logger]\nMAX_LOG_SIZE_MB=5\n", 0, kDefaultSize},
        ConfigCase{"OnlyComments", "; nothing here\n# nor here\n", 0, kDefaultSize},
        ConfigCase{"Empty", "", 0, kDefaultSize},
        ConfigCase{"LineWithoutEquals", "[Logger]\nMIN_LOG_LEVEL=ERROR\ngarbage\n", 0,
                   kDefaultSize},
        ConfigCase{"UnclosedSection", "[Logger\nMIN_LOG_LEVEL=ERROR\n", 0, kDefaultSize},
        ConfigCase{"LineStartingWithEquals", "[Logger]\n=ERROR\n", 0, kDefaultSize},
        // 2^44 MiB is 2^64 bytes: the shift wraps to 0.
        ConfigCase{"ShiftWraps", "[Logger]\nMIN_LOG_LEVEL=DEBUG\nMAX_LOG_SIZE_MB=17592186044416\n",
                   0, 0},
        ConfigCase{"SizeTooLargeFor64Bits",
                   "[Logger]\nMIN_LOG_LEVEL=TRACE\nMAX_LOG_SIZE_MB=99999999999999999999999\n", 1,
                   kDefaultSize}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// The level is reset on every read while the size keeps its last value.
TEST(ConfigReload, LevelResetsSizeStays) {
  test::TempDir dir;
  test::ScopedWorkingDir cwd(dir.Path());
  Core core;
  testing::internal::CaptureStdout();
  dir.Write("settings.ini", "[Logger]\nMIN_LOG_LEVEL=ERROR\nMAX_LOG_SIZE_MB=3\n");
  CoreTestAccess::LoadConfig(core);
  // A line without an equals sign makes the parser throw. By then the level is already back at 0,
  // but the size is still 3 << 20 = 3145728 from the first load.
  dir.Write("settings.ini", "broken\n");
  CoreTestAccess::LoadConfig(core);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(CoreTestAccess::MinLogLevel(core), 0);
  EXPECT_EQ(CoreTestAccess::MaxLogSize(core), 3 * kMiB);
}

}  // namespace
}  // namespace calm_nest::core
