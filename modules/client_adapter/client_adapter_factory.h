#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/object_ids.h"

namespace calm_nest::external_client_handler_factory {

inline constexpr std::string_view kExternalClientHandlerId = object_ids::kExternalClientHandler;

// The plug-in's factory: offers the connection adapter only. Stateless; safe from any thread.
class ClientAdapterFactory : public base_factory::BaseFactory {
 public:
  std::vector<ObjectInfo> GetObjectsList() override;
  std::shared_ptr<IObject> CreateObject(std::string_view id) override;
};

}  // namespace calm_nest::external_client_handler_factory
