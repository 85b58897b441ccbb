#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest::connection_hub {

// The hub's keys of the [Database] section: whether the history is kept in the database and for
// how long its journal is.
struct HistorySettings {
  bool keep_history = true;         // Database.KEEP_HISTORY: 1 or 0
  uint32_t journal_keep_days = 90;  // Database.JOURNAL_KEEP_DAYS: 0 keeps every line
};

struct HistorySettingsResult {
  HistorySettings settings;
  std::vector<std::string> errors;  // one ERROR text per bad key, naming the default in force
};

// Reads the keys from the INI file at `path`. A missing file or key leaves its default silently;
// a value that is not a whole number in range gives an error text and the default.
HistorySettingsResult LoadHistorySettings(const std::string& path);

}  // namespace calm_nest::connection_hub
