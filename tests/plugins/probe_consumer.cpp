// A start object and a console view that exercise the core from a plug-in: cross-library casts,
// object creation by id, and timers left running at shutdown (as a careless plug-in would).
#include <atomic>

#include "calm_nest/factory.h"
#include "calm_nest/globals.h"
#include "calm_nest/object.h"
#include "test_probe.h"

namespace calm_nest::test {
namespace {

constexpr uint64_t kLeftoverTimerPeriodMs = 5;

void Log(const std::string& text) { GlobalLogger::Log(kLogTrace, "probe_consumer " + text); }

class Hub : public BaseObject, public IBootObject {
 public:
  bool Start() override {
    auto probe = GlobalCreator::CreateObject(kProbeId);
    auto as_probe = std::dynamic_pointer_cast<ITestProbe>(probe);
    Log(as_probe ? "cast ok origin=" + as_probe->Origin() : std::string("cast failed"));
    Log(std::dynamic_pointer_cast<IBootObject>(probe) ? "foreign cast wrongly succeeded"
                                                      : "foreign cast empty");
    auto shared = std::dynamic_pointer_cast<ITestProbe>(GlobalCreator::CreateObject(kSharedId));
    Log("shared origin=" + (shared ? shared->Origin() : std::string("none")));
    auto first = GlobalCreator::CreateObject(kProbeId);
    Log(first != probe ? "distinct instances" : "same instance");
    Log(GlobalCreator::CreateObject("castprobe_{7d0c4b8e-2f1a-4c55-9e0b-3a6f1d2c8b10}")
            ? "case-insensitive match"
            : "case differs: empty");
    // Never killed: the core has to stop it at shutdown.
    GlobalTimer::StartTimer(kLeftoverTimerPeriodMs, [] {});
    return true;
  }
  void Stop() override { Log("hub stopped"); }
};

// Keeps a periodic refresh running for ever and is never stopped by anyone but the core.
class Gui : public BaseObject, public IGui, public std::enable_shared_from_this<Gui> {
 public:
  void SetConnectionHub(std::shared_ptr<IObject> hub) override {
    Log(std::dynamic_pointer_cast<IBootObject>(hub) ? "gui got the hub" : "gui got no hub");
    m_hub = std::move(hub);
  }
  bool Start() override {
    std::weak_ptr<Gui> weak = shared_from_this();
    GlobalTimer::StartTimer(kLeftoverTimerPeriodMs, [weak] {
      if (auto self = weak.lock()) self->m_refreshes++;
    });
    return true;
  }
  void Stop() override { Log("gui stopped"); }
  std::string TimeToString(std::tm) override { return {}; }
  bool IsDrawing() override { return true; }

 private:
  std::shared_ptr<IObject> m_hub;
  std::atomic<int> m_refreshes{0};
};

class ConsumerFactory : public base_factory::BaseFactory {
 public:
  void Start() override { Log("factory started"); }
  void Stop() override { Log("factory stopped"); }
  std::vector<ObjectInfo> GetObjectsList() override {
    return {{std::string(kHubId)}, {std::string(kGuiId)}};
  }
  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    if (auto hub = MakeObjectIf<Hub>(id, kHubId)) return hub;
    return MakeObjectIf<Gui>(id, kGuiId);
  }
};

}  // namespace
}  // namespace calm_nest::test

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  return new calm_nest::test::ConsumerFactory();
}
