/*
 * Gathers the data of one redraw by asking the hub getter by getter. The history comes early
 * because its connected records decide which devices get figures.
 */
#include "hub_snapshot.h"

#include <memory>
#include <optional>

#include "calm_nest/dispatcher.h"
#include "calm_nest/i_device_relay.h"

namespace calm_nest::console_view {

namespace {

std::string RequestRates(const DeviceRegistry& registry, const DeviceId& device_id) {
  const auto it = registry.find(device_id);
  // A null relay in the registry counts like a missing device.
  if (it == registry.end() || !it->second) return std::string(kNoRates);
  const DeviceRelayState state = it->second->GetDeviceState();
  if (!state.dispatcher) return std::string(kNoRates);
  return state.dispatcher->GetRequestRates();
}

}  // namespace

HubSnapshot TakeHubSnapshot(IConnectionHub& hub, std::time_t now) {
  HubSnapshot snapshot;
  snapshot.now = now;
  snapshot.history = hub.GetDeviceHistory();
  snapshot.journal = hub.GetJournal();
  std::optional<DeviceRegistry> registry;
  for (const auto& [device_id, record] : snapshot.history) {
    // A disconnected record gets no entry in figures, so whoever looks a device up there must
    // allow for its absence.
    if (!record.connected) continue;
    if (!registry) registry = hub.GetDevices();
    DeviceFigures& figures = snapshot.figures[device_id];
    figures.mqtt_registers = hub.GetMqttRegisterCount(device_id);
    figures.request_rates = RequestRates(*registry, device_id);
  }
  snapshot.mqtt_status = hub.GetMqttStatus();
  snapshot.http_request_rate = hub.GetHttpRequestRate();
  return snapshot;
}

}  // namespace calm_nest::console_view
