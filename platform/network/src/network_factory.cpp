/*
 * Keeps the network runtime in use between Start and Stop and creates the TCP, TLS and HTTP server
 * objects by id. Exceptions from starting or creating are logged and not passed on to the caller.
 */
#include "network_factory.h"

#include <exception>

#include "calm_nest/log.h"
#include "external_server.h"
#include "http_server.h"

namespace calm_nest::network {

void NetworkFactory::Start() {
  try {
    std::lock_guard lock(m_mutex);
    // A repeated Start keeps the one use already held; after a failure the pointer stays empty, so
    // a later Start tries again.
    if (!m_runtime_use) m_runtime_use = std::make_unique<IoRuntimeUse>();
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("cannot start the network threads: ") + error.what());
  }
}

void NetworkFactory::Stop() {
  // Destroyed on return, after the lock is released, because giving up the last use can block
  // while the threads drain and join.
  std::unique_ptr<IoRuntimeUse> runtime_use;
  {
    std::lock_guard lock(m_mutex);
    runtime_use = std::move(m_runtime_use);
  }
}

std::vector<IFactory::ObjectInfo> NetworkFactory::GetObjectsList() {
  return {{std::string(kTcpServerId)}, {std::string(kSslServerId)}, {std::string(kHttpServerId)}};
}

std::shared_ptr<IObject> NetworkFactory::CreateObject(std::string_view id) {
  try {
    // A null result means trying the next id.
    if (auto object = MakeObjectIf<TcpServer>(id, kTcpServerId)) return object;
    if (auto object = MakeObjectIf<SslServer>(id, kSslServerId)) return object;
    return MakeObjectIf<HttpServer>(id, kHttpServerId);
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, "cannot create " + std::string(id) + ": " + error.what());
  }
  return nullptr;
}

}  // namespace calm_nest::network
