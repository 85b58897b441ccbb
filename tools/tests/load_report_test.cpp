/*
 * Checks the percentiles and the answer rate that a load report derives from its recorded
 * latencies, counters and elapsed time.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "calmnest_tool_lib/load_run.h"

namespace calm_nest::tools {
namespace {

using std::chrono::nanoseconds;

TEST(LoadReport, NearestRankPercentiles) {
  LoadReport report;
  // Ten latencies from 100 to 1000 ns: 55 percent is rank 5.5, rounded up to 6, hence 600.
  for (int i = 1; i <= 10; ++i) report.latencies.push_back(nanoseconds(i * 100));
  const std::pair<double, int64_t> cases[] = {{50, 500}, {90, 900},  {99, 1000}, {100, 1000},
                                              {10, 100}, {0.1, 100}, {55, 600}};
  for (const auto& [percent, expected] : cases) {
    EXPECT_EQ(report.Percentile(percent), nanoseconds(expected)) << percent;
  }
  EXPECT_EQ(LoadReport{}.Percentile(50), nanoseconds(0));
}

TEST(LoadReport, AnswersPerSecond) {
  LoadReport report;
  report.answered = 500;
  report.elapsed = std::chrono::milliseconds(250);
  EXPECT_DOUBLE_EQ(report.AnsweredPerSecond(), 2000.0);
  // A report with nothing recorded must give 0.
  EXPECT_DOUBLE_EQ(LoadReport{}.AnsweredPerSecond(), 0.0);
}

}  // namespace
}  // namespace calm_nest::tools
