#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/allowed_network.h"
#include "calm_nest/device_id.h"

namespace calm_nest::connection_hub {

using calm_nest::AllowedNetwork;

// A Modbus client port and the device its clients reach.
struct ModbusClientPort {
  uint32_t port = 0;
  DeviceId device;
};

// The [ModbusTcp] section. Modbus has no credentials of its own: devices register with the Calmnest
// device frame on the device ports; clients are let in on a mapped port when their address lies in
// an allowed network. Every part is off unless configured.
struct ModbusSettings {
  uint32_t device_port = 0;      // 0: no plain Modbus device port
  uint32_t device_ssl_port = 0;  // 0: no TLS Modbus device port
  std::vector<ModbusClientPort> client_ports;
  std::vector<AllowedNetwork> allowed_networks;
  // A client of a mapped device that has not registered yet is answered with exception 0x0A;
  // false closes it instead.
  bool gateway_exceptions = true;
};

struct ModbusSettingsResult {
  ModbusSettings settings;
  std::vector<std::string> errors;  // one ERROR text per unusable key or list entry
};

inline constexpr std::string_view kDefaultAllowedNetworks = "127.0.0.0/8,::1/128";

using calm_nest::IsAllowed;
using calm_nest::ParseNetwork;

// Reads DEVICE_PORT, DEVICE_SSL_PORT, CLIENT_PORTS ("port=DEVICEID,...", the id as 32 hexadecimal
// digits), ALLOWED_NETWORKS (comma-separated, default loopback only) and GATEWAY_EXCEPTIONS (0 or
// 1, default 1) from [ModbusTcp].
ModbusSettingsResult LoadModbusSettings(const std::string& path);

}  // namespace calm_nest::connection_hub
