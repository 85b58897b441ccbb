#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "calm_nest/device_id.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "modbus_load.h"

namespace calm_nest::bench {

// Which registers the Calmnest load reads.
enum class CalmnestReadPattern {
  // Every request of every client reads the same range: through the server, the register cache
  // answers all but the first.
  SameRange,
  // No two requests waiting at the same time read the same registers, and a range comes round
  // again only after thousands of others: every read reaches the device.
  DistinctRanges,
};

// One load run of blocking Calmnest clients, each on its own thread and connection: authenticate
// for `device`, then send a read of `register_count` registers and wait for its answer, one after
// the other. The same client serves the direct device and the server.
struct CalmnestLoadSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  DeviceId device;
  tools::PasswordField password{};
  int clients = 1;
  CalmnestReadPattern pattern = CalmnestReadPattern::SameRange;
  uint16_t register_count = 10;
  std::chrono::milliseconds warm_up{200};
  std::chrono::milliseconds measured{2000};
  std::chrono::milliseconds response_timeout{2000};
};

// Latencies and counts as for the Modbus load (register i is expected to hold i).
ModbusLoadResult RunCalmnestLoad(const CalmnestLoadSettings& settings);

// One authentication and one read on a fresh connection; empty text on success.
std::string ProbeCalmnestRead(const CalmnestLoadSettings& settings);

}  // namespace calm_nest::bench
