#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest::bench {

// One load run: `clients` libmodbus clients, each on its own thread and connection, send read
// holding registers (function 3) one after the other as fast as the answers come.
struct ModbusLoadSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int clients = 1;
  // Requests that complete in the warm-up are neither counted nor timed.
  std::chrono::milliseconds warm_up{200};
  std::chrono::milliseconds measured{2000};
  // When positive, each client sends exactly this many requests (a failed reconnect counts as one)
  // and every answer is counted; warm_up and measured are then ignored. For tests, which must not
  // depend on how much a window of time holds.
  int requests_per_client = 0;
  int start_address = 0;
  int register_count = 10;
  // Holding register i is expected to hold i.
  bool check_values = true;
  std::chrono::milliseconds response_timeout{2000};
};

struct ModbusLoadResult {
  uint64_t answered = 0;
  // Failed requests: errors, exceptions, time-outs and answers with unexpected values. A client
  // that fails reconnects before its next request.
  uint64_t failed = 0;
  std::string first_error;
  std::chrono::nanoseconds elapsed{0};              // the measured window (or the whole run)
  std::vector<std::chrono::nanoseconds> latencies;  // of the answered requests, ascending

  double PerSecond() const;
  std::chrono::nanoseconds Mean() const;
  // Nearest-rank percentile (0 < percent <= 100); 0 without any answered request.
  std::chrono::nanoseconds Percentile(double percent) const;
};

// Blocks for the warm-up and the measured window (plus connecting).
ModbusLoadResult RunModbusLoad(const ModbusLoadSettings& settings);

// One read of `count` holding registers from `start` on a fresh connection, for probing a path
// before it is measured. Empty text on success, otherwise what went wrong.
std::string ProbeModbusRead(const std::string& host, uint16_t port, int start, int count,
                            std::chrono::milliseconds timeout);

}  // namespace calm_nest::bench
