#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

struct LoadSettings {
  // Rounds; each round sends every request frame once, in order.
  uint64_t repeat = 1;
  // Requests per second over the whole run; 0 sends as fast as the in-flight bound allows.
  double rate = 0;
  // Requests waiting for an answer at most.
  size_t inflight = 1;
  std::chrono::milliseconds timeout{3000};
};

struct LoadReport {
  uint64_t sent = 0;
  uint64_t answered = 0;
  uint64_t device_away = 0;  // 102 under the authentication id
  uint64_t refused = 0;      // 102 under the request's own id
  uint64_t timed_out = 0;
  uint64_t lost = 0;
  std::chrono::nanoseconds elapsed{0};
  std::vector<std::chrono::nanoseconds> latencies;  // of answered requests, ascending

  double AnsweredPerSecond() const;
  // Nearest-rank percentile (0 < percent <= 100) of the answered requests' latencies; 0 without
  // any.
  std::chrono::nanoseconds Percentile(double percent) const;
};

// Sends `repeat` rounds of `requests` through a connected client, paced by `rate` and bounded by
// `inflight`, and waits for every reply. Sending stops early once the connection is lost.
// Blocks the calling thread, which must not be the client's I/O thread.
LoadReport RunLoad(CalmnestClient& client, const std::vector<Frame>& requests,
                   const LoadSettings& settings);

}  // namespace calm_nest::tools
