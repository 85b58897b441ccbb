#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "calm_nest/settings_file.h"
#include "gui.h"
#include "gui_settings.h"

namespace calm_nest::console_view {

// Offers the console dashboard only. m_settings is written once by ReadSettings, before any
// object is created, and only read afterwards: CreateObject is safe from any thread.
class ConsoleViewFactory : public base_factory::BaseFactory {
 public:
  void ReadSettings(SettingsReader& reader) override { m_settings = ReadGuiSettings(reader); }

  std::vector<ObjectInfo> GetObjectsList() override { return {{std::string(kConsoleViewId)}}; }

  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    try {
      if (id != kConsoleViewId) return nullptr;
      auto gui = std::make_shared<Gui>();
      gui->Configure(m_settings);
      return gui;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  GuiSettingsResult m_settings;
};

}  // namespace calm_nest::console_view

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Never deleted: the core keeps using it until the process ends.
  return new calm_nest::console_view::ConsoleViewFactory();
}
