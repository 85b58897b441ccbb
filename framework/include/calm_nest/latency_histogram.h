#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace calm_nest {

// Upper bounds of the request latency buckets, in microseconds: 100 us to 10 s.
inline constexpr std::array<uint64_t, 16> kLatencyBucketBoundsUs = {
    100,   250,    500,    1000,   2500,    5000,    10000,   25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
inline constexpr uint64_t kNanosecondsPerMicrosecond = 1000;
// The buckets above plus one for what is slower than the last bound.
inline constexpr size_t kLatencyBuckets = kLatencyBucketBoundsUs.size() + 1;

// A copy of a LatencyHistogram: per-bucket counts (not cumulative), their sum and count. Plain
// value.
struct LatencySnapshot {
  std::array<uint64_t, kLatencyBuckets> buckets{};
  uint64_t sum_ns = 0;
  uint64_t count = 0;

  void Add(const LatencySnapshot& other) {
    for (size_t i = 0; i < kLatencyBuckets; ++i) buckets[i] += other.buckets[i];
    sum_ns += other.sum_ns;
    count += other.count;
  }
};

// Request latencies of one dispatcher, counted into fixed buckets. Observe is lock-free and
// allocates nothing, so it may sit on the answer path under any lock; Snapshot from any thread
// (its fields are read one by one, so a snapshot taken during an Observe may be one request
// apart between them, which a scrape does not mind).
class LatencyHistogram {
 public:
  void Observe(std::chrono::nanoseconds elapsed) {
    const uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
    // A bucket counts what is at most its bound, as Prometheus's `le` says.
    size_t bucket = 0;
    while (bucket < kLatencyBucketBoundsUs.size() &&
           ns > kLatencyBucketBoundsUs[bucket] * kNanosecondsPerMicrosecond) {
      ++bucket;
    }
    m_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    m_sum_ns.fetch_add(ns, std::memory_order_relaxed);
    m_count.fetch_add(1, std::memory_order_relaxed);
  }

  LatencySnapshot Snapshot() const {
    LatencySnapshot snapshot;
    for (size_t i = 0; i < kLatencyBuckets; ++i) {
      snapshot.buckets[i] = m_buckets[i].load(std::memory_order_relaxed);
    }
    snapshot.sum_ns = m_sum_ns.load(std::memory_order_relaxed);
    snapshot.count = m_count.load(std::memory_order_relaxed);
    return snapshot;
  }

 private:
  std::array<std::atomic<uint64_t>, kLatencyBuckets> m_buckets{};
  std::atomic<uint64_t> m_sum_ns{0};
  std::atomic<uint64_t> m_count{0};
};

}  // namespace calm_nest
