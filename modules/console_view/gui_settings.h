#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace calm_nest::console_view {

inline constexpr uint32_t kDefaultUpdatePeriodSec = 7;

struct GuiSettingsResult {
  // Seconds between two redraws; 0 switches the dashboard off.
  uint32_t update_period_sec = kDefaultUpdatePeriodSec;
  // Draw even when standard output is not a terminal (General.GUI_WITHOUT_TERMINAL); off by
  // default, so that a service's journal or a redirected output does not fill with screens.
  bool without_terminal = false;
  // The ERROR text naming the period in force, when the file or the key could not be read.
  std::optional<std::string> error;
  // The ERROR text for a GUI_WITHOUT_TERMINAL that is neither 0/1 nor true/false.
  std::optional<std::string> terminal_error;
};

// Reads General.GUI_UPDATE_PERIOD from the INI file at `path`: a whole unsigned 32-bit decimal
// number. A file without any entry leaves the default without complaint. Also reads the optional
// General.GUI_WITHOUT_TERMINAL: 0, 1, false or true (any letter case).
GuiSettingsResult LoadGuiSettings(const std::string& path);

}  // namespace calm_nest::console_view
