#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "calm_nest/network/http_server.h"

namespace calm_nest::network {

// Bound on the request line and headers together.
inline constexpr uint32_t kHttpHeaderLimitBytes = 16 * 1024;
inline constexpr size_t kDrainChunkBytes = 4 * 1024;

// The handlers of one HTTP server by exact path. Shared by the server and its sessions; any thread.
// m_mutex guards m_handlers; it is not held while a handler runs.
class HttpRouter {
 public:
  void AddHandler(std::string_view path, HttpHandler handler);
  std::shared_ptr<const HttpHandler> Find(std::string_view path) const;

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::string, std::shared_ptr<const HttpHandler>> m_handlers;
};

// One received request as handlers see it; owned by the handler it is given to.
class HttpRequest final : public IHttpRequest {
 public:
  HttpRequest(std::string method, std::string target, std::string body);
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  std::string_view GetMethod() override { return m_method; }
  const std::string& GetBody() override { return m_body; }
  std::string_view GetTarget() override { return m_target; }
  // The target up to '?'.
  std::string_view GetPath() override { return m_path; }
  // The target after '?', empty without one.
  std::string_view GetQuery() override { return m_query; }

 private:
  const std::string m_method;
  const std::string m_target;
  const std::string m_body;
  std::string_view m_path;
  std::string_view m_query;
};

struct HttpLimits {
  uint64_t max_body_bytes = 0;
  std::chrono::milliseconds idle_timeout{0};
};

// One HTTP/1.1 connection: reads a request (body capped, 413 beyond it), finds its handler (404
// without one), hands it a responder, writes the answer, and reads the next request while the
// connection is kept alive. One request is in progress at a time.
//
// Owned by shared_ptr by its pending operations, its posted tasks and the responder of the
// request in progress; the server refers to it weakly. Everything except Close runs on the stream's
// strand; Close and the responders may be called from any thread and post there. Holds one slot of
// the plug-in's connection cap, given back on destruction. A responder that is dropped unanswered
// answers 500.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  HttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<const HttpRouter> router,
              HttpLimits limits);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  void Start();
  void Close();

 private:
  friend class HttpResponseSlot;

  void ReadRequest();
  void OnRead(const boost::system::error_code& error);
  void Dispatch();
  void SendStatus(unsigned status, bool keep_alive);
  void Send(std::shared_ptr<Response> response);
  // Ends the connection after the last answer: stops sending, drops further input for a moment.
  void Shutdown();
  void Drain();
  void CloseNow();

  boost::beast::tcp_stream m_stream;
  const std::shared_ptr<const HttpRouter> m_router;
  const HttpLimits m_limits;
  boost::beast::flat_buffer m_buffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
  std::array<char, kDrainChunkBytes> m_drain;
};

}  // namespace calm_nest::network
