#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "calm_nest/global_strand.h"
#include "calm_nest/i_echo_server.h"
#include "calm_nest/network/i_external_server.h"
#include "calm_nest/object.h"
#include "calm_nest/object_ids.h"

namespace calm_nest::self_check {

inline constexpr std::string_view kEchoServerId = object_ids::kEchoServer;
inline constexpr std::string_view kTcpServerId = object_ids::kTcpServer;

// A TCP service that answers every block of received bytes with the same bytes reversed. Bytes
// that arrive before their read task runs are read, reversed and answered together as one block.
//
// Ownership: the echo server owns the network plug-in's listener and every connection it accepted,
// each under a client id issued in the order the listener hands them over (1, 2, 3, ...). Every
// callback it installs holds it weakly, and Stop detaches the connections' callbacks before it
// lets them go, so nothing of the network plug-in ever reaches a destroyed echo server. A task
// that ends up with the last reference drops it on the first pool, never on a network thread.
//
// Threads: Start, Stop and IsStarted may come from any thread. The listener's notification runs on
// the network plug-in's threads and takes m_mutex; the connections' notifications only post to
// m_strand, whose tasks read, answer and remove clients one at a time, in arrival order. m_mutex
// guards m_last_client_id, m_server and m_clients and is never held while calling the listener or
// a connection, except for SetCallbacks, which never calls back synchronously.
class EchoServer : public BaseObject,
                   public IEchoServer,
                   public std::enable_shared_from_this<EchoServer> {
 public:
  EchoServer();
  ~EchoServer() override;

  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  bool Start(uint32_t port) override;
  void Stop() override;
  bool IsStarted() override;

  // A copy of the client table by id, for diagnostics.
  std::map<uint64_t, std::shared_ptr<IExternalClient>> Clients();

 private:
  using Weak = std::weak_ptr<EchoServer>;

  void OnClientsWaiting();
  static void OnClientReadyRead(const Weak& weak, const std::shared_ptr<GlobalStrand>& strand,
                                uint64_t id);
  static void OnClientDisconnected(const Weak& weak, const std::shared_ptr<GlobalStrand>& strand,
                                   uint64_t id);
  // Runs `body` on the strand if the echo server still exists by then.
  static void PostToStrand(const Weak& weak, const std::shared_ptr<GlobalStrand>& strand,
                           uint64_t id, void (EchoServer::*body)(uint64_t));
  // Strand tasks.
  void EchoBack(uint64_t id);
  void RemoveClient(uint64_t id);

  std::mutex m_mutex;
  uint64_t m_last_client_id = 0;              // guarded by m_mutex
  std::shared_ptr<IExternalServer> m_server;  // guarded by m_mutex; empty until Start
  std::unordered_map<uint64_t, std::shared_ptr<IExternalClient>> m_clients;  // guarded by m_mutex
  // Serialises the client tasks on the first pool; set by the constructor and never changed,
  // empty when the core could not give one (Start then refuses).
  std::shared_ptr<GlobalStrand> m_strand;
};

}  // namespace calm_nest::self_check
