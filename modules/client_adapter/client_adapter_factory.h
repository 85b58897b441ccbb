#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "calm_nest/factory.h"

namespace calm_nest::external_client_handler_factory {

inline constexpr std::string_view kExternalClientHandlerId =
    "ExternalClientHandler_{580EA1EC-CB81-4FDB-9A58-4E36C0DF52B7}";

// The plug-in's factory: offers the connection adapter only. Stateless; safe from any thread.
class ClientAdapterFactory : public base_factory::BaseFactory {
 public:
  std::vector<ObjectInfo> GetObjectsList() override;
  std::shared_ptr<IObject> CreateObject(std::string_view id) override;
};

}  // namespace calm_nest::external_client_handler_factory
