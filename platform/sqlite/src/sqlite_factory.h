#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "calm_nest/factory.h"

namespace calm_nest::sqlite {

// The plug-in's factory: offers the SQLite connection only. Stateless; safe from any thread.
class SqLiteFactory : public base_factory::BaseFactory {
 public:
  std::vector<ObjectInfo> GetObjectsList() override;
  std::shared_ptr<IObject> CreateObject(std::string_view id) override;
};

}  // namespace calm_nest::sqlite
