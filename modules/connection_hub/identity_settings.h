#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest::connection_hub {

// The [General] keys that decide which device registrations the hub accepts.
struct IdentitySettings {
  // DEVICE_REKEY = allow: a known device id may register with another password (and then takes
  // the device over); otherwise the first password stays pinned.
  bool rekey_allowed = false;
  // Device ids known at once; a new id beyond it is refused.
  uint32_t max_devices = 100000;
  // New device ids one source address may register per minute; 0 is no limit.
  uint32_t new_devices_per_minute_per_ip = 60;
  // Days after which a device that has not been seen is forgotten; 0 is never.
  uint32_t forget_device_days = 0;
};

struct IdentitySettingsResult {
  IdentitySettings settings;
  std::vector<std::string> errors;  // one ERROR text per unusable key, naming the value in force
};

// Reads DEVICE_REKEY ("allow" or "deny", any letter case), MAX_DEVICES (at least 1),
// NEW_DEVICES_PER_MINUTE_PER_IP and FORGET_DEVICE_DAYS from [General] of the INI file at `path`.
// A missing key keeps its default silently; an unreadable file is left to the hub's own ERROR line.
IdentitySettingsResult LoadIdentitySettings(const std::string& path);

}  // namespace calm_nest::connection_hub
