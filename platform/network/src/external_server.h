#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "calm_nest/network/i_external_server.h"
#include "calm_nest/object.h"
#include "io_runtime.h"
#include "network_settings.h"

namespace calm_nest::network {

class Listener;

// A TCP or TLS listener object (IExternalServer). Created by the factory and held by users through
// shared_ptr; the destructor stops it. While started it holds a use of the plug-in's runtime and
// a Listener that does the work; Stop closes the listening socket and every connection it
// accepted, each of which then reports on_disconnected to whoever holds its callbacks.
//
// The role set with SetRole names the connection budget the listener draws on: the runtime's
// budget of that role, or with settings of its own a budget of its own made from them.
//
// Every entry point may be called from any thread, on_new_clients may call TakeNewClients and
// IsStarted. m_mutex guards m_listener, m_role and m_runtime_use; Stop releases it before it closes
// the listener (which waits for an on_new_clients running on another thread) and gives up its
// runtime use last, so the closed connections' notifications are delivered first.
class ExternalServer : public BaseObject, public IExternalServer {
 public:
  ~ExternalServer() override;

  bool Start(uint32_t port, std::function<void()> on_new_clients) override;
  void Stop() override;
  bool IsStarted() override;
  std::vector<std::shared_ptr<IExternalClient>> TakeNewClients() override;
  void SetRole(ListenerRole role) override;

  // The port listened on (the system's choice when started with port 0); 0 while stopped.
  uint16_t GetLocalPort();
  // The counters of the budget this listener draws on; zeros while stopped.
  ListenerCounters GetCounters();

 protected:
  // Without `settings`, the [Network] settings read by the runtime apply.
  ExternalServer(bool tls, std::optional<NetworkSettings> settings);

 private:
  const bool m_tls;
  const std::optional<NetworkSettings> m_fixed_settings;
  std::mutex m_mutex;
  ListenerRole m_role = ListenerRole::kUnassigned;  // guarded by m_mutex
  std::unique_ptr<IoRuntimeUse> m_runtime_use;      // guarded by m_mutex
  std::shared_ptr<Listener> m_listener;             // guarded by m_mutex
};

// object_ids::kTcpServer: plain TCP.
class TcpServer final : public ExternalServer {
 public:
  TcpServer() : ExternalServer(false, std::nullopt) {}
  explicit TcpServer(NetworkSettings settings) : ExternalServer(false, std::move(settings)) {}
};

// object_ids::kSslServer: TLS.
class SslServer final : public ExternalServer {
 public:
  SslServer() : ExternalServer(true, std::nullopt) {}
  explicit SslServer(NetworkSettings settings) : ExternalServer(true, std::move(settings)) {}
};

}  // namespace calm_nest::network
