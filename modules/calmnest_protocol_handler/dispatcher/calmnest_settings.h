#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest::calmnest_protocol {

// The [CalmnestProtocol] section of settings.ini.
struct CalmnestSettings {
  uint32_t keep_alive_sec = 120;
  uint32_t cache_lifetime_ms = 500;
  uint32_t poll_interval_ms = 5000;
  uint32_t registry_window_ms = 200;
  uint32_t block_max_size = 700;
  uint32_t block_interval_ms = 200;
  uint32_t regs_per_sec = 4000;
  uint32_t max_regs_for_req = 700;
  // Requests that may wait for the pacing bucket; 0 refuses at once what it cannot pay for.
  uint32_t pacing_queue_max = 256;
};

struct CalmnestSettingsResult {
  CalmnestSettings settings;
  // The ERROR line to log when the file or a key could not be read (empty when all went well).
  std::string error;
  // WARNING lines for values that were out of range and replaced.
  std::vector<std::string> corrections;
};

// Reads the section from an INI file. A missing, unreadable or malformed file gives the defaults;
// the first key that is missing or not an unsigned 32-bit number ends the reading, keeping what was
// read before it. PACING_QUEUE_MAX is optional: missing, it keeps its default silently; not a
// number, it keeps it with an ERROR line. Values the dispatcher cannot work with are replaced by
// their defaults.
CalmnestSettingsResult LoadCalmnestSettings(const std::string& path);

}  // namespace calm_nest::calmnest_protocol
