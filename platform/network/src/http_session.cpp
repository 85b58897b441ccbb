/*
 * Stores handlers by path and runs each HTTP connection as a chain of asynchronous steps. A
 * session goes from Start through ReadRequest, OnHead and OnRead to Dispatch, which calls the
 * handler. The answer comes back either through a response slot, from any thread, or from
 * SendStatus on the strand; both end in Send. Send then returns to ReadRequest or ends the
 * connection through Shutdown, Drain and CloseNow. The steps share one parser and one buffer,
 * which works because the next request is read only after the previous answer is written. Each
 * pending step captures a shared_ptr to the session, which keeps it alive.
 */
#include "http_session.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <exception>

#include "calm_nest/log.h"
#include "io_runtime.h"

namespace calm_nest::network {

namespace http = boost::beast::http;

namespace {

// How long a closing connection reads and drops what the peer still sends, so that the peer
// receives the last answer before the socket closes.
constexpr std::chrono::seconds kLingerTimeout{1};
// Beast writes a version as major * 10 + minor, so 11 is HTTP/1.1. Used when a status is sent
// before a parser exists.
constexpr unsigned kDefaultHttpVersion = 11;
constexpr unsigned kStatusMin = 100;
constexpr unsigned kStatusMax = 999;
constexpr unsigned kStatusBadRequest = 400;
constexpr unsigned kStatusNotFound = 404;
constexpr unsigned kStatusPayloadTooLarge = 413;
constexpr unsigned kStatusHeadersTooLarge = 431;
constexpr unsigned kStatusInternalError = 500;
constexpr unsigned kStatusNotImplemented = 501;
// HTTP/1.1 brought both the Host field and Transfer-Encoding; a 1.0 request naming a transfer
// coding is framed in a way its sender cannot mean.
constexpr unsigned kHttp11 = 11;
constexpr std::string_view kChunked = "chunked";
constexpr std::string_view kNoSniffField = "X-Content-Type-Options";
constexpr std::string_view kNoSniffValue = "nosniff";

// Answers the session makes itself, in place of a handler's, tell browsers not to guess their type
// either.
void MarkOwnAnswer(HttpHeaders& headers) {
  headers[std::string(kNoSniffField)] = std::string(kNoSniffValue);
}

// What the Transfer-Encoding lines of a request ask for, read together as one list of codings.
enum class TransferFraming { kNone, kChunked, kMalformed, kUnknownCoding };

// The ranges are spelled out, so the result does not depend on the locale and a negative char is
// simply not a token character.
bool IsTokenChar(char c) {
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kTokenSymbols.find(c) != std::string_view::npos;
}

// Strips spaces and tabs at both ends and returns a view into the same storage; text of nothing
// else gives an empty view.
std::string_view TrimWhitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t";
  const size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

// Only a single "chunked" as the last coding frames a body this server can read. "chunked"
// elsewhere, twice, with parameters, or no coding at all leaves the end of the body unknown; any
// other coding is one the server does not implement.
TransferFraming ReadTransferCodings(const http::fields& fields) {
  // Kept apart from the count of codings: a field holding only "," is present with zero codings,
  // which is malformed rather than absent.
  bool present = false;
  size_t codings = 0;
  size_t chunked = 0;
  bool chunked_last = false;
  bool unknown = false;
  // The counters live outside this loop, so a line "gzip" followed by a line "chunked" is judged
  // exactly like the single line "gzip, chunked".
  for (auto [line, end] = fields.equal_range(http::field::transfer_encoding); line != end; ++line) {
    present = true;
    std::string_view list(line->value().data(), line->value().size());
    for (;;) {
      const size_t comma = list.find(',');
      // Without a comma, substr(0, npos) takes the whole rest of the list, so the last element
      // needs no special case.
      const std::string_view element = TrimWhitespace(list.substr(0, comma));
      // Empty list elements are allowed and mean nothing.
      if (!element.empty()) {
        const size_t semicolon = element.find(';');
        const std::string_view name = TrimWhitespace(element.substr(0, semicolon));
        // An element such as ";q=1" has an empty name, and "chunked x" contains a space; both fail
        // here.
        if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
          return TransferFraming::kMalformed;
        }
        const bool is_chunked =
            boost::beast::iequals(boost::beast::string_view(name.data(), name.size()),
                                  boost::beast::string_view(kChunked.data(), kChunked.size()));
        if (is_chunked && semicolon != std::string_view::npos) return TransferFraming::kMalformed;
        ++codings;
        chunked += is_chunked ? 1 : 0;
        unknown = unknown || !is_chunked;
        // Overwritten by each non-empty element, so after the loops it describes the last one; a
        // trailing comma does not change it.
        chunked_last = is_chunked;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (!present) return TransferFraming::kNone;
  // "chunked, gzip" fails because chunked is not last, "chunked, chunked" because it counts 2.
  // "gzip, chunked" passes with codings 2 and chunked 1, and is then reported as an unknown
  // coding.
  if (codings == 0 || (chunked != 0 && (chunked != 1 || !chunked_last))) {
    return TransferFraming::kMalformed;
  }
  return unknown ? TransferFraming::kUnknownCoding : TransferFraming::kChunked;
}

// The status that refuses a request head whose host or body framing cannot be trusted (a request
// read one way here and another way by a proxy in front smuggles a second request), or 0 when its
// body may be read. `parser_chunked`: the parser's own reading of the framing, which must agree.
unsigned RefusalOf(const http::request_header<>& head, bool parser_chunked) {
  const size_t hosts = head.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= kHttp11)) return kStatusBadRequest;
  const TransferFraming framing = ReadTransferCodings(head);
  // Without Transfer-Encoding, reading any Content-Length is left to the parser.
  if (framing == TransferFraming::kNone) return 0;
  // Tested before the unknown-coding case, so "gzip" together with Content-Length gives 400, not
  // 501.
  if (head.count(http::field::content_length) != 0 || head.version() < kHttp11 ||
      framing == TransferFraming::kMalformed) {
    return kStatusBadRequest;
  }
  if (framing == TransferFraming::kUnknownCoding) return kStatusNotImplemented;
  return parser_chunked ? 0 : kStatusBadRequest;
}

}  // namespace

// Replaces an earlier handler of the same path. A request that already obtained the old one from
// Find keeps it alive through its shared_ptr. An empty handler is stored as it is, so Dispatch
// answers 404 for that path instead of using the fallback.
void HttpRouter::AddHandler(std::string_view path, HttpHandler handler) {
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  std::lock_guard lock(m_mutex);
  m_handlers[std::string(path)] = std::move(shared);
}

void HttpRouter::SetFallback(HttpHandler handler) {
  // An empty handler becomes nullptr, which removes the fallback.
  auto shared = handler ? std::make_shared<const HttpHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(m_mutex);
  m_fallback = std::move(shared);
}

void HttpRouter::SetErrorFormatter(HttpErrorFormatter formatter) {
  auto shared =
      formatter ? std::make_shared<const HttpErrorFormatter>(std::move(formatter)) : nullptr;
  std::lock_guard lock(m_mutex);
  m_formatter = std::move(shared);
}

// Returns shared ownership, so the handler stays valid after the lock is released even if another
// thread replaces it.
std::shared_ptr<const HttpHandler> HttpRouter::Find(std::string_view path) const {
  std::lock_guard lock(m_mutex);
  const auto it = m_handlers.find(std::string(path));
  return it == m_handlers.end() ? m_fallback : it->second;
}

void HttpRouter::FormatError(uint32_t status, HttpHeaders& headers, std::string& body) const {
  std::shared_ptr<const HttpErrorFormatter> formatter;
  {
    std::lock_guard lock(m_mutex);
    // Only the pointer is copied under the lock; a formatter that calls back into the router would
    // otherwise deadlock on the mutex.
    formatter = m_formatter;
  }
  if (formatter) (*formatter)(status, headers, body);
}

HttpRequest::HttpRequest(std::string method, std::string target, std::string body,
                         http::fields headers)
    : m_method(std::move(method)),
      m_target(std::move(target)),
      m_body(std::move(body)),
      m_headers(std::move(headers)) {
  // The views must refer to the member, not to the parameter, which has been moved from. They
  // point into m_target, which is why the class cannot be copied. For "/a?b=1?c" the path is "/a"
  // and the query "b=1?c"; without '?' the path is the whole target.
  const std::string_view target_view = m_target;
  const size_t question = target_view.find('?');
  m_path = target_view.substr(0, question);
  if (question != std::string_view::npos) m_query = target_view.substr(question + 1);
}

// Field names are compared without regard to case. A missing field and one with an empty value
// both return an empty string.
std::string HttpRequest::GetHeader(std::string_view name) {
  const auto found = m_headers.find(boost::beast::string_view(name.data(), name.size()));
  if (found == m_headers.end()) return {};
  return std::string(found->value());
}

// The state behind one responder: answers once, from any thread; answers 500 when the last copy
// of the responder goes away unanswered. Owns its session until it has answered. m_answered
// decides which caller answers; only that caller touches m_session afterwards.
template <typename Stream>
class HttpResponseSlot {
 public:
  using Session = BasicHttpSession<Stream>;

  HttpResponseSlot(std::shared_ptr<Session> session, unsigned version, bool keep_alive)
      : m_session(std::move(session)), m_version(version), m_keep_alive(keep_alive) {}
  // Does nothing if an answer was already given. An exception leaving a destructor would end the
  // process, hence the catch.
  ~HttpResponseSlot() {
    try {
      AnswerFailure();
    } catch (...) {
      // Nothing can be reported from here; the session times out instead.
    }
  }
  HttpResponseSlot(const HttpResponseSlot&) = delete;
  HttpResponseSlot& operator=(const HttpResponseSlot&) = delete;

  void Answer(const HttpHeaders& headers, std::string_view body, uint32_t status) {
    // The atomic exchange lets exactly one caller through; later or concurrent answers are dropped
    // silently.
    if (m_answered.exchange(true)) return;
    // Emptying the member means a responder that its handler keeps after answering no longer holds
    // the session open.
    auto session = std::move(m_session);
    auto response = std::make_shared<typename Session::Response>();
    response->version(m_version);
    // A status outside 100 to 999 is sent as 500, since Beast's result() throws on a code of more
    // than three digits.
    response->result(status >= kStatusMin && status <= kStatusMax ? status : kStatusInternalError);
    for (const auto& [name, value] : headers) response->set(name, value);
    response->body().assign(body.data(), body.size());
    // Set after the handler's headers, so that whether the connection stays open follows the
    // request. prepare_payload comes last because it derives the length field from the finished
    // body.
    response->keep_alive(m_keep_alive);
    response->prepare_payload();
    // The caller may be on any thread, while the stream may be used only on its strand. The task
    // owns both the session and the response until it runs.
    boost::asio::post(session->m_stream.get_executor(),
                      [session, response = std::move(response)]() mutable {
                        session->Send(std::move(response));
                      });
  }

  // Sends an empty body and does not go through the router's error formatter, unlike SendStatus.
  void AnswerFailure() {
    HttpHeaders headers;
    MarkOwnAnswer(headers);
    Answer(headers, "", kStatusInternalError);
  }

 private:
  std::shared_ptr<Session> m_session;  // kept alive until the answer is posted
  const unsigned m_version;
  const bool m_keep_alive;
  std::atomic<bool> m_answered{false};
};

template <typename Stream>
BasicHttpSession<Stream>::BasicHttpSession(boost::asio::ip::tcp::socket socket,
                                           std::shared_ptr<const HttpRouter> router,
                                           HttpLimits limits) requires(!kTls)
    : m_stream(std::move(socket)), m_router(std::move(router)), m_limits(limits) {}

// The stream refers to the context, so m_tls_context must stay declared before m_stream: it is
// then built first and destroyed last.
template <typename Stream>
BasicHttpSession<Stream>::BasicHttpSession(boost::asio::ip::tcp::socket socket,
                                           std::shared_ptr<boost::asio::ssl::context> tls_context,
                                           std::shared_ptr<const HttpRouter> router,
                                           HttpLimits limits) requires(kTls)
    : m_tls_context(std::move(tls_context)),
      m_stream(std::move(socket), *m_tls_context),
      m_router(std::move(router)),
      m_limits(limits) {}

// Lowers the runtime's count of open connections. Nothing in this class raises it, so the creator
// must have counted the connection beforehand.
template <typename Stream>
BasicHttpSession<Stream>::~BasicHttpSession() {
  IoRuntime::Instance().RemoveConnection();
}

// Must be called once the session is owned by a shared_ptr, because shared_from_this throws
// otherwise; the constructor therefore cannot start the work.
template <typename Stream>
void BasicHttpSession<Stream>::Start() {
  boost::asio::post(m_stream.get_executor(), [self = shared_from_this()] {
    if constexpr (kTls) {
      // Bounds the handshake alone; ReadRequest replaces this deadline with the idle time-out.
      self->Lowest().expires_after(self->m_limits.handshake_timeout);
      self->m_stream.async_handshake(boost::asio::ssl::stream_base::server,
                                     [self](const boost::system::error_code& error) {
                                       if (error) {
                                         self->CloseNow();
                                       } else {
                                         self->ReadRequest();
                                       }
                                     });
    } else {
      self->ReadRequest();
    }
  });
}

// Posting keeps the close from racing with a step running on the strand.
template <typename Stream>
void BasicHttpSession<Stream>::Close() {
  boost::asio::post(m_stream.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
}

template <typename Stream>
void BasicHttpSession<Stream>::ReadRequest() {
  // A Beast parser reads a single message, so each request gets a new one. m_buffer is kept, as it
  // may already hold the start of the next request.
  m_parser.emplace();
  m_parser->body_limit(m_limits.max_body_bytes);
  m_parser->header_limit(kHttpHeaderLimitBytes);
  // Also limits how long a kept-alive connection may wait for its next request.
  Lowest().expires_after(m_limits.idle_timeout);
  http::async_read_header(m_stream, m_buffer, *m_parser,
                          [self = shared_from_this()](const boost::system::error_code& error,
                                                      size_t) { self->OnHead(error); });
}

// The idle time-out set for the request keeps running while the body is read.
template <typename Stream>
void BasicHttpSession<Stream>::OnHead(const boost::system::error_code& error) {
  if (error) {
    OnRead(error);
    return;
  }
  const unsigned refusal = RefusalOf(m_parser->get(), m_parser->chunked());
  if (refusal != 0) {
    // The connection cannot be kept: the unread body is still in the stream and would be taken for
    // the next request.
    SendStatus(refusal, false);
    return;
  }
  // Continues with the same parser and buffer, which already hold the head and perhaps part of the
  // body.
  http::async_read(m_stream, m_buffer, *m_parser,
                   [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                     self->OnRead(error);
                   });
}

// Handles the outcome of both reads, since OnHead forwards its errors here. The order matters: the
// limit and end-of-stream errors belong to the same category as the parse errors tested later, so
// they must be picked out first.
template <typename Stream>
void BasicHttpSession<Stream>::OnRead(const boost::system::error_code& error) {
  if (error == http::error::body_limit) {
    SendStatus(kStatusPayloadTooLarge, false);
  } else if (error == http::error::header_limit) {
    SendStatus(kStatusHeadersTooLarge, false);
  } else if (error == http::error::end_of_stream || error == boost::asio::error::eof ||
             error == boost::beast::error::timeout ||
             error == boost::asio::error::operation_aborted) {
    // The peer has finished or the socket was closed by a time-out or by Close, so no answer is
    // attempted.
    CloseNow();
  } else if (error &&
             error.category() == http::make_error_code(http::error::bad_target).category()) {
    // bad_target serves only to name Beast's HTTP error category: any remaining error of that
    // category is answered 400, while transport errors just close.
    SendStatus(kStatusBadRequest, false);
  } else if (error) {
    CloseNow();
  } else {
    Dispatch();
  }
}

template <typename Stream>
void BasicHttpSession<Stream>::Dispatch() {
  http::request<http::string_body> request = m_parser->release();
  const bool keep_alive = request.keep_alive();
  // make_unique binds the moved fields by reference, so the method and target strings are copied
  // out before the constructor takes the fields.
  auto http_request = std::make_unique<HttpRequest>(
      std::string(request.method_string()), std::string(request.target()),
      std::move(request.body()), std::move(request.base()));
  // The lookup fails if the peer has already disconnected; the address then stays empty and the
  // request is still handled.
  boost::system::error_code peer_error;
  const auto peer = Lowest().socket().remote_endpoint(peer_error);
  if (!peer_error) http_request->SetPeerAddress(peer.address().to_string());
  const auto handler = m_router->Find(http_request->GetPath());
  if (!handler || !*handler) {
    // The body has been read in full by now, so the connection can carry another request after a
    // 404.
    SendStatus(kStatusNotFound, keep_alive);
    return;
  }
  auto slot =
      std::make_shared<HttpResponseSlot<Stream>>(shared_from_this(), request.version(), keep_alive);
  // Copies of the responder share this one slot. If the handler returns without answering or
  // keeping a copy, the slot dies at the end of Dispatch and answers 500.
  HttpResponder responder = [slot](const HttpHeaders& headers, std::string_view body,
                                   uint32_t status) { slot->Answer(headers, body, status); };
  try {
    (*handler)(std::move(http_request), std::move(responder));
  } catch (const std::exception& exception) {
    CALM_LOG(kLogError, std::string("HTTP handler threw: ") + exception.what());
    // Has no effect if the handler had answered before it threw. The exception's text goes to the
    // log, not to the peer.
    slot->AnswerFailure();
  } catch (...) {
    CALM_LOG(kLogError, "HTTP handler threw");
    slot->AnswerFailure();
  }
}

// Runs on the strand, so it calls Send directly, without a slot or a post.
template <typename Stream>
void BasicHttpSession<Stream>::SendStatus(unsigned status, bool keep_alive) {
  auto response = std::make_shared<Response>();
  response->version(m_parser ? m_parser->get().version() : kDefaultHttpVersion);
  response->result(status);
  HttpHeaders headers;
  std::string body;
  m_router->FormatError(status, headers, body);
  // Comes after the formatter, so a value it gave the same field is overwritten.
  MarkOwnAnswer(headers);
  for (const auto& [name, value] : headers) response->set(name, value);
  response->body() = std::move(body);
  response->keep_alive(keep_alive);
  response->prepare_payload();
  Send(std::move(response));
}

template <typename Stream>
void BasicHttpSession<Stream>::Send(std::shared_ptr<Response> response) {
  // The write gets its own full time-out; the earlier deadline has been running since the read
  // began.
  Lowest().expires_after(m_limits.idle_timeout);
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

template <typename Stream>
void BasicHttpSession<Stream>::Shutdown() {
  boost::system::error_code ignored;
  // Only the sending side is shut. Closing a socket with unread input can make TCP reset the
  // connection and lose the answer before the peer reads it.
  Lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  // Set once here and not in Drain, so a peer that keeps sending cannot extend the wait.
  Lowest().expires_after(kLingerTimeout);
  Drain();
}

// Reads from the TCP layer into a buffer that is overwritten each time, until the peer closes or
// the linger time-out fails the read.
template <typename Stream>
void BasicHttpSession<Stream>::Drain() {
  Lowest().async_read_some(
      boost::asio::buffer(m_drain),
      [self = shared_from_this()](const boost::system::error_code& error, size_t) {
        if (error) {
          self->CloseNow();
        } else {
          self->Drain();
        }
      });
}

// Closing cancels the pending operations; their handlers run with an error and let go of the
// session. Repeated calls are harmless, as the error is ignored.
template <typename Stream>
void BasicHttpSession<Stream>::CloseNow() {
  boost::system::error_code ignored;
  Lowest().socket().close(ignored);
}

// The member definitions are visible only in this source file, so each stream type in use must be
// instantiated here or linking fails.
template class BasicHttpSession<boost::beast::tcp_stream>;
template class BasicHttpSession<HttpTlsStream>;

}  // namespace calm_nest::network
