#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calm_nest/device_id.h"
#include "calm_nest/device_record.h"
#include "calm_nest/network/i_rest_api.h"

namespace calm_nest::rest_api {

// What /metrics shows of the MQTT side.
struct MqttCounters {
  bool enabled = false;  // configured ([Mqtt] HOST) and started
  bool connected = false;
  uint64_t published = 0;
  uint64_t dropped = 0;
};

// The MQTT side of the REST API object: publishes devices and their registers to a broker and
// takes register writes from it. Owned by the REST API object, which forwards the hub's device
// records to it. Reads `[Mqtt]` from the settings file at Start; with no HOST it stays off and
// every getter returns zeros. Its getters and OnDeviceConnected may be called from any thread and
// never block on the broker.
//
// Threads (all its own, started by Start and joined by Stop): one broker thread owns the MQTT
// library handle, connects and reconnects with back-off and sends the publish queue; one scheduler
// thread takes copies of the registry each period, follows device admission and loss, and hands
// register reads and writes to a few reader threads, since the register services block their
// caller. Callers of the public methods only take the bridge's short locks; the registry function
// is called on the scheduler thread with no bridge lock held, so it may take the hub's lock even
// while the hub calls OnDeviceConnected under it.
class MqttBridge {
 public:
  using RegistryFn = std::function<DeviceRegistry()>;
  // The other node of a cluster that owns a device, nothing when this node may publish it. Called
  // on the scheduler thread with no bridge lock held.
  using OtherOwnerFn = std::function<std::optional<std::string>(const DeviceId&)>;

  MqttBridge(std::string settings_path, RegistryFn registry);
  ~MqttBridge();
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // Makes the bridge one node of a cluster, before Start: its bridge state topic and default client
  // id carry `node`, and it publishes only the devices no other node owns. A device another node
  // took over is left to that node (no `offline` from here), and commands for it are left to the
  // owner without a WARNING.
  void SetCluster(std::string node, OtherOwnerFn other_owner);

  // What Home Assistant's discovery names as its origin, before Start: the server's version and
  // the status page's address (empty when there is none; `[Mqtt] STATUS_PAGE_URL` overrides it).
  void SetOrigin(std::string sw_version, std::string status_page_url);

  // False only when MQTT is configured and cannot be set up at all; a broker that is down is not a
  // failure (the bridge reconnects).
  bool Start();
  // Publishes `offline` for the bridge and its devices when connected, then stops every thread and
  // releases every relay and dispatcher it held. Safe to call twice and without Start.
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
