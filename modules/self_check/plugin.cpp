#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "echo_server.h"
#include "tester.h"

namespace calm_nest::self_check {

// Offers the start-up tester and the echo server, in that order. Stateless; safe from any thread.
class SelfCheckFactory : public base_factory::BaseFactory {
 public:
  std::vector<ObjectInfo> GetObjectsList() override {
    return {{std::string(kTesterId)}, {std::string(kEchoServerId)}};
  }

  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    try {
      if (auto tester = MakeObjectIf<Tester>(id, kTesterId)) return tester;
      return MakeObjectIf<EchoServer>(id, kEchoServerId);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
};

}  // namespace calm_nest::self_check

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Never deleted: the core keeps using it until the process ends.
  return new calm_nest::self_check::SelfCheckFactory();
}
