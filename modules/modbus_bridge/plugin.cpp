/*
 * Tells the host which object ids this library offers and builds the matching object on request;
 * the exported LibCreate allocates a new factory on each call.
 */
#include <exception>

#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "modbus_object_ids.h"
#include "modbus_tcp_dispatcher.h"
#include "modbus_tcp_handler.h"
#include "modbus_tcp_handler_factory.h"

namespace calm_nest::modbus_tcp {

std::vector<IFactory::ObjectInfo> ModbusTcpHandlerFactory::GetObjectsList() {
  return {{std::string(kHandlerId)}, {std::string(kDispatcherId)}};
}

std::shared_ptr<IObject> ModbusTcpHandlerFactory::CreateObject(std::string_view id) {
  try {
    if (auto object = MakeObjectIf<ModbusTcpHandler>(id, kHandlerId)) return object;
    return MakeObjectIf<ModbusTcpDispatcher>(id, kDispatcherId);
  } catch (const std::exception&) {
    // A constructor that throws looks to the caller like an unknown id: both yield nullptr.
    return nullptr;
  }
}

}  // namespace calm_nest::modbus_tcp

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  return new calm_nest::modbus_tcp::ModbusTcpHandlerFactory();
}
