#include <exception>
#include <string>

#include "calm_nest/factory.h"
#include "calm_nest/log.h"
#include "calm_nest/object_ids.h"
#include "calm_nest/settings_file.h"
#include "nats_cluster.h"

namespace calm_nest::nats_cluster {

// The plug-in's factory: offers the cluster object only. Stateless; safe from any thread.
class NatsClusterFactory : public base_factory::BaseFactory {
 public:
  // Its objects still read their sections themselves, at their start.
  void ReadSettings(SettingsReader& reader) override { reader.Section("Cluster").AllKnown(); }

  std::vector<ObjectInfo> GetObjectsList() override {
    return {{std::string(object_ids::kNatsCluster)}};
  }
  std::shared_ptr<IObject> CreateObject(std::string_view id) override {
    try {
      return MakeObjectIf<NatsCluster>(id, object_ids::kNatsCluster);
    } catch (const std::exception& error) {
      CALM_LOG(kLogError, std::string("Failed: ") + error.what());
      return nullptr;
    }
  }
};

}  // namespace calm_nest::nats_cluster

CALM_NEST_PLUGIN_EXPORT calm_nest::IFactory* LibCreate() {
  // Never deleted: the core keeps using it until the process ends.
  return new calm_nest::nats_cluster::NatsClusterFactory();
}
