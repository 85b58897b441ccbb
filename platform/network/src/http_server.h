#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "calm_nest/network/i_http_server.h"
#include "calm_nest/object.h"
#include "io_runtime.h"
#include "network_settings.h"

namespace calm_nest::network {

class AcceptLoop;
class HttpRouter;
class HttpSessionRegistry;

// object_ids::kHttpServer: an HTTP/1.1 server (IHttpServer),
// plain or, with HttpServerOptions::tls, HTTPS with the TLS listeners' certificate settings.
// Handlers registered with AddHandler (before or after Start) are matched by exact path, the
// fallback handler takes the other paths; they run on the plug-in's threads and may answer later
// from any thread through their responder.
//
// Each session holds a slot of the budget of HttpServerOptions::role (per-source cap included: an
// HTTP peer never authenticates at this layer), given back when the session is destroyed.
//
// Created by the factory, held by users through shared_ptr; the destructor stops it. Every entry
// point may be called from any thread. m_mutex guards the running state (m_accept, m_sessions,
// m_runtime_use); Stop releases it before closing the listening socket and the sessions.
class HttpServer final : public BaseObject, public IHttpServer {
 public:
  HttpServer();
  explicit HttpServer(NetworkSettings settings);
  ~HttpServer() override;

  bool Start(uint32_t port) override;
  bool Stop() override;
  bool IsStarted() override;
  void AddHandler(std::string_view path, HttpHandler handler) override;
  void SetOptions(HttpServerOptions options) override;
  void SetFallbackHandler(HttpHandler handler) override;
  void SetErrorFormatter(HttpErrorFormatter formatter) override;
  std::vector<ListenerCounters> GetListenerCounters() override;

  // The port listened on (the system's choice when started with port 0); 0 while stopped.
  uint16_t GetLocalPort();

 private:
  const std::optional<NetworkSettings> m_fixed_settings;
  const std::shared_ptr<HttpRouter> m_router;
  std::mutex m_mutex;
  HttpServerOptions m_options;                      // guarded by m_mutex
  std::unique_ptr<IoRuntimeUse> m_runtime_use;      // guarded by m_mutex
  std::shared_ptr<AcceptLoop> m_accept;             // guarded by m_mutex
  std::shared_ptr<HttpSessionRegistry> m_sessions;  // guarded by m_mutex
};

}  // namespace calm_nest::network
