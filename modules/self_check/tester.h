#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "calm_nest/network/i_http_server.h"
#include "calm_nest/object.h"
#include "calm_nest/object_ids.h"
#include "self_check_settings.h"

namespace calm_nest::self_check {

inline constexpr std::string_view kTesterId = object_ids::kTester;
inline constexpr std::string_view kHttpServerId = object_ids::kHttpServer;
inline constexpr std::string_view kSelfCheckPath = "/";
inline constexpr std::string_view kSelfCheckBody = "{some data}";
inline constexpr uint32_t kSelfCheckStatus = 200;

// The start-up self-check: serves a fixed answer on "/" of the network plug-in's HTTP server, on
// the port of SelfCheck.HTTP_PORT, and prints every request it answers to the console. A port that
// cannot be listened on is logged and the server simply keeps running without it.
//
// Ownership: the core owns the tester from Start to Finish; the tester owns the HTTP server and
// stops it when destroyed. The request handler refers to nothing of the tester, so a request still
// being answered on the server's threads never reaches a destroyed tester.
//
// Threads: Test and the destructor run on the core's main thread; HandleRequest on the HTTP
// server's threads. m_mutex guards m_http_server; it is held across Test, which calls only into
// the core and the HTTP server, neither of which calls back into the tester.
class Tester : public BaseObject, public ITester {
 public:
  Tester() = default;
  // The settings its factory read at the start; before Test, on the core's main thread.
  void Configure(SelfCheckSettingsResult settings) { m_settings = std::move(settings); }
  ~Tester() override;

  Tester(const Tester&) = delete;
  Tester& operator=(const Tester&) = delete;

  // Creates and starts the HTTP server once; later calls do nothing.
  void Test() override;

  // The answer to one request on the self-check path: prints "request path = ..." with the
  // request's path, query and body (made safe for the console), at most one line a second (the
  // next line printed counts those left out; see LogLimiter), then answers kSelfCheckBody with
  // kSelfCheckStatus and no headers.
  static void HandleRequest(std::unique_ptr<IHttpRequest> request, HttpResponder respond);

 private:
  SelfCheckSettingsResult m_settings;  // written by Configure before Test
  std::mutex m_mutex;
  std::shared_ptr<IHttpServer> m_http_server;  // guarded by m_mutex; empty until Test created it
};

}  // namespace calm_nest::self_check
