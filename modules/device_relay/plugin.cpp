#include <exception>
#include <string>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "device_relay.h"

namespace calm_nest::device_relay {

// Offers the device relay only. Stateless; safe from any thread.
class DeviceRelayFactory : public base_factory::BaseFactory {
 public:
  std::vector<ObjectInfo> GetObjectsList() override { return {{std::string(kDeviceRelayId)}}; }

  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    try {
      return MakeObjectIf<DeviceRelay>(id, kDeviceRelayId);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
};

}  // namespace calm_nest::device_relay

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Never deleted: the core keeps using it until the process ends.
  return new calm_nest::device_relay::DeviceRelayFactory();
}
