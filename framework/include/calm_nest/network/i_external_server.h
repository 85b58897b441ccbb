#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "calm_nest/network/external_client.h"
#include "calm_nest/network/listener_role.h"

namespace calm_nest {

// A TCP or TLS listener of the network plug-in. on_new_clients runs on the plug-in's threads
// whenever accepted connections wait to be taken with TakeNewClients.
class IExternalServer {
 public:
  virtual ~IExternalServer() = default;
  // 1. false, with an ERROR log line, when the port cannot be listened on.
  virtual bool Start(uint32_t port, std::function<void()> on_new_clients) = 0;
  // 2.
  virtual void Stop() = 0;
  // 3.
  virtual bool IsStarted() = 0;
  // 4. Connections accepted since the last call.
  virtual std::vector<std::shared_ptr<IExternalClient>> TakeNewClients() = 0;
  // 5. The entrance this listener is, naming the connection budget it draws on; takes effect at
  // the next Start. Without it the listener is kUnassigned.
  virtual void SetRole(ListenerRole /*role*/) {}
};

}  // namespace calm_nest
