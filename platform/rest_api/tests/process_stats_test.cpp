/*
 * Tests the parsers for the kernel's process and boot time text on fixed samples, then reads the
 * figures of the running test process itself, where just their presence and lower bounds can be
 * known.
 */
#include "process_stats.h"

#include <gtest/gtest.h>

namespace calm_nest::rest_api {
namespace {

// A command name with blanks and parentheses does not shift the fields.
TEST(ProcessStats, StatFieldsAreCountedFromTheLastParenthesis) {
  // After the last ")" comes field 3, the state "S"; counting on from there, 750 and 250 are
  // fields 14 and 15, 123456 is field 22 and 2048 is field 24.
  const std::string stat =
      "4242 (launcher (x) y) S 1 4242 4242 0 -1 4194560 100 0 0 0 "
      "750 250 0 0 20 0 30 0 123456 987654321 2048 18446744073709551615 1 1 0 0 0\n";
  const auto fields = ParseProcStat(stat);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->utime_ticks, 750u);
  EXPECT_EQ(fields->stime_ticks, 250u);
  EXPECT_EQ(fields->start_ticks, 123456u);
  EXPECT_EQ(fields->rss_pages, 2048u);
  // Refused are empty text, a name without parentheses, too few fields, and a non-number as user
  // time.
  for (const char* bad :
       {"", "4242 launcher S 1", "4242 (launcher) S 1 2 3",
        "4242 (l) S 1 4242 4242 0 -1 4194560 100 0 0 0 x 250 0 0 20 0 30 0 1 2 3"}) {
    EXPECT_FALSE(ParseProcStat(bad).has_value()) << bad;
  }
}

TEST(ProcessStats, BootTimeComesFromItsLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1767400000\nprocesses 9\n"), 1767400000u);
  EXPECT_FALSE(ParseBootTime("cpu  1 2 3\n").has_value());
}

TEST(ProcessStats, ThisProcessHasMemoryDescriptorsAndAStartTime) {
  const ProcessStats stats = ReadProcessStats();
  ASSERT_TRUE(stats.resident_bytes && stats.open_fds && stats.cpu_seconds &&
              stats.start_time_seconds);
  EXPECT_GT(*stats.resident_bytes, 0u);
  EXPECT_GE(*stats.open_fds, 3u);  // standard input, output and error at least
  EXPECT_GE(*stats.cpu_seconds, 0.0);
  EXPECT_GT(*stats.start_time_seconds, 0.0);
}

}  // namespace
}  // namespace calm_nest::rest_api
