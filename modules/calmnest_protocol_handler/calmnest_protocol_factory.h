#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/settings_file.h"
#include "calmnest_settings.h"

namespace calm_nest::calmnest_protocol {

// The plug-in's factory: lists and creates the Calmnest line handlers, the dispatcher and the
// authentication worker. m_settings is written once by ReadSettings, before any object is
// created, and only read afterwards: CreateObject is safe from any thread.
class CalmnestProtocolFactory : public base_factory::BaseFactory {
 public:
  // Reads [CalmnestProtocol] once for every device's dispatcher; the line naming the defaults in
  // force is written here, once per start.
  void ReadSettings(SettingsReader& reader) override;

  std::vector<ObjectInfo> GetObjectsList() override;
  std::shared_ptr<IObject> CreateObject(std::string_view id) override;

 private:
  CalmnestSettings m_settings;
};

}  // namespace calm_nest::calmnest_protocol
