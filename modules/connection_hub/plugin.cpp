#include <exception>
#include <string>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "calm_nest/settings_file.h"
#include "connection_hub.h"

namespace calm_nest::connection_hub {

// Offers the connection hub only. Stateless; safe from any thread.
class ConnectionHubFactory : public base_factory::BaseFactory {
 public:
  // Its objects still read their sections themselves, at their start.
  void ReadSettings(SettingsReader& reader) override {
    reader.Section("General").AllKnown();
    reader.Section("ModbusTcp").AllKnown();
    reader.Section("Database").AllKnown();
    // Read only to tell a missing cluster plug-in; the plug-in reads the section.
    reader.Section("Cluster").Raw("NATS_URLS");
  }

  std::vector<ObjectInfo> GetObjectsList() override { return {{std::string(kConnectionHubId)}}; }

  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    try {
      return MakeObjectIf<ConnectionHub>(id, kConnectionHubId);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
};

}  // namespace calm_nest::connection_hub

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Never deleted: the core keeps using it until the process ends.
  return new calm_nest::connection_hub::ConnectionHubFactory();
}
