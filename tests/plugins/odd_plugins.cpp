// Libraries that misbehave in the ways the loader must survive; ODD_KIND picks one.
#include <stdexcept>

#include "calm_nest/factory.h"
#include "calm_nest/globals.h"
#include "calm_nest/object.h"
#include "test_probe.h"

namespace calm_nest::test {
namespace {

// Each build exports one entry point, chosen by the preprocessor: a LibCreate that returns null,
// one that returns a factory with nothing to list, or one whose factory lists a single object that
// throws from Start. Any other ODD_KIND, including an undefined one, exports a function under
// another name. The factories sit in an unnamed namespace and are reached only through the pointer
// LibCreate returns.
class EmptyFactory : public base_factory::BaseFactory {
 public:
  void Start() override { GlobalLogger::Log(kLogTrace, "empty_list factory started"); }
  void Stop() override { GlobalLogger::Log(kLogTrace, "empty_list factory stopped"); }
  std::vector<ObjectInfo> GetObjectsList() override { return {}; }
  std::shared_ptr<IObject> CreateObject(std::string_view) override { return nullptr; }
};

class ThrowingHub : public BaseObject, public IBootObject {
 public:
  bool Start() override { throw std::runtime_error("hub refused to start: boom"); }
  void Stop() override {}
};

class ThrowingFactory : public base_factory::BaseFactory {
 public:
  std::vector<ObjectInfo> GetObjectsList() override { return {{std::string(kHubId)}}; }
  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    return MakeObjectIf<ThrowingHub>(id, kHubId);
  }
};

}  // namespace
}  // namespace calm_nest::test

#if ODD_KIND == 1  // null factory
CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() { return nullptr; }
#elif ODD_KIND == 2  // empty object list
CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  return new calm_nest::test::EmptyFactory();
}
#elif ODD_KIND == 3  // start object that throws
CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  return new calm_nest::test::ThrowingFactory();
}
#else                // no LibCreate at all
CALM_NEST_PLUGIN_EXPORT int NotTheEntryPoint() { return 0; }
#endif
