/*
 * Lists the single id of the REST API object and creates that object on request; an exception
 * thrown while creating it is logged and becomes a null result.
 */
#include "rest_api_factory.h"

#include <exception>
#include <string>

#include "calm_nest/log.h"
#include "rest_api.h"

namespace calm_nest::rest_api {

std::vector<IFactory::ObjectInfo> RestApiFactory::GetObjectsList() {
  return {{std::string(kRestApiId)}};
}

std::shared_ptr<IObject> RestApiFactory::CreateObject(std::string_view id) {
  try {
    return MakeObjectIf<RestApi>(id, kRestApiId);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, "cannot create " + std::string(id) + ": " + error.what());
  }
  return nullptr;
}

}  // namespace calm_nest::rest_api
