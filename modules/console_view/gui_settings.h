#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calm_nest/settings_file.h"

namespace calm_nest::console_view {

inline constexpr uint32_t kDefaultUpdatePeriodSec = 7;

struct GuiSettingsResult {
  // Seconds between two redraws; 0 switches the dashboard off.
  uint32_t update_period_sec = kDefaultUpdatePeriodSec;
  // Draw even when standard output is not a terminal (General.GUI_WITHOUT_TERMINAL); off by
  // default, so that a service's journal or a redirected output does not fill with screens.
  bool without_terminal = false;
  // The ERROR text naming the period in force, when the file could not be read or has entries but
  // not the key.
  std::optional<std::string> error;
};

// Reads General.GUI_UPDATE_PERIOD (a whole unsigned 32-bit decimal number) and the optional
// General.GUI_WITHOUT_TERMINAL (0 or 1, false or true, any letter case) through `reader`. A value
// that does not parse is the reader's error (the start stops) and keeps its default; a file
// without any entry leaves the defaults without complaint.
GuiSettingsResult ReadGuiSettings(SettingsReader& reader);

}  // namespace calm_nest::console_view
