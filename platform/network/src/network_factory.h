#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "calm_nest/factory.h"
#include "io_runtime.h"

namespace calm_nest::network {

inline constexpr std::string_view kTcpServerId =
    "TcpServer_object_{0F64F5CB-E97F-462D-BAB5-DB9954723B04}";
inline constexpr std::string_view kSslServerId =
    "SslServer_object_{CC9E7AE7-8618-48AC-BF15-43A21D57F70D}";
inline constexpr std::string_view kHttpServerId =
    "HttpServer_object_{8A87145B-4C19-4955-85F8-F1CD8C4F0976}";

// The network plug-in's factory. Start (core's main thread) reads the [Network] settings and starts
// the io threads; Stop lets them finish. CreateObject may run on any thread. m_mutex guards
// m_runtime_use, the factory's one use of the runtime.
class NetworkFactory final : public base_factory::BaseFactory {
 public:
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
