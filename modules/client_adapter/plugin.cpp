/*
 * Lets the core create the connection adapter by its string id. LibCreate hands out the factory,
 * which lists one id and turns a standard exception during creation into a null pointer, so
 * callers have to check the result.
 */
#include <exception>

#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "client_adapter_factory.h"
#include "external_client_handler.h"

namespace calm_nest::external_client_handler_factory {

std::vector<IFactory::ObjectInfo> ClientAdapterFactory::GetObjectsList() {
  return {{std::string(kExternalClientHandlerId)}};
}

std::shared_ptr<IObject> ClientAdapterFactory::CreateObject(std::string_view id) {
  try {
    return MakeObjectIf<ExternalClientHandler>(id, kExternalClientHandlerId);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace calm_nest::external_client_handler_factory

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Never deleted: the core keeps using it until the process ends.
  return new calm_nest::external_client_handler_factory::ClientAdapterFactory();
}
