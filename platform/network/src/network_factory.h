#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "calm_nest/factory.h"
#include "calm_nest/object_ids.h"
#include "calm_nest/settings_file.h"
#include "io_runtime.h"

namespace calm_nest::network {

inline constexpr std::string_view kTcpServerId = object_ids::kTcpServer;
inline constexpr std::string_view kSslServerId = object_ids::kSslServer;
inline constexpr std::string_view kHttpServerId = object_ids::kHttpServer;

// The network plug-in's factory. Start (core's main thread) reads the [Network] settings and starts
// the io threads; Stop lets them finish. CreateObject may run on any thread. m_mutex guards
// m_runtime_use, the factory's one use of the runtime.
class NetworkFactory final : public base_factory::BaseFactory {
 public:
  // Its objects still read their sections themselves, at their start.
  void ReadSettings(SettingsReader& reader) override { reader.Section("Network").AllKnown(); }

  ~NetworkFactory() override = default;
  void Start() override;
  void Stop() override;
  std::vector<ObjectInfo> GetObjectsList() override;
  std::shared_ptr<IObject> CreateObject(std::string_view id) override;

 private:
  std::mutex m_mutex;
  std::unique_ptr<IoRuntimeUse> m_runtime_use;  // guarded by m_mutex
};

}  // namespace calm_nest::network
