/*
 * Turns accepted sockets into TCP or TLS connections and hands them to the owner in batches. A
 * socket goes from the accept loop to OnAccepted and, once its stream is established, to
 * OnEstablished, which queues a client and posts Notify; the callback run there lets the owner
 * collect the queue with TakeNewClients. Stop clears m_started under m_mutex, and OnAccepted,
 * OnEstablished and Notify check that flag, so a connection still on its way is aborted instead of
 * queued.
 */
#include "listener.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>

#include "calm_nest/log.h"
#include "connection.h"
#include "io_runtime.h"
#include "stream_connection.h"

namespace calm_nest::network {

namespace {

// The list of accepted connections is swept of closed ones whenever it doubles past this size.
constexpr size_t kMinPruneSize = 64;

}  // namespace

Listener::Listener(NetworkSettings settings, std::shared_ptr<boost::asio::ssl::context> tls_context,
                   std::shared_ptr<ListenerBudget> budget)
    : m_settings(std::move(settings)),
      m_tls_context(std::move(tls_context)),
      m_budget(std::move(budget)),
      m_notify(boost::asio::make_strand(IoRuntime::Instance().Context())) {}

bool Listener::Start(uint32_t port, std::function<void()> on_new_clients) {
  std::string error;
  m_accept = AcceptLoop::Open(IoRuntime::Instance().Context(), m_settings.bind_address, port,
                              m_settings.max_connections, m_budget, error);
  if (!m_accept) {
    CALM_LOG(kLogError, "cannot listen on " + m_settings.bind_address + " port " +
                            std::to_string(port) + ": " + error);
    return false;
  }
  const bool proxied =
      TakesProxyHeaders(m_budget->Role()) && !m_settings.proxy_protocol_from.empty();
  if (proxied) {
    m_accept->SetProxyPolicy({m_settings.proxy_protocol_from,
                              std::chrono::milliseconds(m_settings.proxy_header_timeout_ms)});
  }
  {
    // Set before the accept loop starts, because OnAccepted aborts every connection it gets while
    // m_started is false.
    std::lock_guard lock(m_mutex);
    m_started = true;
    m_on_new_clients = std::make_shared<const std::function<void()>>(std::move(on_new_clients));
  }
  // The handler holds the listener weakly, so the accept loop, which the listener owns, does not
  // keep it alive in a cycle.
  m_accept->Start([weak = weak_from_this()](boost::asio::ip::tcp::socket socket,
                                            ConnectionEndpoints endpoints,
                                            std::unique_ptr<ConnectionSlot> slot) {
    if (auto self = weak.lock()) {
      self->OnAccepted(std::move(socket), std::move(endpoints), std::move(slot));
    } else {
      // With the listener gone no connection object is made for this socket, so its place in the
      // runtime's count is given back here.
      IoRuntime::Instance().RemoveConnection();
    }
  });
  CALM_LOG(kLogTrace, std::string(m_tls_context ? "TLS" : "TCP") + " listening on " +
                          m_settings.bind_address + " port " + std::to_string(LocalPort()) +
                          (proxied ? ", PROXY headers required from PROXY_PROTOCOL_FROM" : ""));
  return true;
}

uint16_t Listener::LocalPort() const { return m_accept ? m_accept->LocalPort() : 0; }

void Listener::OnAccepted(boost::asio::ip::tcp::socket socket, ConnectionEndpoints endpoints,
                          std::unique_ptr<ConnectionSlot> slot) {
  boost::asio::io_context& io = IoRuntime::Instance().Context();
  const ConnectionLimits limits{m_settings.max_unread_bytes, m_settings.max_unsent_bytes};
  std::shared_ptr<ConnectionCore> core;
  if (m_tls_context) {
    core = std::make_shared<StreamConnection<TlsStream>>(
        io, std::move(socket), m_tls_context,
        std::chrono::milliseconds(m_settings.tls_handshake_timeout_ms), std::move(endpoints),
        limits);
  } else {
    core = std::make_shared<StreamConnection<TcpStream>>(io, std::move(socket),
                                                         std::move(endpoints), limits);
  }
  core->HoldSlot(std::move(slot));
  {
    // Stop swaps m_connections out under this lock, so a connection is either in the list Stop
    // aborts or sees m_started false here.
    std::lock_guard lock(m_mutex);
    if (!m_started) {
      core->Abort();
      return;
    }
    // m_prune_at starts at 0, so the first connection sets it to 64. A sweep at 64 entries that
    // leaves 50 live ones moves it to 100; doubling keeps the sweeps rare as the list grows.
    if (m_connections.size() >= m_prune_at) {
      std::erase_if(m_connections, [](const auto& weak) { return weak.expired(); });
      m_prune_at = std::max(kMinPruneSize, 2 * m_connections.size());
    }
    m_connections.push_back(core);
  }
  core->Start([weak = weak_from_this()](const std::shared_ptr<ConnectionCore>& established) {
    if (auto self = weak.lock()) {
      self->OnEstablished(established);
    } else {
      established->Abort();
    }
  });
}

void Listener::OnEstablished(const std::shared_ptr<ConnectionCore>& core) {
  auto client = std::make_shared<Connection>(core);
  bool post = false;
  {
    std::lock_guard lock(m_mutex);
    if (!m_started) {
      core->Abort();
      return;
    }
    m_new_clients.push_back(std::move(client));
    // One post covers all clients queued before Notify runs: three connections established in a
    // row give one callback, and one TakeNewClients returns all three.
    post = !m_notify_posted;
    m_notify_posted = true;
  }
  if (post) boost::asio::post(m_notify, [self = shared_from_this()] { self->Notify(); });
}

void Listener::Notify() {
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::lock_guard lock(m_mutex);
    // Cleared before the callback runs, so a client established during the callback posts another
    // Notify and is not left unannounced. The queue may be empty here if the owner has already
    // taken the clients.
    m_notify_posted = false;
    if (!m_started || m_new_clients.empty() || !m_on_new_clients || !*m_on_new_clients) return;
    callback = m_on_new_clients;
    m_callback_running = true;
    m_callback_thread = std::this_thread::get_id();
  }
  try {
    (*callback)();
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("on_new_clients threw: ") + error.what());
  } catch (...) {
    CALM_LOG(kLogError, "on_new_clients threw");
  }
  // Drops this copy of the callback before Stop is woken, so whatever it captured is not held here
  // once Stop returns.
  callback.reset();
  std::lock_guard lock(m_mutex);
  m_callback_running = false;
  m_callback_done.notify_all();
}

std::vector<std::shared_ptr<IExternalClient>> Listener::TakeNewClients() {
  std::vector<std::shared_ptr<IExternalClient>> taken;
  std::lock_guard lock(m_mutex);
  taken.swap(m_new_clients);
  return taken;
}

void Listener::Stop() {
  // Declared outside the locked block so that the untaken clients and the callback are destroyed
  // after m_mutex is released.
  std::vector<std::weak_ptr<ConnectionCore>> connections;
  std::vector<std::shared_ptr<IExternalClient>> untaken;
  std::shared_ptr<const std::function<void()>> callback;
  {
    std::unique_lock lock(m_mutex);
    if (!m_started) return;
    m_started = false;
    callback = std::move(m_on_new_clients);
    connections.swap(m_connections);
    untaken.swap(m_new_clients);
    const std::thread::id self = std::this_thread::get_id();
    // The wait releases m_mutex, which Notify needs to report its end. A callback that calls Stop
    // itself is let through by the thread check; it would otherwise wait for its own return.
    m_callback_done.wait(lock, [&] { return !m_callback_running || m_callback_thread == self; });
  }
  m_accept->Stop();
  for (const auto& weak : connections) {
    if (auto core = weak.lock()) core->Abort();
  }
}

}  // namespace calm_nest::network
