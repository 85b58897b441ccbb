#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>

#include "calm_nest/device_id.h"
#include "calm_nest/i_connection_hub.h"
#include "calm_nest/network/i_rest_api.h"

namespace calm_nest::console_view {

// Shown instead of the request rates of a connected device whose dispatcher cannot be reached.
inline constexpr std::string_view kNoRates = "-";

// What a connected device adds to its dashboard line.
struct DeviceFigures {
  uint16_t mqtt_registers = 0;
  std::string request_rates;  // the dispatcher's text, empty before its first window ends
};

// Everything one redraw shows, copied out of the hub first so that drawing is pure text building.
// A plain value.
struct HubSnapshot {
  std::string journal;
  IConnectionHub::History history;
  std::unordered_map<DeviceId, DeviceFigures> figures;  // for connected records only
  MqttStatus mqtt_status;
  uint64_t http_request_rate = 0;  // tenths of requests per second
  std::time_t now = 0;
};

// Copies what the dashboard needs from `hub`, on the caller's thread, holding no lock of its own.
// The registry is fetched once, and only when some record is connected. The history and the
// registry are copied at different moments, so a connected record may have no relay in the copy,
// or a relay without a dispatcher yet: its rates then show kNoRates.
HubSnapshot TakeHubSnapshot(IConnectionHub& hub, std::time_t now);

}  // namespace calm_nest::console_view
