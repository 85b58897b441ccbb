#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "modbus_gateway_settings.h"

namespace calm_nest::nats_cluster {

// How long a Modbus client served by another node waits on its own node before it hears 0x0B
// (gateway target device failed to respond): this node's [ModbusTcp] RESPONSE_TIMEOUT_MS and a
// grace within which the owner's own 0x0B, given after the same time-out, arrives first. Nothing
// when the gateway waits without end (0) or gives no exceptions (GATEWAY_EXCEPTIONS = 0): the
// claim's time to live then bounds the wait, as for Calmnest clients.
std::optional<std::chrono::milliseconds> ModbusAnswerTimeout(const std::string& settings_file);
std::optional<std::chrono::milliseconds> ModbusAnswerTimeout(
    const modbus_tcp::ModbusGatewaySettings& settings);

}  // namespace calm_nest::nats_cluster
