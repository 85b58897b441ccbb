#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/settings_file.h"

namespace calm_nest::calmnest_protocol {

// The plug-in's factory: lists and creates the Calmnest line handlers and the authentication
// worker. Stateless; CreateObject is safe from any thread.
class CalmnestProtocolFactory : public base_factory::BaseFactory {
 public:
  // Its objects still read their sections themselves, at their start.
  void ReadSettings(SettingsReader& reader) override {
    reader.Section("CalmnestProtocol").AllKnown();
  }

  std::vector<ObjectInfo> GetObjectsList() override;
  std::shared_ptr<IObject> CreateObject(std::string_view id) override;
};

}  // namespace calm_nest::calmnest_protocol
