#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "calm_nest/settings_file.h"
#include "echo_server.h"
#include "self_check_settings.h"
#include "tester.h"

namespace calm_nest::self_check {

// Offers the start-up tester and the echo server, in that order. m_settings is written once by
// ReadSettings, before any object is created, and only read afterwards: CreateObject is safe from
// any thread.
class SelfCheckFactory : public base_factory::BaseFactory {
 public:
  void ReadSettings(SettingsReader& reader) override { m_settings = ReadSelfCheckSettings(reader); }

  std::vector<ObjectInfo> GetObjectsList() override {
    return {{std::string(kTesterId)}, {std::string(kEchoServerId)}};
  }

  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    try {
      if (id == kTesterId) {
        auto tester = std::make_shared<Tester>();
        tester->Configure(m_settings);
        return tester;
      }
      return MakeObjectIf<EchoServer>(id, kEchoServerId);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

 private:
  SelfCheckSettingsResult m_settings;
};

}  // namespace calm_nest::self_check

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Never deleted: the core keeps using it until the process ends.
  return new calm_nest::self_check::SelfCheckFactory();
}
