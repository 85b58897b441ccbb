#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace calm_nest::console_view {

inline constexpr uint32_t kDefaultUpdatePeriodSec = 7;

struct GuiSettingsResult {
  // Seconds between two redraws; 0 switches the dashboard off.
  uint32_t update_period_sec = kDefaultUpdatePeriodSec;
  // The ERROR text naming the period in force, when the file or the key could not be read.
  std::optional<std::string> error;
};

// Reads General.GUI_UPDATE_PERIOD from the INI file at `path`: a whole unsigned 32-bit decimal
// number. A file without any entry leaves the default without complaint.
GuiSettingsResult LoadGuiSettings(const std::string& path);

}  // namespace calm_nest::console_view
