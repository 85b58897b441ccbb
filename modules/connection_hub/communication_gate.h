#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calm_nest/network/i_external_server.h"
#include "calm_nest/object_ids.h"

namespace calm_nest::connection_hub {

inline constexpr std::string_view kTcpServerId = object_ids::kTcpServer;
inline constexpr std::string_view kSslServerId = object_ids::kSslServer;

// One listening network server on one port, turning "connections are waiting" into one batch.
//
// Threads: Start and Stop run on the hub's start and stop; OnClientsWaiting on the network
// plug-in's threads, possibly before Start has returned. The network server holds it weakly, so a
// late notification after Stop or destruction finds nothing to call. m_mutex guards the state, the
// server and the receiver; the receiver and the server are called outside it.
class CommunicationServer : public std::enable_shared_from_this<CommunicationServer> {
 public:
  using ClientsReceiver = std::function<void(std::vector<std::shared_ptr<IExternalClient>>&&)>;

  // `role` names the network plug-in's connection budget the server draws on.
  CommunicationServer(std::string object_id, uint32_t port,
                      ListenerRole role = ListenerRole::kUnassigned);
  ~CommunicationServer();

  CommunicationServer(const CommunicationServer&) = delete;
  CommunicationServer& operator=(const CommunicationServer&) = delete;

  bool Start(ClientsReceiver on_clients);
  void Stop();
  void OnClientsWaiting();
  bool IsStarted();

 private:
  std::mutex m_mutex;
  ClientsReceiver m_on_clients;  // guarded by m_mutex
  int32_t m_state = 0;           // guarded by m_mutex
  std::string m_object_id;
  uint32_t m_port;
  const ListenerRole m_role;
  std::shared_ptr<IExternalServer> m_server;  // guarded by m_mutex
};

// The hub's entrance for one kind of connection: a server per port, each accepted connection handed
// on one at a time.
//
// A gate started held keeps the connections it accepts (at most kMaxWaitingConnections; beyond
// that they are closed) until Release, which hands them on in arrival order: the hub opens its
// ports before it is ready to admit, and no connection that arrives meanwhile is lost.
//
// Threads: Start, Release and Stop run on the hub's start and stop; OnNewClients on the network
// plug-in's threads. m_mutex guards the state, the receiver and the waiting connections and is held
// while the receiver runs, so the receiver (the hub) may take its own lock after it; the hub never
// takes a gate lock under its own. Connections are never released under m_mutex.
class CommunicationGate {
 public:
  using ClientReceiver = std::function<void(std::shared_ptr<IExternalClient>)>;

  // Matches the network plug-in's default bound of open connections.
  static constexpr size_t kMaxWaitingConnections = 4096;

  // Every server of the gate draws on the network plug-in's budget of `role`.
  explicit CommunicationGate(ListenerRole role = ListenerRole::kUnassigned) : m_role(role) {}
  ~CommunicationGate();

  CommunicationGate(const CommunicationGate&) = delete;
  CommunicationGate& operator=(const CommunicationGate&) = delete;

  bool Start(ClientReceiver on_new_client, const std::vector<uint32_t>& ports, bool ssl,
             bool held = false);
  // Hands on the connections that waited and lets later ones through at once.
  void Release();
  void Stop();
  void OnNewClients(std::vector<std::shared_ptr<IExternalClient>>&& clients);
  bool IsStarted();

 private:
  const ListenerRole m_role;
  ClientReceiver m_on_new_client;  // guarded by m_mutex
  int32_t m_state = 0;             // guarded by m_mutex
  std::mutex m_mutex;
  // Written by Start and Stop only, which the hub never runs at the same time.
  std::unordered_map<uint32_t, std::shared_ptr<CommunicationServer>> m_servers;
  bool m_held = false;                                      // guarded by m_mutex
  std::vector<std::shared_ptr<IExternalClient>> m_waiting;  // guarded by m_mutex
};

}  // namespace calm_nest::connection_hub
