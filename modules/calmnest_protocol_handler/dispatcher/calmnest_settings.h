#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "calm_nest/settings_file.h"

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
  // The ERROR line naming the values in force, when the file could not be read or one of the eight
  // keys is missing from a file that has entries (empty when all are there).
  std::string error;
};

// Reads the section through `reader`. Each key stands on its own: a value that is not an
// unsigned 32-bit number, or one the dispatcher cannot work with (a polling period or block
// interval of 0, a block below two registers), is the reader's error (the start stops) and keeps
// its default; the others keep what they read. PACING_QUEUE_MAX is optional: missing, it keeps
// its default silently.
CalmnestSettingsResult ReadCalmnestSettings(SettingsReader& reader);

}  // namespace calm_nest::calmnest_protocol
