#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/object_ids.h"
#include "calm_nest/settings_file.h"

namespace calm_nest::rest_api {

inline constexpr std::string_view kRestApiId = object_ids::kRestApi;

// The REST API plug-in's factory: offers the one REST API object. Any thread.
class RestApiFactory final : public base_factory::BaseFactory {
 public:
  // Its objects still read their sections themselves, at their start.
  void ReadSettings(SettingsReader& reader) override {
    reader.Section("RestApi").AllKnown();
    reader.Section("Mqtt").AllKnown();
  }

  std::vector<ObjectInfo> GetObjectsList() override;
  std::shared_ptr<IObject> CreateObject(std::string_view id) override;
};

}  // namespace calm_nest::rest_api
