/*
 * Accepts HTTP or HTTPS connections and gives each one a session that answers through a shared
 * router. Start lays the options over the settings, opens the accept loop and installs a sink that
 * captures what sessions need by value, with no reference back to the server. The registry refers
 * to the sessions weakly, so it lets Stop close them without keeping finished ones alive. The
 * router is made with the server and stays across Stop and Start, so handlers are kept through a
 * restart.
 */
#include "http_server.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "accept_loop.h"
#include "calm_nest/log.h"
#include "http_session.h"
#include "tls_context_factory.h"

namespace calm_nest::network {

namespace {

// The session list is swept of finished sessions whenever it doubles past this size.
constexpr size_t kMinPruneSize = 64;

}  // namespace

// Makes a session whose slot of its role's budget is given back when the session is destroyed: the
// slot rides in the deleter, since the session's own destructor knows nothing of budgets.
template <typename Session, typename... Args>
std::shared_ptr<Session> MakeSession(std::unique_ptr<ConnectionSlot> slot, Args&&... args) {
  struct Deleter {
    // Shared only because a deleter must be copyable; released with the session, not when the
    // last weak reference lets go of the control block.
    mutable std::shared_ptr<ConnectionSlot> slot;
    // The session goes first and the slot after it, so the budget has the place back only once the
    // session is really gone. The slot is mutable because this operator is const.
    void operator()(Session* session) const {
      delete session;
      slot.reset();
    }
  };
  // Until the session exists the slot stays in the parameter, so a constructor that throws still
  // gives the place back. std::make_shared would not do here, as it takes no deleter.
  auto session = std::make_unique<Session>(std::forward<Args>(args)...);
  return std::shared_ptr<Session>(session.release(), Deleter{std::move(slot)});
}

// The sessions of one started HTTP server, so that Stop can close them. Shared by the server and
// its accept sink; any thread; m_mutex guards the list.
class HttpSessionRegistry {
 public:
  bool Add(const std::shared_ptr<HttpSessionBase>& session) {
    std::lock_guard lock(m_mutex);
    // A connection accepted while Stop runs is either listed before CloseAll swaps the list, and
    // closed there, or refused here; none slips in between.
    if (m_closed) return false;
    if (m_sessions.size() >= m_prune_at) {
      std::erase_if(m_sessions, [](const auto& weak) { return weak.expired(); });
      // The limit starts at 0, so the first Add sweeps an empty list and sets it to 64. If 50 of
      // 64 sessions are still alive the next sweep comes at 100, if only 10 are, at 64 again; the
      // cost of sweeping thus stays small per connection.
      m_prune_at = std::max(kMinPruneSize, 2 * m_sessions.size());
    }
    m_sessions.push_back(session);
    return true;
  }

  void CloseAll() {
    std::vector<std::weak_ptr<HttpSessionBase>> sessions;
    {
      std::lock_guard lock(m_mutex);
      m_closed = true;
      // The list is taken out so that the sessions are closed without m_mutex, and an Add on
      // another thread need not wait for them.
      sessions.swap(m_sessions);
    }
    for (const auto& weak : sessions) {
      // A session that has already ended fails to lock and is skipped; one that locks is kept
      // alive until its Close returns.
      if (auto session = weak.lock()) session->Close();
    }
  }

 private:
  std::mutex m_mutex;
  bool m_closed = false;                                   // guarded by m_mutex
  std::vector<std::weak_ptr<HttpSessionBase>> m_sessions;  // guarded by m_mutex
  size_t m_prune_at = 0;                                   // guarded by m_mutex
};

HttpServer::HttpServer() : m_router(std::make_shared<HttpRouter>()) {}

HttpServer::HttpServer(NetworkSettings settings)
    : m_fixed_settings(std::move(settings)), m_router(std::make_shared<HttpRouter>()) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(uint32_t port) {
  try {
    std::lock_guard lock(m_mutex);
    if (m_accept) return true;
    m_runtime_use = std::make_unique<IoRuntimeUse>();
    NetworkSettings settings = m_fixed_settings.value_or(IoRuntime::Instance().Settings());
    // An empty address or a zero leaves the setting as it is: with max_body_bytes 0,
    // http_max_body_bytes stays. The options win even over settings given to the constructor, but
    // only in this local copy, so each Start begins from the unchanged settings.
    if (!m_options.bind_address.empty()) settings.bind_address = m_options.bind_address;
    if (m_options.max_body_bytes != 0) settings.http_max_body_bytes = m_options.max_body_bytes;
    if (m_options.idle_timeout_ms != 0) settings.http_idle_timeout_ms = m_options.idle_timeout_ms;
    std::shared_ptr<boost::asio::ssl::context> tls_context;
    if (m_options.tls) {
      tls_context = TlsContextFactory::Create(settings);
      if (!tls_context) {
        CALM_LOG(kLogError, "HTTPS not started on port " + std::to_string(port) +
                                ": no usable TLS certificate");
        m_runtime_use.reset();
        return false;
      }
    }
    std::string error;
    auto accept = AcceptLoop::Open(IoRuntime::Instance().Context(), settings.bind_address, port,
                                   settings.max_connections,
                                   BudgetFor(m_fixed_settings, settings, m_options.role), error);
    if (!accept) {
      CALM_LOG(kLogError, "cannot listen on " + settings.bind_address + " port " +
                              std::to_string(port) + ": " + error);
      m_runtime_use.reset();
      return false;
    }
    auto sessions = std::make_shared<HttpSessionRegistry>();
    const HttpLimits limits{settings.http_max_body_bytes,
                            std::chrono::milliseconds(settings.http_idle_timeout_ms),
                            std::chrono::milliseconds(settings.tls_handshake_timeout_ms)};
    accept->Start([sessions, router = m_router, limits, tls_context](
                      boost::asio::ip::tcp::socket socket, ConnectionEndpoints,
                      std::unique_ptr<ConnectionSlot> slot) {
      if (tls_context) {
        auto session = MakeSession<HttpsSession>(std::move(slot), std::move(socket), tls_context,
                                                 router, limits);
        // The registry's reference is weak, so a session it refuses is not started and is
        // destroyed at the end of this block, which also gives back its slot.
        if (sessions->Add(session)) session->Start();
      } else {
        auto session = MakeSession<HttpSession>(std::move(slot), std::move(socket), router, limits);
        if (sessions->Add(session)) session->Start();
      }
    });
    // The port is asked of the accept loop, since port 0 lets the system choose one.
    CALM_LOG(kLogTrace, std::string(tls_context ? "HTTPS" : "HTTP") + " listening on " +
                            settings.bind_address + " port " + std::to_string(accept->LocalPort()));
    m_accept = std::move(accept);
    m_sessions = std::move(sessions);
    return true;
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, "cannot listen on port " + std::to_string(port) + ": " + error.what());
  }
  return false;
}

bool HttpServer::Stop() {
  try {
    std::shared_ptr<AcceptLoop> accept;
    std::shared_ptr<HttpSessionRegistry> sessions;
    std::unique_ptr<IoRuntimeUse> runtime_use;
    {
      std::lock_guard lock(m_mutex);
      // Stopping a server that is not running counts as success.
      if (!m_accept) return true;
      accept = std::move(m_accept);
      sessions = std::move(m_sessions);
      runtime_use = std::move(m_runtime_use);
    }
    // Accepting ends before the sessions are closed, and CloseAll then also turns away a
    // connection that is still on its way through the sink.
    accept->Stop();
    sessions->CloseAll();
    return true;
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("stop failed: ") + error.what());
  }
  return false;
}

bool HttpServer::IsStarted() {
  std::lock_guard lock(m_mutex);
  return m_accept != nullptr;
}

// Goes to the same router that the sessions of a running server hold, not to a copy made at Start.
void HttpServer::AddHandler(std::string_view path, HttpHandler handler) {
  try {
    m_router->AddHandler(path, std::move(handler));
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, "cannot add the handler of " + std::string(path) + ": " + error.what());
  }
}

void HttpServer::SetOptions(HttpServerOptions options) {
  std::lock_guard lock(m_mutex);
  // Only Start reads the options, so a running server keeps its old ones until it is stopped and
  // started again.
  m_options = std::move(options);
}

void HttpServer::SetFallbackHandler(HttpHandler handler) {
  m_router->SetFallback(std::move(handler));
}

void HttpServer::SetErrorFormatter(HttpErrorFormatter formatter) {
  m_router->SetErrorFormatter(std::move(formatter));
}

std::vector<ListenerCounters> HttpServer::GetListenerCounters() {
  // Asks the runtime and not this server's accept loop, so it needs neither m_mutex nor a started
  // server.
  return IoRuntime::Instance().Counters();
}

uint16_t HttpServer::GetLocalPort() {
  std::lock_guard lock(m_mutex);
  return m_accept ? m_accept->LocalPort() : 0;
}

}  // namespace calm_nest::network
