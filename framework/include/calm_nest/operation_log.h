#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "calm_nest/device_id.h"
#include "calm_nest/escaped_text.h"

namespace calm_nest::operation_log {

// The operator's view of connections in the log: one INFO line per event, in a fixed shape that
// stays the same whatever language the rest of the log is in, so that it can be grepped and
// counted ("device <id> connected from <peer>", "client <peer> refused: ..."). A device is named
// by its whole identifier in hex (as the database, MQTT and the write lines name it), a peer by
// its "ip:port". These lines sit beside the journal texts, which keep their own wording.
// The functions only render; the caller picks the level and the limiter. Pure; header-only, so
// the hub and the relay render the same shape.

// Why a client was turned away. Rendered, never parsed back.
enum class ClientRefusal {
  kServerStopped,
  kDeviceNotConnected,
  kWrongPassword,
  kDeviceSpeaksModbus,
  kDeviceNotModbus,
  kAddressNotAllowed,
};
inline constexpr size_t kClientRefusalKinds = 6;

// Why a device was turned away.
enum class DeviceRefusal {
  kServerStopped,
  kPinnedPassword,
  kTooManyDevices,
  kTooManyNewDevices,
  kHeldByAnotherNode,
};
inline constexpr size_t kDeviceRefusalKinds = 5;

inline std::string_view ClientRefusalText(ClientRefusal reason) {
  switch (reason) {
    case ClientRefusal::kServerStopped:
      return "server stopped";
    case ClientRefusal::kDeviceNotConnected:
      return "device not connected";
    case ClientRefusal::kWrongPassword:
      return "wrong password";
    case ClientRefusal::kDeviceSpeaksModbus:
      return "device speaks Modbus TCP";
    case ClientRefusal::kDeviceNotModbus:
      return "device is not Modbus TCP";
    case ClientRefusal::kAddressNotAllowed:
      return "address not allowed";
  }
  return "refused";
}

inline std::string_view DeviceRefusalText(DeviceRefusal reason) {
  switch (reason) {
    case DeviceRefusal::kServerStopped:
      return "server stopped";
    case DeviceRefusal::kPinnedPassword:
      return "password differs from the pinned one";
    case DeviceRefusal::kTooManyDevices:
      return "too many devices";
    case DeviceRefusal::kTooManyNewDevices:
      return "too many new devices from this address";
    case DeviceRefusal::kHeldByAnotherNode:
      return "held by another node with another password";
  }
  return "refused";
}

// " (<detail>)" when there is a detail; outside text in it is escaped.
inline std::string Detail(std::string_view detail) {
  if (detail.empty()) return {};
  return " (" + EscapedText(detail) + ")";
}

inline std::string DeviceConnected(const DeviceId& device, std::string_view peer) {
  return "device " + device.Hex() + " connected from " + EscapedText(peer);
}

inline std::string DeviceLost(const DeviceId& device) { return "device " + device.Hex() + " lost"; }

// "device <id> refused: <reason> (from <peer>[, <detail>])".
inline std::string DeviceRefused(const DeviceId& device, std::string_view peer,
                                 DeviceRefusal reason, std::string_view detail = {}) {
  std::string from = "from " + std::string(peer);
  if (!detail.empty()) from += ", " + std::string(detail);
  return "device " + device.Hex() + " refused: " + std::string(DeviceRefusalText(reason)) +
         Detail(from);
}

inline std::string ClientAdmitted(std::string_view peer, const DeviceId& device) {
  return "client " + EscapedText(peer) + " admitted to " + device.Hex();
}

// "client <peer> refused: <reason> (device <id>[, <detail>])".
inline std::string ClientRefused(std::string_view peer, const DeviceId& device,
                                 ClientRefusal reason, std::string_view detail = {}) {
  std::string about = "device " + device.Hex();
  if (!detail.empty()) about += ", " + std::string(detail);
  return "client " + EscapedText(peer) + " refused: " + std::string(ClientRefusalText(reason)) +
         Detail(about);
}

}  // namespace calm_nest::operation_log
