#include "mqtt_bridge.h"

namespace calm_nest::rest_api {

struct MqttBridge::State {
  std::string settings_path;
  RegistryFn registry;
};

MqttBridge::MqttBridge(std::string settings_path, RegistryFn registry)
    : m_state(std::make_unique<State>(State{std::move(settings_path), std::move(registry)})) {}

MqttBridge::~MqttBridge() { Stop(); }

bool MqttBridge::Start() { return true; }

void MqttBridge::Stop() {}

void MqttBridge::OnDeviceConnected(const DeviceRecord&) {}

MqttStatus MqttBridge::GetStatus() const { return {}; }

uint16_t MqttBridge::GetRegisterCount(const DeviceId&) const { return 0; }

MqttCounters MqttBridge::GetCounters() const { return {}; }

}  // namespace calm_nest::rest_api
