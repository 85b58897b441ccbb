#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calm_nest/settings_file.h"

namespace calm_nest::self_check {

// The HTTP self-check listens on the HTTPS port by default; below 1024 that needs root on Linux,
// so the port can be moved, or set to 0 to leave the self-check off.
inline constexpr uint32_t kDefaultHttpPort = 443;

struct SelfCheckSettingsResult {
  uint32_t http_port = kDefaultHttpPort;  // 0: no HTTP self-check
  // The ERROR text naming the port in force, when the key is missing from a file that has entries.
  std::optional<std::string> error;
};

// Reads [SelfCheck] HTTP_PORT through `reader`: a whole decimal number from 0 to 65535. A value
// that is not is the reader's error (the start stops) and keeps the default; a missing key takes
// the default, named in `error`; a file without any entry leaves it without complaint.
SelfCheckSettingsResult ReadSelfCheckSettings(SettingsReader& reader);

}  // namespace calm_nest::self_check
