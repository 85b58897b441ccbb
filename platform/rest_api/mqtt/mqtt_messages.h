#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/dispatcher.h"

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
  std::string DiscoveryConfig(const DeviceId& id, uint16_t address) const;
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

// The retained discovery config of one register of one device: a sensor reading its value from
// the device's state, available while both the bridge and the device are.
std::string DiscoveryPayload(const MqttTopics& topics, const DeviceId& id, uint16_t address);

// A `set` payload: a JSON object of decimal addresses to values 0-65535, at least one and at most
// kMaxSetRegisters. The items in ascending address order, or the reason it was refused.
struct ParsedWrite {
  std::vector<RegisterItem> items;
  std::string error;  // empty when items is usable
};
ParsedWrite ParseSetPayload(std::string_view payload);

}  // namespace calm_nest::rest_api
