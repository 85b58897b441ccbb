#include <exception>

#include "calm_nest/factory.h"
#include "calm_nest/log.h"
#include "calm_nest/object.h"
#include "calmnest_auth_worker.h"
#include "calmnest_object_ids.h"
#include "calmnest_protocol_client_handler.h"
#include "calmnest_protocol_device_handler.h"
#include "calmnest_protocol_dispatcher.h"
#include "calmnest_protocol_factory.h"

namespace calm_nest::calmnest_protocol {

void CalmnestProtocolFactory::ReadSettings(SettingsReader& reader) {
  const CalmnestSettingsResult loaded = ReadCalmnestSettings(reader);
  if (!loaded.error.empty()) CALM_LOG(kLogError, loaded.error);
  m_settings = loaded.settings;
}

std::vector<IFactory::ObjectInfo> CalmnestProtocolFactory::GetObjectsList() {
  return {{std::string(kClientHandlerId)},
          {std::string(kDeviceHandlerId)},
          {std::string(kDispatcherId)},
          {std::string(kAuthWorkerId)},
          {std::string(kModbusRegistrationWorkerId)}};
}

std::shared_ptr<IObject> CalmnestProtocolFactory::CreateObject(std::string_view id) {
  try {
    if (auto object = MakeObjectIf<CalmnestProtocolClientHandler>(id, kClientHandlerId)) {
      return object;
    }
    if (auto object = MakeObjectIf<CalmnestProtocolDeviceHandler>(id, kDeviceHandlerId)) {
      return object;
    }
    if (id == kDispatcherId) {
      auto dispatcher = std::make_shared<CalmnestProtocolDispatcher>();
      dispatcher->Configure(m_settings);
      return dispatcher;
    }
    if (auto object = MakeObjectIf<CalmnestAuthWorker>(id, kAuthWorkerId)) return object;
    return MakeObjectIf<ModbusRegistrationWorker>(id, kModbusRegistrationWorkerId);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace calm_nest::calmnest_protocol

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Nothing here keeps the pointer, so the caller decides how long the factory lives.
  return new calm_nest::calmnest_protocol::CalmnestProtocolFactory();
}
