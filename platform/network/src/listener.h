#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "accept_loop.h"
#include "calm_nest/network/external_client.h"
#include "connection_core.h"
#include "network_settings.h"

namespace calm_nest::network {

// The running state of one started TCP or TLS listener: its accept loop, the connections accepted
// and not yet taken, and every connection it accepted (to close them on Stop). Each connection
// holds its slot of m_budget, the listener role's budget, until it closes.
//
// Owned by shared_ptr by its ExternalServer and by the tasks it posts. Start, Stop and
// TakeNewClients run on any thread (the server object's callers). Accepted sockets arrive on the
// accept strand, established connections on their own strands; on_new_clients runs on m_notify
// strand, one call at a time, never inside a call on the listener. m_mutex guards everything
// marked so; it is not held while on_new_clients runs. Stop waits for an on_new_clients running
// on another thread, so that callback must not wait for a lock the caller of Stop holds.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // `tls_context` null for plain TCP; `budget` the role's, shared with its other listeners.
  Listener(NetworkSettings settings, std::shared_ptr<boost::asio::ssl::context> tls_context,
           std::shared_ptr<ListenerBudget> budget);

  // Listens on the bind address of the settings; false (with an ERROR line) when it cannot.
  bool Start(uint32_t port, std::function<void()> on_new_clients);
  void Stop();
  std::vector<std::shared_ptr<IExternalClient>> TakeNewClients();
  uint16_t LocalPort() const;
  const ListenerBudget& Budget() const { return *m_budget; }

 private:
  void OnAccepted(boost::asio::ip::tcp::socket socket, ConnectionEndpoints endpoints,
                  std::unique_ptr<ConnectionSlot> slot);
  void OnEstablished(const std::shared_ptr<ConnectionCore>& core);
  void Notify();

  const NetworkSettings m_settings;
  const std::shared_ptr<boost::asio::ssl::context> m_tls_context;
  const std::shared_ptr<ListenerBudget> m_budget;
  boost::asio::strand<boost::asio::io_context::executor_type> m_notify;
  std::shared_ptr<AcceptLoop> m_accept;  // set by Start before any other thread sees it

  mutable std::mutex m_mutex;
  std::condition_variable m_callback_done;
  bool m_started = false;                                         // guarded by m_mutex
  std::shared_ptr<const std::function<void()>> m_on_new_clients;  // guarded by m_mutex
  std::vector<std::shared_ptr<IExternalClient>> m_new_clients;    // guarded by m_mutex
  std::vector<std::weak_ptr<ConnectionCore>> m_connections;       // guarded by m_mutex
  size_t m_prune_at = 0;                                          // guarded by m_mutex
  bool m_notify_posted = false;                                   // guarded by m_mutex
  bool m_callback_running = false;                                // guarded by m_mutex
  std::thread::id m_callback_thread;                              // guarded by m_mutex
};

}  // namespace calm_nest::network
