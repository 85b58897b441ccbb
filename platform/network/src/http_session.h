#pragma once

#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "calm_nest/network/i_http_server.h"

namespace calm_nest::network {

// Bound on the request line and headers together.
inline constexpr uint32_t kHttpHeaderLimitBytes = 16 * 1024;
inline constexpr size_t kDrainChunkBytes = 4 * 1024;

// The handlers of one HTTP server by exact path, the fallback for other paths and the formatter of
// the server's own answers. Shared by the server and its sessions; any thread. m_mutex guards the
// members; it is not held while a handler or the formatter runs.
class HttpRouter {
 public:
  void AddHandler(std::string_view path, HttpHandler handler);
  void SetFallback(HttpHandler handler);
  void SetErrorFormatter(HttpErrorFormatter formatter);
  // The handler of `path`, else the fallback, else nullptr.
  std::shared_ptr<const HttpHandler> Find(std::string_view path) const;
  // Headers and body of the server's own answer with `status`; empty without a formatter.
  void FormatError(uint32_t status, HttpHeaders& headers, std::string& body) const;

 private:
  mutable std::mutex m_mutex;
  std::unordered_map<std::string, std::shared_ptr<const HttpHandler>> m_handlers;
  std::shared_ptr<const HttpHandler> m_fallback;
  std::shared_ptr<const HttpErrorFormatter> m_formatter;
};

// One received request as handlers see it; owned by the handler it is given to.
class HttpRequest final : public IHttpRequest {
 public:
  HttpRequest(std::string method, std::string target, std::string body,
              boost::beast::http::fields headers = {});
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  std::string_view GetMethod() override { return m_method; }
  const std::string& GetBody() override { return m_body; }
  std::string_view GetTarget() override { return m_target; }
  // The target up to '?'.
  std::string_view GetPath() override { return m_path; }
  // The target after '?', empty without one.
  std::string_view GetQuery() override { return m_query; }
  std::string GetHeader(std::string_view name) override;
  std::string GetPeerAddress() override { return m_peer_address; }
  // Before the request is handed to its handler.
  void SetPeerAddress(std::string address) { m_peer_address = std::move(address); }

 private:
  const std::string m_method;
  const std::string m_target;
  const std::string m_body;
  std::string_view m_path;
  std::string_view m_query;
  const boost::beast::http::fields m_headers;
  std::string m_peer_address;
};

struct HttpLimits {
  uint64_t max_body_bytes = 0;
  std::chrono::milliseconds idle_timeout{0};
  std::chrono::milliseconds handshake_timeout{0};  // TLS sessions only
};

using HttpTlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// What the server's session list needs of a session of either kind.
class HttpSessionBase {
 public:
  virtual ~HttpSessionBase() = default;
  virtual void Close() = 0;
};

template <typename Stream>
class HttpResponseSlot;

// One HTTP/1.1 connection over plain TCP (boost::beast::tcp_stream) or TLS (HttpTlsStream, which
// first completes its handshake within the handshake time-out): reads a request (body capped, 413
// beyond it; headers capped, 431 beyond them), finds its handler (404 without one), hands it a
// responder, writes the answer, and reads the next request while the connection is kept alive.
// One request is in progress at a time. A request head is checked before its body is read: no
// Host in HTTP/1.1, two Hosts, or a body framing in doubt (a transfer coding with Content-Length or
// in HTTP/1.0, "chunked" not alone and last) is answered 400, any other transfer coding 501, and
// the connection is closed. Every answer the session makes itself carries
// X-Content-Type-Options: nosniff.
//
// Owned by shared_ptr by its pending operations, its posted tasks and the responder of the
// request in progress; the server refers to it weakly. Everything except Close runs on the stream's
// strand; Close and the responders may be called from any thread and post there. Holds one slot of
// the plug-in's connection cap, given back on destruction. A responder that is dropped unanswered
// answers 500.
template <typename Stream>
class BasicHttpSession final : public HttpSessionBase,
                               public std::enable_shared_from_this<BasicHttpSession<Stream>> {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  static constexpr bool kTls = std::is_same_v<Stream, HttpTlsStream>;

  BasicHttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<const HttpRouter> router,
                   HttpLimits limits) requires(!kTls);
  BasicHttpSession(boost::asio::ip::tcp::socket socket,
                   std::shared_ptr<boost::asio::ssl::context> tls_context,
                   std::shared_ptr<const HttpRouter> router, HttpLimits limits) requires(kTls);
  ~BasicHttpSession() override;
  BasicHttpSession(const BasicHttpSession&) = delete;
  BasicHttpSession& operator=(const BasicHttpSession&) = delete;

  void Start();
  void Close() override;

 private:
  friend class HttpResponseSlot<Stream>;
  using std::enable_shared_from_this<BasicHttpSession<Stream>>::shared_from_this;

  boost::beast::tcp_stream& Lowest() { return boost::beast::get_lowest_layer(m_stream); }
  void ReadRequest();
  void OnHead(const boost::system::error_code& error);
  void OnRead(const boost::system::error_code& error);
  void Dispatch();
  void SendStatus(unsigned status, bool keep_alive);
  void Send(std::shared_ptr<Response> response);
  // Ends the connection after the last answer: stops sending, drops further input for a moment.
  void Shutdown();
  void Drain();
  void CloseNow();

  const std::shared_ptr<boost::asio::ssl::context> m_tls_context;  // TLS sessions only
  Stream m_stream;
  const std::shared_ptr<const HttpRouter> m_router;
  const HttpLimits m_limits;
  boost::beast::flat_buffer m_buffer;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
  std::array<char, kDrainChunkBytes> m_drain;
};

using HttpSession = BasicHttpSession<boost::beast::tcp_stream>;
using HttpsSession = BasicHttpSession<HttpTlsStream>;

}  // namespace calm_nest::network
