#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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
};

using HttpHeaders = std::unordered_map<std::string, std::string>;
// Sends the answer; may be called once, from any thread, also after the handler has returned.
using HttpResponder =
    std::function<void(const HttpHeaders& headers, std::string_view body, uint32_t status)>;
using HttpHandler =
    std::function<void(std::unique_ptr<IHttpRequest> request, HttpResponder respond)>;

// HTTP server of the network plug-in. Handlers run on the plug-in's threads.
class IHttpServer {
 public:
  virtual ~IHttpServer() = default;
  virtual bool Start(uint32_t port) = 0;                                    // 1
  virtual bool Stop() = 0;                                                  // 2
  virtual bool IsStarted() = 0;                                             // 3
  virtual void AddHandler(std::string_view path, HttpHandler handler) = 0;  // 4
};

}  // namespace calm_nest
