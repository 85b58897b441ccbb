#include "modbus_answer_timeout.h"

namespace calm_nest::nats_cluster {

namespace {

// The owner's 0x0B leaves it at the same time-out and needs two NATS hops to get here.
constexpr std::chrono::milliseconds kOwnerAnswerGrace{1000};

}  // namespace

std::optional<std::chrono::milliseconds> ModbusAnswerTimeout(const std::string& settings_file) {
  // Bad values are reported by the Modbus plug-in, which reads the same keys.
  return ModbusAnswerTimeout(modbus_tcp::LoadModbusGatewaySettings(settings_file).settings);
}

std::optional<std::chrono::milliseconds> ModbusAnswerTimeout(
    const modbus_tcp::ModbusGatewaySettings& settings) {
  if (settings.response_timeout_ms == 0 || !settings.gateway_exceptions) return std::nullopt;
  return std::chrono::milliseconds(settings.response_timeout_ms) + kOwnerAnswerGrace;
}

}  // namespace calm_nest::nats_cluster
