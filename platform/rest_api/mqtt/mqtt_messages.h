#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/dispatcher.h"
#include "register_map.h"

namespace calm_nest::rest_api {

inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";
// Largest `set` payload taken; a larger one is refused as a bad payload.
inline constexpr size_t kMaxSetPayloadBytes = 64 * 1024;
// Most registers one `set` message may write.
inline constexpr size_t kMaxSetRegisters = 700;

// The topics and payloads the bridge publishes and takes, as pure functions. Device ids in topics
// are 32 lower-case hexadecimal digits.
struct MqttTopics {
  std::string base;
  std::string discovery_prefix;
  // This node's name in a cluster, empty alone. Each node has a bridge state of its own, so that
  // one node going away marks only its own devices unavailable.
  std::string node;

  std::string BridgeState() const {
    return node.empty() ? base + "/bridge/state" : base + "/bridge/" + node + "/state";
  }
  std::string Availability(const DeviceId& id) const;
  std::string State(const DeviceId& id) const;
  // Subscription filters for the commands of every device.
  std::string SetFilter() const { return base + "/+/set"; }
  std::string GetFilter() const { return base + "/+/get"; }
  std::string DiscoveryStatus() const { return discovery_prefix + "/status"; }
  // Home Assistant's device-based discovery: one config for all entities of a device.
  std::string DeviceDiscoveryConfig(const DeviceId& id) const;
  // The server itself, the device every Calmnest device is reached through.
  std::string BridgeDiscoveryConfig() const;
  std::string BridgeDeviceId() const;
  // One sensor per register and device, as the bridge announced registers before it used
  // device-based discovery; what is still retained there is cleared.
  std::string LegacyDiscoveryConfig(const DeviceId& id, uint16_t address) const;
  // The subscriptions that show what is retained of a device's discovery on the broker.
  std::vector<std::string> OwnDiscoveryFilters(const DeviceId& id) const;
};

std::string DeviceIdHex(const DeviceId& id);
// 32 hexadecimal digits in any case; nothing otherwise.
std::optional<DeviceId> ParseDeviceIdHex(std::string_view text);

// A command topic "<base>/<id>/set" or "<base>/<id>/get".
struct DeviceCommand {
  enum class Kind { Set, Get };
  Kind kind;
  DeviceId device;
};
std::optional<DeviceCommand> ParseCommandTopic(const MqttTopics& topics, std::string_view topic);

// {"0":12,"1":5}: one member per address, in the given order. `values` matches `addresses`.
std::string StatePayload(const std::vector<uint16_t>& addresses,
                         const std::vector<uint16_t>& values);

// What every discovery payload says of its origin, set once at Start.
struct DiscoveryOrigin {
  std::string sw_version;
  std::string status_page_url;  // empty: no configuration_url and support_url
};

// A component of a device's discovery by its id within the device ("r12", "w100"), with its
// platform ("sensor", "number").
using DiscoveryComponents = std::map<std::string, std::string>;

// The components the registers of a device become: writable map entries a number (when `set` is
// allowed), other map entries and registers without one a sensor.
DiscoveryComponents DeviceComponents(const std::vector<uint16_t>& registers, const RegisterMap& map,
                                     bool allow_set);

// The retained device-based discovery config of a device: its entities read their values from the
// device's state, numbers write through its `set` topic, and all are available while both the
// bridge and the device are. `removed` are components published before and gone since: they are
// listed with their platform alone, which makes Home Assistant remove them.
std::string DeviceDiscoveryPayload(const MqttTopics& topics, const DiscoveryOrigin& origin,
                                   const DeviceId& id, const std::vector<uint16_t>& registers,
                                   const RegisterMap& map, bool allow_set,
                                   const DiscoveryComponents& removed = {});
// The server's own device, with one connectivity entity following the bridge state.
std::string BridgeDiscoveryPayload(const MqttTopics& topics, const DiscoveryOrigin& origin);

// A retained discovery message of the bridge's own, seen on the broker.
struct OwnDiscoveryMessage {
  enum class Kind { Device, Legacy };
  Kind kind;
  DeviceId device;
};
std::optional<OwnDiscoveryMessage> ParseOwnDiscoveryTopic(const MqttTopics& topics,
                                                          std::string_view topic);
// The components of a device config that are more than a removal; nothing for a payload that is
// not one (empty, a hand-over, not JSON).
DiscoveryComponents PublishedComponents(std::string_view payload);
// Tells Home Assistant that a single-component config hands its entity over to a device-based one.
inline constexpr const char* kMigrateDiscoveryPayload = R"({"migrate_discovery":true})";
bool IsMigrationPayload(std::string_view payload);

// A `set` payload: a JSON object of decimal addresses to values 0-65535, at least one and at most
// kMaxSetRegisters. The items in ascending address order, or the reason it was refused.
struct ParsedWrite {
  std::vector<RegisterItem> items;
  std::string error;  // empty when items is usable
};
ParsedWrite ParseSetPayload(std::string_view payload);

}  // namespace calm_nest::rest_api
