#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest::modbus_tcp {

// The gateway keys of the [ModbusTcp] section, read by the Modbus dispatcher.
struct ModbusGatewaySettings {
  // A request the device has not answered by then gets exception 0x0B; 0 waits without end.
  uint32_t response_timeout_ms = 3000;
  // false: clients hear nothing for what the device cannot answer (no 0x0A, 0x0B or 0x06).
  bool gateway_exceptions = true;
};

struct ModbusGatewaySettingsResult {
  ModbusGatewaySettings settings;
  std::vector<std::string> errors;  // one ERROR text per unusable key
};

// RESPONSE_TIMEOUT_MS (milliseconds) and GATEWAY_EXCEPTIONS (0 or 1) from [ModbusTcp]. Both are
// optional: a missing file or key keeps the default silently (the connection hub reports a missing
// file); a value that is not usable keeps it with an error naming the value in force.
ModbusGatewaySettingsResult LoadModbusGatewaySettings(const std::string& path);

}  // namespace calm_nest::modbus_tcp
