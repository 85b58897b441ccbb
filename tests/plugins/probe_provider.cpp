// Offers probe objects; the library name is reported by Origin so tests can tell which of two
// libraries offering one id created an object.
#include "calm_nest/factory.h"
#include "calm_nest/object.h"
#include "test_probe.h"

#ifndef PROBE_ORIGIN
#error PROBE_ORIGIN must name the library
#endif

namespace calm_nest::test {
namespace {

class Probe : public BaseObject, public ITestProbe {
 public:
  std::string Origin() override { return PROBE_ORIGIN; }
};

class ProbeFactory : public base_factory::BaseFactory {
 public:
  std::vector<ObjectInfo> GetObjectsList() override { return {{kProbeId}, {kSharedId}}; }
  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    if (id == kProbeId || id == kSharedId) return std::make_shared<Probe>();
    return nullptr;
  }
};

}  // namespace
}  // namespace calm_nest::test

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  return new calm_nest::test::ProbeFactory();
}
