/*
 * Checks that a latency histogram sorts durations by inclusive upper bounds and that the snapshots
 * of two histograms can be added. Every table case gets a fresh histogram, so the single count can
 * come only from its own duration.
 */
#include "calm_nest/latency_histogram.h"

#include <gtest/gtest.h>

namespace calm_nest {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

struct BucketCase {
  nanoseconds elapsed;
  size_t bucket;
};

// A bucket counts what is at most its bound; past the last bound is the overflow bucket.
TEST(LatencyHistogram, EachLatencyLandsInTheFirstBucketThatHoldsIt) {
  const BucketCase cases[] = {
      {nanoseconds(-5), 0},
      {nanoseconds(0), 0},
      {microseconds(100), 0},
      {microseconds(100) + nanoseconds(1), 1},
      {microseconds(250), 1},
      {microseconds(1000), 3},
      {microseconds(10'000'000), kLatencyBuckets - 2},
      {microseconds(10'000'000) + nanoseconds(1), kLatencyBuckets - 1},
      {std::chrono::hours(1), kLatencyBuckets - 1},
  };
  for (const BucketCase& c : cases) {
    LatencyHistogram histogram;
    histogram.Observe(c.elapsed);
    const LatencySnapshot snapshot = histogram.Snapshot();
    EXPECT_EQ(snapshot.buckets[c.bucket], 1u) << c.elapsed.count() << " ns";
    EXPECT_EQ(snapshot.count, 1u);
  }
}

TEST(LatencyHistogram, SnapshotsAddUp) {
  LatencyHistogram a;
  a.Observe(microseconds(300));
  a.Observe(microseconds(2));
  LatencyHistogram b;
  b.Observe(microseconds(300));
  LatencySnapshot sum = a.Snapshot();
  sum.Add(b.Snapshot());
  EXPECT_EQ(sum.count, 3u);
  // 300 + 2 + 300 microseconds is 602 microseconds, kept in nanoseconds.
  EXPECT_EQ(sum.sum_ns, 602'000u);
  EXPECT_EQ(sum.buckets[0], 1u);
  // 300 microseconds is past the 250 bound of bucket 1, so both such latencies meet in bucket 2.
  EXPECT_EQ(sum.buckets[2], 2u);
}

}  // namespace
}  // namespace calm_nest
