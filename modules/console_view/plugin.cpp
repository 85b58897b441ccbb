#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "calm_nest/settings_file.h"
#include "gui.h"

namespace calm_nest::console_view {

// Offers the console dashboard only. Stateless; safe from any thread.
class ConsoleViewFactory : public base_factory::BaseFactory {
 public:
  // Its objects still read their sections themselves, at their start.
  void ReadSettings(SettingsReader& reader) override { reader.Section("General").AllKnown(); }

  std::vector<ObjectInfo> GetObjectsList() override { return {{std::string(kConsoleViewId)}}; }

  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    try {
      return MakeObjectIf<Gui>(id, kConsoleViewId);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
};

}  // namespace calm_nest::console_view

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Never deleted: the core keeps using it until the process ends.
  return new calm_nest::console_view::ConsoleViewFactory();
}
