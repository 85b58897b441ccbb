#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>

#include "calm_nest/device_id.h"
#include "calm_nest/device_record.h"
#include "calm_nest/device_relay.h"
#include "calm_nest/network/rest_api.h"

namespace calm_nest {

// What the dashboard reads from the start object, and the operator's hold on device identity.
// Every result is a copy taken under the hub's lock; safe from any thread.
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
  // Clears the pinned password of one device, so that its next registration pins a password
  // again (the operator re-keys a device); false when the device is unknown.
  virtual bool ClearDevicePin(DeviceId device_id) = 0;  // 8
};

}  // namespace calm_nest
