#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "calm_nest/device_id.h"
#include "calm_nest/device_record.h"
#include "calm_nest/network/rest_api.h"

namespace calm_nest::rest_api {

// What /metrics shows of the MQTT side.
struct MqttCounters {
  bool connected = false;
  uint64_t published = 0;
  uint64_t dropped = 0;
};

// The MQTT side of the REST API object: publishes devices and their registers to a broker and
// takes register writes from it. Owned by the REST API object, which forwards the hub's device
// records to it. Reads `[Mqtt]` from the settings file at Start; with no HOST it stays off and
// every getter returns zeros. Its getters and OnDeviceConnected may be called from any thread and
// never block on the broker.
class MqttBridge {
 public:
  using RegistryFn = std::function<DeviceRegistry()>;

  MqttBridge(std::string settings_path, RegistryFn registry);
  ~MqttBridge();
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // False only when MQTT is configured and cannot be set up at all; a broker that is down is not a
  // failure (the bridge reconnects).
  bool Start();
  void Stop();

  void OnDeviceConnected(const DeviceRecord& record);

  MqttStatus GetStatus() const;
  uint16_t GetRegisterCount(const DeviceId& device) const;
  MqttCounters GetCounters() const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace calm_nest::rest_api
