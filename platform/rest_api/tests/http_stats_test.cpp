#include "http_stats.h"

#include <gtest/gtest.h>

namespace calm_nest::rest_api {
namespace {

using Clock = HttpStats::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A hand-driven time well clear of the clock's epoch.
Clock::time_point At(milliseconds offset) { return Clock::time_point(seconds(1000) + offset); }

TEST(HttpStats, RateIsTenthsOfRequestsPerSecondOverTheLastTenSeconds) {
  HttpStats stats;
  EXPECT_EQ(stats.RateTenths(At(milliseconds(0))), 0u);
  // 15 requests in one second: 1.5 per second over the window.
  for (int i = 0; i < 15; ++i) stats.CountAnswer(200, At(milliseconds(10 * i)));
  EXPECT_EQ(stats.RateTenths(At(milliseconds(500))), 15u);
  EXPECT_EQ(stats.RateTenths(At(milliseconds(9999))), 15u);
  // Ten seconds later the second has left the window.
  EXPECT_EQ(stats.RateTenths(At(milliseconds(10000))), 0u);
  // A slot reused by a later second starts from zero.
  stats.CountAnswer(404, At(milliseconds(10500)));
  EXPECT_EQ(stats.RateTenths(At(milliseconds(10600))), 1u);
}

TEST(HttpStats, AnswersByStatusAndRefusalsAreCounted) {
  HttpStats stats;
  stats.CountAnswer(200, At(milliseconds(0)));
  stats.CountAnswer(200, At(milliseconds(1)));
  stats.CountAnswer(401, At(milliseconds(2)));
  stats.CountAnswer(1000, At(milliseconds(3)));  // out of range: counted in the rate only
  EXPECT_EQ(stats.AnswersByStatus(), (std::map<uint32_t, uint64_t>{{200, 2}, {401, 1}}));
  EXPECT_EQ(stats.RateTenths(At(milliseconds(4))), 4u);
  stats.CountRefusal(KeyRefusal::Unknown);
  EXPECT_EQ(stats.Refusals(KeyRefusal::Unknown), 1u);
  EXPECT_EQ(stats.Refusals(KeyRefusal::Missing), 0u);
}

}  // namespace
}  // namespace calm_nest::rest_api
