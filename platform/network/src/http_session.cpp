#include "http_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>

#include "calm_nest/log.h"
#include "io_runtime.h"

namespace calm_nest::network {

namespace http = boost::beast::http;

namespace {

// How long a closing connection reads and drops what the peer still sends, so that the peer
// receives the last answer before the socket closes.
constexpr std::chrono::seconds kLingerTimeout{1};
constexpr unsigned kDefaultHttpVersion = 11;
constexpr unsigned kStatusMin = 100;
constexpr unsigned kStatusMax = 999;
constexpr unsigned kStatusBadRequest = 400;
constexpr unsigned kStatusNotFound = 404;
constexpr unsigned kStatusPayloadTooLarge = 413;
constexpr unsigned kStatusInternalError = 500;

}  // namespace

void HttpRouter::AddHandler(std::string_view path, HttpHandler handler) {
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  std::lock_guard lock(m_mutex);
  m_handlers[std::string(path)] = std::move(shared);
}

std::shared_ptr<const HttpHandler> HttpRouter::Find(std::string_view path) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_handlers.find(std::string(path));
  return it == m_handlers.end() ? nullptr : it->second;
}

HttpRequest::HttpRequest(std::string method, std::string target, std::string body)
    : m_method(std::move(method)), m_target(std::move(target)), m_body(std::move(body)) {
  const std::string_view target_view = m_target;
  const size_t question = target_view.find('?');
  m_path = target_view.substr(0, question);
  if (question != std::string_view::npos) m_query = target_view.substr(question + 1);
}

// The state behind one responder: answers once, from any thread; answers 500 when the last copy
// of the responder goes away unanswered. Owns its session until it has answered. m_answered
// decides which caller answers; only that caller touches m_session afterwards.
class HttpResponseSlot {
 public:
  HttpResponseSlot(std::shared_ptr<HttpSession> session, unsigned version, bool keep_alive)
      : m_session(std::move(session)), m_version(version), m_keep_alive(keep_alive) {}
  ~HttpResponseSlot() {
    try {
      Answer({}, "", kStatusInternalError);
    } catch (...) {
      // Nothing can be reported from here; the session times out instead.
    }
  }
  HttpResponseSlot(const HttpResponseSlot&) = delete;
  HttpResponseSlot& operator=(const HttpResponseSlot&) = delete;

  void Answer(const HttpHeaders& headers, std::string_view body, uint32_t status) {
    if (m_answered.exchange(true)) return;
    auto session = std::move(m_session);
    auto response = std::make_shared<HttpSession::Response>();
    response->version(m_version);
    response->result(status >= kStatusMin && status <= kStatusMax ? status : kStatusInternalError);
    for (const auto& [name, value] : headers) response->set(name, value);
    response->body().assign(body.data(), body.size());
    response->keep_alive(m_keep_alive);
    response->prepare_payload();
    boost::asio::post(session->m_stream.get_executor(),
                      [session, response = std::move(response)]() mutable {
                        session->Send(std::move(response));
                      });
  }

 private:
  std::shared_ptr<HttpSession> m_session;  // kept alive until the answer is posted
  const unsigned m_version;
  const bool m_keep_alive;
  std::atomic<bool> m_answered{false};
};

HttpSession::HttpSession(boost::asio::ip::tcp::socket socket,
                         std::shared_ptr<const HttpRouter> router, HttpLimits limits)
    : m_stream(std::move(socket)), m_router(std::move(router)), m_limits(limits) {}

HttpSession::~HttpSession() { IoRuntime::Instance().RemoveConnection(); }

void HttpSession::Start() {
  boost::asio::post(m_stream.get_executor(), [self = shared_from_this()] { self->ReadRequest(); });
}

void HttpSession::Close() {
  boost::asio::post(m_stream.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
}

void HttpSession::ReadRequest() {
  m_parser.emplace();
  m_parser->body_limit(m_limits.max_body_bytes);
  m_parser->header_limit(kHttpHeaderLimitBytes);
  m_stream.expires_after(m_limits.idle_timeout);
  http::async_read(m_stream, m_buffer, *m_parser,
                   [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                     self->OnRead(error);
                   });
}

void HttpSession::OnRead(const boost::system::error_code& error) {
  if (error == http::error::body_limit) {
    SendStatus(kStatusPayloadTooLarge, false);
  } else if (error == http::error::end_of_stream || error == boost::asio::error::eof ||
             error == boost::beast::error::timeout ||
             error == boost::asio::error::operation_aborted) {
    CloseNow();
  } else if (error &&
             error.category() == http::make_error_code(http::error::bad_target).category()) {
    SendStatus(kStatusBadRequest, false);
  } else if (error) {
    CloseNow();
  } else {
    Dispatch();
  }
}

void HttpSession::Dispatch() {
  http::request<http::string_body> request = m_parser->release();
  const bool keep_alive = request.keep_alive();
  auto http_request =
      std::make_unique<HttpRequest>(std::string(request.method_string()),
                                    std::string(request.target()), std::move(request.body()));
  const auto handler = m_router->Find(http_request->GetPath());
  if (!handler || !*handler) {
    SendStatus(kStatusNotFound, keep_alive);
    return;
  }
  auto slot = std::make_shared<HttpResponseSlot>(shared_from_this(), request.version(), keep_alive);
  HttpResponder responder = [slot](const HttpHeaders& headers, std::string_view body,
                                   uint32_t status) { slot->Answer(headers, body, status); };
  try {
    (*handler)(std::move(http_request), std::move(responder));
  } catch (const std::exception& exception) {
    CALM_LOG(kLogError, std::string("HTTP handler threw: ") + exception.what());
    slot->Answer({}, "", kStatusInternalError);
  } catch (...) {
    CALM_LOG(kLogError, "HTTP handler threw");
    slot->Answer({}, "", kStatusInternalError);
  }
}

void HttpSession::SendStatus(unsigned status, bool keep_alive) {
  auto response = std::make_shared<Response>();
  response->version(m_parser ? m_parser->get().version() : kDefaultHttpVersion);
  response->result(status);
  response->keep_alive(keep_alive);
  response->prepare_payload();
  Send(std::move(response));
}

void HttpSession::Send(std::shared_ptr<Response> response) {
  m_stream.expires_after(m_limits.idle_timeout);
  http::async_write(
      m_stream, *response,
      [self = shared_from_this(), response](const boost::system::error_code& error, size_t) {
        if (error) {
          self->CloseNow();
        } else if (!response->keep_alive()) {
          self->Shutdown();
        } else {
          self->ReadRequest();
        }
      });
}

void HttpSession::Shutdown() {
  boost::system::error_code ignored;
  m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  m_stream.expires_after(kLingerTimeout);
  Drain();
}

void HttpSession::Drain() {
  m_stream.async_read_some(
      boost::asio::buffer(m_drain),
      [self = shared_from_this()](const boost::system::error_code& error, size_t) {
        if (error) {
          self->CloseNow();
        } else {
          self->Drain();
        }
      });
}

void HttpSession::CloseNow() {
  boost::system::error_code ignored;
  m_stream.socket().close(ignored);
}

}  // namespace calm_nest::network
