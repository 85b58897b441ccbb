#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace calm_nest::self_check {

// The HTTP self-check listens on the HTTPS port by default; below 1024 that needs root on Linux,
// so the port can be moved, or set to 0 to leave the self-check off.
inline constexpr uint32_t kDefaultHttpPort = 443;

struct SelfCheckSettingsResult {
  uint32_t http_port = kDefaultHttpPort;  // 0: no HTTP self-check
  // The ERROR text naming the port in force, when the file or the key could not be read.
  std::optional<std::string> error;
};

// Reads SelfCheck.HTTP_PORT from the INI file at `path`: a whole decimal number from 0 to 65535.
// A file without any entry leaves the default without complaint.
SelfCheckSettingsResult LoadSelfCheckSettings(const std::string& path);

}  // namespace calm_nest::self_check
