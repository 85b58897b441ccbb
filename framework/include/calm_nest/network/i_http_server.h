#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calm_nest/network/listener_role.h"

namespace calm_nest {

// One received HTTP request. Slots 1 and 3 are not called by the system.
class IHttpRequest {
 public:
  virtual ~IHttpRequest() = default;
  virtual std::string_view GetMethod() = 0;  // 1
  virtual const std::string& GetBody() = 0;  // 2
  virtual std::string_view GetTarget() = 0;  // 3
  virtual std::string_view GetPath() = 0;    // 4
  virtual std::string_view GetQuery() = 0;   // 5
  // 6. The value of a request header, its name in any letter case; empty when absent.
  virtual std::string GetHeader(std::string_view /*name*/) { return {}; }
  // 7. The address of the peer that sent the request; empty when unknown.
  virtual std::string GetPeerAddress() { return {}; }
};

using HttpHeaders = std::unordered_map<std::string, std::string>;
// Sends the answer; may be called once, from any thread, also after the handler has returned.
using HttpResponder =
    std::function<void(const HttpHeaders& headers, std::string_view body, uint32_t status)>;
using HttpHandler =
    std::function<void(std::unique_ptr<IHttpRequest> request, HttpResponder respond)>;
// Fills in the headers and body of an answer the server makes without a handler: a malformed
// request (400), no handler for the path (404), a body over the limit (413), headers over their
// limit (431). Called on the server's threads; must not block.
using HttpErrorFormatter =
    std::function<void(uint32_t status, HttpHeaders& headers, std::string& body)>;

// How one HTTP server listens, given before Start. Zero and empty fields take the server's own
// settings.
struct HttpServerOptions {
  std::string bind_address;
  bool tls = false;  // HTTPS with the certificate and key the TLS listeners use
  uint64_t max_body_bytes = 0;
  uint32_t idle_timeout_ms = 0;
  // The connection budget the server draws on.
  ListenerRole role = ListenerRole::kUnassigned;
};

// HTTP server of the network plug-in. Handlers run on the plug-in's threads.
class IHttpServer {
 public:
  virtual ~IHttpServer() = default;
  virtual bool Start(uint32_t port) = 0;                                    // 1
  virtual bool Stop() = 0;                                                  // 2
  virtual bool IsStarted() = 0;                                             // 3
  virtual void AddHandler(std::string_view path, HttpHandler handler) = 0;  // 4
  // 5. Takes effect at the next Start.
  virtual void SetOptions(HttpServerOptions /*options*/) {}
  // 6. Serves every request whose path has no handler of its own.
  virtual void SetFallbackHandler(HttpHandler /*handler*/) {}
  // 7. Without one, the server's own answers have an empty body.
  virtual void SetErrorFormatter(HttpErrorFormatter /*formatter*/) {}
  // 8. The connection counters of every budgeted listener role of the plug-in this server belongs
  // to (not only this server's); any thread.
  virtual std::vector<ListenerCounters> GetListenerCounters() { return {}; }
};

}  // namespace calm_nest
