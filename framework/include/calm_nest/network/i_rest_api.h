#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "calm_nest/device_id.h"
#include "calm_nest/device_record.h"

namespace calm_nest {

class IDeviceRelay;
class IConnectionHub;

// The registry of device relays the hub keeps, one per device identifier.
using DeviceRegistry = std::unordered_map<DeviceId, std::shared_ptr<IDeviceRelay>>;

// MQTT side of the REST API object, as the dashboard shows it: "connected" while the first value
// exceeds the second; the third and fourth are the local times (time_t) of the last connect and
// loss.
struct MqttStatus {
  uint64_t connects = 0;
  uint64_t losses = 0;
  uint64_t last_connect = 0;
  uint64_t last_loss = 0;
};

// Receiver of device records handed out by the REST API object. Slots 1 to 4 are reserved so that
// OnDeviceConnected keeps its place in every library's virtual table.
class IDeviceListener {
 public:
  virtual ~IDeviceListener() = default;
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  virtual void Reserved4() {}
  virtual void OnDeviceConnected(DeviceRecord record) = 0;  // 5
};

// The REST API object, offered by a plug-in outside the hub. Its getters are called from the
// dashboard's timer thread; it reads the registry on its own threads.
class IRestApi {
 public:
  virtual ~IRestApi() = default;
  virtual bool Start() = 0;                                          // 1
  virtual void Stop() = 0;                                           // 2
  virtual std::shared_ptr<IDeviceListener> GetDeviceListener() = 0;  // 3
  // 4. Given once, before Start: returns a copy of the hub's registry taken under the hub's lock,
  // so the object never reads the live table while the hub changes it.
  virtual void SetDeviceRegistry(std::function<DeviceRegistry()> registry) = 0;
  virtual MqttStatus GetMqttStatus() = 0;                      // 5
  virtual uint64_t GetHttpRequestRate() = 0;                   // 6, tenths per second
  virtual uint16_t GetMqttRegisterCount(DeviceId device) = 0;  // 7
  // 8. Given once, before Start: the hub itself, for the device history, the journal and the
  // monitoring totals. Held weakly, since the hub owns this object.
  virtual void SetConnectionHub(std::weak_ptr<IConnectionHub> /*hub*/) {}
};

}  // namespace calm_nest
