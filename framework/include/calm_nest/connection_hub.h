#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "calm_nest/device_id.h"
#include "calm_nest/device_record.h"
#include "calm_nest/device_relay.h"
#include "calm_nest/network/rest_api.h"

namespace calm_nest {

// Connections the hub refused since its creation, by reason. Plain value.
struct HubAuthFailures {
  uint64_t wrong_password = 0;        // a client gave the wrong device password
  uint64_t device_not_connected = 0;  // a client asked for a device that has no relay
  uint64_t wrong_protocol = 0;        // a client of a protocol its device does not speak
  uint64_t not_allowed = 0;           // a Modbus client from a network that is not allowed
  uint64_t timeout = 0;               // a connection that did not authenticate in time
};

// What the dashboard and the REST API read from the start object, and the operator's hold on
// device identity. Every result is a copy taken under the hub's lock; safe from any thread.
class IConnectionHub {
 public:
  using History = std::unordered_map<DeviceId, DeviceRecord>;

  virtual ~IConnectionHub() = default;
  virtual DeviceRegistry GetDevices() = 0;                        // 1
  virtual std::string GetJournal() = 0;                           // 2
  virtual std::tm GetLocalTime() = 0;                             // 3
  virtual History GetDeviceHistory() = 0;                         // 4
  virtual MqttStatus GetMqttStatus() = 0;                         // 5
  virtual uint64_t GetHttpRequestRate() = 0;                      // 6
  virtual uint16_t GetMqttRegisterCount(DeviceId device_id) = 0;  // 7
  virtual HubAuthFailures GetAuthFailures() { return {}; }        // 8
  // 9. One device's record with its clients, or nothing for a device never admitted.
  virtual std::optional<DeviceRecord> GetDeviceRecord(DeviceId device_id) {
    const History history = GetDeviceHistory();
    const auto found = history.find(device_id);
    if (found == history.end()) return std::nullopt;
    return found->second;
  }
  // Clears the pinned password of one device, so that its next registration pins a password
  // again (the operator re-keys a device); false when the device is unknown.
  virtual bool ClearDevicePin(DeviceId device_id) = 0;  // 10
};

}  // namespace calm_nest
