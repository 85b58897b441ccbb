#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/settings_file.h"

namespace calm_nest::modbus_tcp {

// The plug-in's factory: lists and creates the Modbus TCP handler and dispatcher. Stateless;
// CreateObject is safe from any thread.
class ModbusTcpHandlerFactory : public base_factory::BaseFactory {
 public:
  // Its objects still read their sections themselves, at their start.
  void ReadSettings(SettingsReader& reader) override { reader.Section("ModbusTcp").AllKnown(); }

  std::vector<ObjectInfo> GetObjectsList() override;
  std::shared_ptr<IObject> CreateObject(std::string_view id) override;
};

}  // namespace calm_nest::modbus_tcp
