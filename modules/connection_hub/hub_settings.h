#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest::connection_hub {

// The hub's keys of the General section.
struct HubSettings {
  uint32_t device_port = 503;
  uint32_t client_port = 501;
  uint32_t device_ssl_port = 543;
  uint32_t client_ssl_port = 534;
  uint32_t auth_timeout_sec = 10;
};

struct HubSettingsResult {
  HubSettings settings;
  // One ERROR text per group that fell back to defaults (ports, TLS ports, auth time-out).
  std::vector<std::string> errors;
};

// Reads the hub's keys from the INI file at `path`. A port must be a whole decimal number from 1 to
// 65535; the auth time-out any unsigned 32-bit number, 0 meaning no periodic check. A group stops
// at its first bad key; the values read before it stay in force and the error text names them.
HubSettingsResult LoadHubSettings(const std::string& path);

}  // namespace calm_nest::connection_hub
