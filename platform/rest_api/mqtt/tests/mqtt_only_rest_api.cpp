// A test-only plug-in offering the REST API object with nothing but its MQTT side, so the bridge
// can be run through the real launcher, hub, relays and dispatchers while the REST API plug-in is
// not built. It is loaded only when no product plug-in offers the object.
#include <memory>

#include "calm_nest/factory.h"
#include "calm_nest/network/i_rest_api.h"
#include "calm_nest/object.h"
#include "calm_nest/object_ids.h"
#include "mqtt_bridge.h"

namespace calm_nest::rest_api::test {
namespace {

class Listener : public IDeviceListener {
 public:
  explicit Listener(MqttBridge& bridge) : m_bridge(bridge) {}
  void OnDeviceConnected(DeviceRecord record) override { m_bridge.OnDeviceConnected(record); }

 private:
  MqttBridge& m_bridge;
};

// Owns the bridge; the listener it hands out lives as long as the object.
class MqttOnlyRestApi : public BaseObject, public IRestApi {
 public:
  bool Start() override {
    m_bridge = std::make_unique<MqttBridge>("settings.ini", m_registry);
    m_listener = std::make_shared<Listener>(*m_bridge);
    return m_bridge->Start();
  }
  void Stop() override {
    if (m_bridge) m_bridge->Stop();
  }
  std::shared_ptr<IDeviceListener> GetDeviceListener() override { return m_listener; }
  void SetDeviceRegistry(std::function<DeviceRegistry()> registry) override {
    m_registry = std::move(registry);
  }
  MqttStatus GetMqttStatus() override { return m_bridge ? m_bridge->GetStatus() : MqttStatus{}; }
  uint64_t GetHttpRequestRate() override { return 0; }
  uint16_t GetMqttRegisterCount(DeviceId device) override {
    return m_bridge ? m_bridge->GetRegisterCount(device) : 0;
  }

 private:
  std::function<DeviceRegistry()> m_registry;
  std::unique_ptr<MqttBridge> m_bridge;
  std::shared_ptr<Listener> m_listener;
};

class Factory : public base_factory::BaseFactory {
 public:
  std::vector<ObjectInfo> GetObjectsList() override {
    return {{std::string(object_ids::kRestApi)}};
  }
  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    if (id == object_ids::kRestApi) return std::make_shared<MqttOnlyRestApi>();
    return nullptr;
  }
};

}  // namespace
}  // namespace calm_nest::rest_api::test

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  return new calm_nest::rest_api::test::Factory();
}
