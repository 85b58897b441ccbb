/*
 * Runs HttpServer on a loopback port and checks what a client receives: routing, limits, message
 * framing, keep-alive, late or missing answers, shutdown and TLS. The fixture starts a server with
 * an /echo handler that returns what it was given, and TearDown stops it. HttpTestClient sends
 * either a request built by Beast or raw bytes and reads one answer, keeping its connection
 * between calls so that tests can tell whether the server left it open. Tests needing other
 * handlers before Start build the server themselves and store it in the fixture.
 */
#include "http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "http_session.h"
#include "network_test_support.h"
#include "test_client.h"

namespace calm_nest::network::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

// A Beast HTTP/1.1 client on its own io_context; every exchange is bounded in time.
class HttpTestClient {
 public:
  // Success means only that the kernel completed the TCP handshake. The server may still close the
  // connection at once, which a caller learns from WaitClosed or from a failed request.
  bool Connect(uint16_t port) {
    boost::system::error_code error;
    m_stream.socket().connect({asio::ip::address_v4::loopback(), port}, error);
    return !error;
  }

  std::optional<Response> Request(
      http::verb method, const std::string& target, const std::string& body = {},
      bool keep_alive = true, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    // 11 is Beast's encoding of HTTP/1.1.
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "localhost");
    // set replaces a field of the same name, so repeated headers cannot be sent this way; the
    // framing tests pass raw bytes for that.
    for (const auto& [name, value] : fields) request.set(name, value);
    request.body() = body;
    request.keep_alive(keep_alive);
    // Must come after the body is assigned, because it derives Content-Length from the body's
    // size.
    request.prepare_payload();
    std::ostringstream text;
    text << request;
    return RawRequest(text.str());
  }

  // Sends `bytes` as they are and reads one answer.
  std::optional<Response> RawRequest(const std::string& bytes) {
    Response response;
    // Stays empty until a handler has run. The handlers write to locals by reference, which works
    // because run() below does not return before they are finished.
    std::optional<boost::system::error_code> result;
    // Set once for the whole exchange, so the write and the read share one time limit.
    m_stream.expires_after(kIoTimeout);
    asio::async_write(
        m_stream, asio::buffer(bytes), [&](const boost::system::error_code& error, size_t) {
          if (error) {
            result = error;
            return;
          }
          // The buffer is a member because a read may take in bytes beyond this answer; they are
          // kept for the next read on the same connection.
          http::async_read(m_stream, m_buffer, response,
                           [&](const boost::system::error_code& e, size_t) { result = e; });
        });
    // A context whose run() has ended for lack of work stays stopped. Without the restart, the
    // second exchange on a connection would return at once with no result.
    m_io.restart();
    m_io.run();
    // A failed write, a timeout, a close and an unparsable answer all give nullopt, so a test can
    // tell only that no complete answer came.
    if (!result || *result) return std::nullopt;
    return response;
  }

  // True when the server closes the connection.
  bool WaitClosed() {
    std::optional<boost::system::error_code> result;
    m_stream.expires_after(kIoTimeout);
    m_stream.async_read_some(asio::buffer(m_scratch),
                             [&](const boost::system::error_code& e, size_t) { result = e; });
    m_io.restart();
    m_io.run();
    // End of stream and a connection reset both count as closed. Received bytes give false, as
    // does the client's own timeout, so a server that merely stays silent does not pass.
    return result && *result && *result != beast::error::timeout;
  }

 private:
  asio::io_context m_io;
  // Built from m_io, so it has to be declared after it.
  beast::tcp_stream m_stream{m_io};
  beast::flat_buffer m_buffer;
  std::array<char, 1024> m_scratch;
};

constexpr uint64_t kBodyCap = 1024;

class HttpServerTest : public ::testing::Test {
 protected:
  // A failed assertion in here ends only this function, not the calling test, which then fails on
  // its own Connect.
  void StartServer(NetworkSettings settings = LoopbackSettings()) {
    m_server = std::make_shared<HttpServer>(settings);
    m_server->AddHandler("/echo", [](std::unique_ptr<IHttpRequest> request, HttpResponder respond) {
      // The answer puts method, path, query and body into one string, for example "POST /echo ?
      // a=1&b=2 : payload". An empty query leaves two spaces after the question mark.
      const std::string body = std::string(request->GetMethod()) + " " +
                               std::string(request->GetPath()) + " ? " +
                               std::string(request->GetQuery()) + " : " + request->GetBody();
      respond({{"Content-Type", "text/plain"}, {"X-Handler", "echo"}}, body, 200);
    });
    // Port 0 lets the system choose a free port, so it can be read back only after Start.
    ASSERT_TRUE(m_server->Start(0));
    m_port = m_server->GetLocalPort();
    ASSERT_NE(m_port, 0);
  }

  // A server whose body cap is kBodyCap.
  void StartCappedServer() {
    NetworkSettings settings = LoopbackSettings();
    settings.http_max_body_bytes = kBodyCap;
    StartServer(settings);
  }

  void TearDown() override {
    // The pointer is still null if a test ended before it created a server.
    if (m_server) m_server->Stop();
  }

  // Declared before m_server and therefore destroyed after it.
  InProcessCore m_core;
  std::shared_ptr<HttpServer> m_server;
  uint16_t m_port = 0;
};

TEST_F(HttpServerTest, HandlerSeesPathQueryAndBodyAndItsAnswerArrives) {
  StartServer();
  HttpTestClient client;
  ASSERT_TRUE(client.Connect(m_port));
  const auto response = client.Request(http::verb::post, "/echo?a=1&b=2", "payload");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->result_int(), 200u);
  EXPECT_EQ(response->body(), "POST /echo ? a=1&b=2 : payload");
  EXPECT_EQ((*response)["X-Handler"], "echo");
  EXPECT_EQ((*response)[http::field::content_type], "text/plain");
}

struct StatusCase {
  const char* name;
  const char* target;
  size_t body_size;
  unsigned expected;
  size_t header_padding = 0;
};

// Joins the plain fixture with WithParamInterface, so the tests with and without parameters share
// one server setup.
class HttpStatusTest : public HttpServerTest, public ::testing::WithParamInterface<StatusCase> {};

// A header of about `bytes`, for the bound on the request head; none for 0.
std::vector<std::pair<std::string, std::string>> PaddingHeader(size_t bytes) {
  if (bytes == 0) return {};
  return {{"X-Padding", std::string(bytes, 'p')}};
}

// The client writes the whole request before it reads. For LargeBodyOverCap that is 65536 bytes
// against a cap of 1024, so the server's 413 must still be readable after the client has sent
// everything; closing with unread input could reset the connection and lose the answer.
TEST_P(HttpStatusTest, AnswersWithTheExpectedStatus) {
  StartCappedServer();
  HttpTestClient client;
  ASSERT_TRUE(client.Connect(m_port));
  const auto response =
      client.Request(http::verb::post, GetParam().target, std::string(GetParam().body_size, 'b'),
                     true, PaddingHeader(GetParam().header_padding));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->result_int(), GetParam().expected);
}

// The cap is inclusive: 1024 bytes pass and 1025 give 413. The header rows lie on either side of
// 16384 bytes, with padding of 15360 leaving about 1 KiB for the request line and other fields,
// and 17408 exceeding the bound by itself. PrefixOfKnownPath shows that paths match as a whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpStatusTest,
    ::testing::Values(StatusCase{"KnownPath", "/echo", 0, 200},
                      StatusCase{"UnknownPath", "/missing", 0, 404},
                      StatusCase{"PrefixOfKnownPath", "/ech", 0, 404},
                      StatusCase{"UnknownPathWithQuery", "/missing?echo", 0, 404},
                      StatusCase{"BodyAtCap", "/echo", kBodyCap, 200},
                      StatusCase{"BodyOverCap", "/echo", kBodyCap + 1, 413},
                      StatusCase{"LargeBodyOverCap", "/echo", 64 * kBodyCap, 413},
                      // The request line and headers together may take 16 KiB.
                      StatusCase{"HeadersWithinTheBound", "/echo", 0, 200, 15 * 1024},
                      StatusCase{"HeadersOverTheBound", "/echo", 0, 431, 17 * 1024}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr unsigned kStatusOk = 200;
constexpr const char* kHello = "hello";
// The two spaces after the question mark are the empty query.
constexpr const char* kHelloEcho = "POST /echo ?  : hello";

// `body` as one chunk and the last chunk.
std::string Chunked(const std::string& body) {
  std::ostringstream text;
  // Chunk sizes are hexadecimal: "hello" becomes 5, CRLF, hello, CRLF, 0, CRLF, CRLF, and a body
  // of 1025 bytes is announced as 401. The body must not be empty, since a first chunk of size 0
  // would already end the message.
  text << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
  return text.str();
}

// A POST to /echo with `fields` (each line ending in CRLF) and `framed_body` as sent.
std::string Post10(const std::string& fields, const std::string& framed_body) {
  // The CRLF after the fields is the empty line that ends the head, so each field must bring its
  // own line ending. No Host is sent, as HTTP/1.0 does not require one.
  return "POST /echo HTTP/1.0\r\n" + fields + "\r\n" + framed_body;
}
std::string Post11(const std::string& fields, const std::string& framed_body) {
  return "POST /echo HTTP/1.1\r\nHost: localhost\r\n" + fields + "\r\n" + framed_body;
}

struct FramingCase {
  const char* name;
  std::string request;  // the bytes sent, as they are
  unsigned expected;
  bool closes;                 // else a second request on the connection is served
  const char* body = nullptr;  // the echo handler's answer, unchecked when null
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class HttpFramingTest : public HttpServerTest, public ::testing::WithParamInterface<FramingCase> {};

// Every answer of this table other than the echo handler's 200 is made by the session itself, and
// none of them may let a browser guess its type.
TEST_P(HttpFramingTest, AnswersClosesAndMarksItsOwnAnswers) {
  // The capped server is needed for the two rows whose body is one byte over kBodyCap.
  StartCappedServer();
  HttpTestClient client;
  ASSERT_TRUE(client.Connect(m_port));
  const auto response = client.RawRequest(GetParam().request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->result_int(), GetParam().expected);
  if (GetParam().body != nullptr) {
    EXPECT_EQ(response->body(), GetParam().body);
  }
  // The header is checked on refusals only, as the 200 answers come from the echo handler.
  if (GetParam().expected != kStatusOk) {
    EXPECT_EQ((*response)["X-Content-Type-Options"], "nosniff");
  }
  // A closing row must both announce the close in its answer and carry it out.
  if (GetParam().closes) {
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(client.WaitClosed());
  } else {
    // This also proves that the first message was consumed to its exact end: bytes left over from
    // its body would be parsed as the start of this request.
    const auto next = client.Request(http::verb::get, "/echo");
    ASSERT_TRUE(next.has_value()) << "the connection did not stay open";
    EXPECT_EQ(next->result_int(), kStatusOk);
  }
}

// Among the error rows only the 404 keeps the connection, since that request's end is known. A
// coding the server does not know gives 501, but 400 wins when the framing itself is
// contradictory: xchunked alone is 501, and xchunked with a Content-Length is 400. Chunked must
// appear once, last and without a parameter, and is refused on HTTP/1.0 even when keep-alive is
// asked for. Coding names are compared without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpFramingTest,
    ::testing::Values(
        FramingCase{"Http11WithHost", "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, false,
                    "GET /echo ?  : "},
        FramingCase{"ChunkedAlone", Post11("Transfer-Encoding: chunked\r\n", Chunked(kHello)), 200,
                    false, kHelloEcho},
        FramingCase{"ChunkedInAnyCase", Post11("Transfer-Encoding: ChUnKeD\r\n", Chunked(kHello)),
                    200, false, kHelloEcho},
        FramingCase{"ContentLengthAlone", Post11("Content-Length: 5\r\n", kHello), 200, false,
                    kHelloEcho},
        FramingCase{"Http10WithoutBodyCloses", "GET /echo HTTP/1.0\r\n\r\n", 200, true},
        FramingCase{"Http10KeepAliveStaysOpen",
                    "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false},
        FramingCase{"Http10ContentLength", Post10("Content-Length: 5\r\n", kHello), 200, true,
                    kHelloEcho},
        FramingCase{"UnknownPath", "GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, false},
        FramingCase{"Http11WithoutHost", "GET /echo HTTP/1.1\r\n\r\n", 400, true},
        FramingCase{"Http11TwoHosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
                    true},
        FramingCase{"Http10TwoHosts", "GET /echo HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400,
                    true},
        FramingCase{"UnknownCoding", Post11("Transfer-Encoding: xchunked\r\n", Chunked(kHello)),
                    501, true},
        FramingCase{"UnknownCodingBeforeChunked",
                    Post11("Transfer-Encoding: gzip, chunked\r\n", Chunked(kHello)), 501, true},
        FramingCase{"ChunkedNotLast",
                    Post11("Transfer-Encoding: chunked, identity\r\n", Chunked(kHello)), 400, true},
        FramingCase{"ChunkedTwice",
                    Post11("Transfer-Encoding: chunked, chunked\r\n", Chunked(kHello)), 400, true},
        FramingCase{"ChunkedOnTwoLines",
                    Post11("Transfer-Encoding: chunked\r\n"
                           "Transfer-Encoding: chunked\r\n",
                           Chunked(kHello)),
                    400, true},
        FramingCase{"ChunkedWithAParameter",
                    Post11("Transfer-Encoding: chunked;q=1\r\n", Chunked(kHello)), 400, true},
        FramingCase{"NoCoding", Post11("Transfer-Encoding: ,\r\n", Chunked(kHello)), 400, true},
        FramingCase{"QuotedCoding", Post11("Transfer-Encoding: \"chunked\"\r\n", Chunked(kHello)),
                    400, true},
        FramingCase{"UnknownCodingAndContentLength",
                    Post11("Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", kHello), 400,
                    true},
        FramingCase{"ChunkedAndContentLength",
                    Post11("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", Chunked(kHello)),
                    400, true},
        FramingCase{"ContentLengthAndChunked",
                    Post11("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", Chunked(kHello)),
                    400, true},
        FramingCase{
            "Http10Chunked",
            Post10("Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", Chunked(kHello)),
            400, true},
        FramingCase{"BadChunkSize",
                    Post11("Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"), 400,
                    true},
        FramingCase{"ContentLengthOverCap",
                    Post11("Content-Length: " + std::to_string(kBodyCap + 1) + "\r\n",
                           std::string(kBodyCap + 1, 'b')),
                    413, true},
        FramingCase{
            "ChunkedOverCap",
            Post11("Transfer-Encoding: chunked\r\n", Chunked(std::string(kBodyCap + 1, 'b'))), 413,
            true},
        FramingCase{"HeadersOverTheBound",
                    "GET /echo HTTP/1.1\r\nHost: localhost\r\nX-Flood: " +
                        std::string(kHttpHeaderLimitBytes, 'h') + "\r\n\r\n",
                    431, true},
        FramingCase{"NotHttp", "HELLO THERE\r\n\r\n", 400, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpServerTest, ConnectionWithoutARequestIsClosedAfterTheIdleTimeout) {
  constexpr std::chrono::milliseconds kIdle{500};
  NetworkSettings settings = LoopbackSettings();
  settings.http_idle_timeout_ms = static_cast<uint32_t>(kIdle.count());
  StartServer(settings);
  // The server's timer may start a moment before our connect call returns.
  constexpr std::chrono::milliseconds kEarly{20};
  HttpTestClient client;
  // Taken before the connect, so the measured time includes it and cannot come out short because
  // of a slow connect. The least accepted wait is 500 - 20 = 480 ms.
  const auto connecting = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.Connect(m_port));
  // The upper bound is the client's own timeout, which WaitClosed reports as false.
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - connecting, kIdle - kEarly);
}

// Every HTTP connection counts against MAX_CONNECTIONS of the plug-in.
TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  NetworkSettings settings = LoopbackSettings();
  settings.max_connections = 2;
  StartServer(settings);
  HttpTestClient first;
  HttpTestClient second;
  ASSERT_TRUE(first.Connect(m_port));
  ASSERT_TRUE(second.Connect(m_port));
  // A finished exchange proves that the server has accepted and counted the connection, which a
  // successful connect does not. Without these two requests the third connection might be judged
  // before the limit is reached.
  ASSERT_TRUE(first.Request(http::verb::get, "/echo").has_value());
  ASSERT_TRUE(second.Request(http::verb::get, "/echo").has_value());
  HttpTestClient refused;
  ASSERT_TRUE(refused.Connect(m_port));
  EXPECT_TRUE(refused.WaitClosed());
  EXPECT_TRUE(m_core.WaitForLog("connection limit of 2 reached"));
  // The refusal must leave the connections already admitted in working order.
  EXPECT_TRUE(first.Request(http::verb::get, "/echo").has_value());
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  StartServer();
  HttpTestClient client;
  ASSERT_TRUE(client.Connect(m_port));
  for (int i = 0; i < 3; ++i) {
    const auto response = client.Request(http::verb::get, "/echo?n=" + std::to_string(i));
    ASSERT_TRUE(response.has_value()) << "request " << i;
    EXPECT_EQ(response->body(), "GET /echo ? n=" + std::to_string(i) + " : ");
    EXPECT_TRUE(response->keep_alive());
  }
  // The last request asks for the close itself. The 404 is still delivered first, and only then
  // does the connection end.
  const auto last = client.Request(http::verb::get, "/missing", "", false);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->result_int(), 404u);
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(HttpServerTest, ResponderMayAnswerFromAnotherThreadLater) {
  StartServer();
  // Carries the responder out of the handler to the other thread. A promise can be set once, so
  // /later may be requested only once in this test.
  std::promise<HttpResponder> handed;
  m_server->AddHandler("/later", [&](std::unique_ptr<IHttpRequest>, HttpResponder respond) {
    handed.set_value(std::move(respond));
  });
  std::thread answerer([&] {
    // Blocks until the handler has run and returned its responder this way, so the answer is given
    // from outside the server's call to the handler.
    auto respond = handed.get_future().get();
    respond({{"X-Late", "yes"}}, "done later", 202);
    respond({}, "second answer is ignored", 200);
  });
  HttpTestClient client;
  ASSERT_TRUE(client.Connect(m_port));
  const auto response = client.Request(http::verb::get, "/later");
  answerer.join();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->result_int(), 202u);
  EXPECT_EQ(response->body(), "done later");
  EXPECT_EQ((*response)["X-Late"], "yes");
  // The connection must remain usable after the late answer and the surplus second call.
  const auto next = client.Request(http::verb::get, "/echo");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->result_int(), 200u);
}

TEST_F(HttpServerTest, HandlerThatThrowsOrDropsTheResponderGets500) {
  StartServer();
  m_server->AddHandler("/throws", [](std::unique_ptr<IHttpRequest>, HttpResponder) {
    throw std::runtime_error("handler failure");
  });
  // The responder is destroyed unanswered when the handler returns; the server has to notice this,
  // or the client would wait until its timeout.
  m_server->AddHandler("/drops", [](std::unique_ptr<IHttpRequest>, HttpResponder) {});
  HttpTestClient client;
  ASSERT_TRUE(client.Connect(m_port));
  // Both targets use one connection, so the second request also shows that a 500 does not close
  // it.
  for (const char* target : {"/throws", "/drops"}) {
    const auto response = client.Request(http::verb::get, target);
    ASSERT_TRUE(response.has_value()) << target;
    EXPECT_EQ(response->result_int(), 500u) << target;
    EXPECT_EQ((*response)["X-Content-Type-Options"], "nosniff") << target;
  }
  EXPECT_TRUE(m_core.HasLog("handler failure"));
}

TEST_F(HttpServerTest, StartFailsOnABusyPortAndStopClosesConnections) {
  StartServer();
  EXPECT_TRUE(m_server->IsStarted());
  // Tries the port that the fixture's server is listening on. Start must report the failure
  // through its result and leave the object not started.
  HttpServer second(LoopbackSettings());
  EXPECT_FALSE(second.Start(m_port));
  EXPECT_FALSE(second.IsStarted());
  EXPECT_TRUE(m_core.HasLog("port " + std::to_string(m_port) + ": Address already in use"));

  HttpTestClient idle;
  ASSERT_TRUE(idle.Connect(m_port));
  // Makes sure the server has accepted this connection before Stop, so that the close seen below
  // is that of an established session.
  ASSERT_TRUE(idle.Request(http::verb::get, "/echo").has_value());
  EXPECT_TRUE(m_server->Stop());
  EXPECT_FALSE(m_server->IsStarted());
  EXPECT_TRUE(idle.WaitClosed());
}

TEST_F(HttpServerTest, FallbackTakesOtherPathsAndSeesRequestHeaders) {
  // Replaces the use of StartServer, and storing it in the fixture still lets TearDown stop it.
  m_server = std::make_shared<HttpServer>(LoopbackSettings());
  m_server->AddHandler("/exact", [](std::unique_ptr<IHttpRequest>, HttpResponder respond) {
    respond({}, "exact", 200);
  });
  // The name is sent as Authorization and looked up in lower case, so the lookup must ignore case.
  // An absent header reads as an empty string, which is why the expected answer ends at the bar.
  m_server->SetFallbackHandler([](std::unique_ptr<IHttpRequest> request, HttpResponder respond) {
    respond({},
            std::string(request->GetPath()) + " " + request->GetHeader("authorization") + "|" +
                request->GetHeader("X-Absent"),
            200);
  });
  ASSERT_TRUE(m_server->Start(0));
  HttpTestClient client;
  ASSERT_TRUE(client.Connect(m_server->GetLocalPort()));
  const auto other =
      client.Request(http::verb::get, "/any/path?q=1", "", true, {{"Authorization", "Bearer abc"}});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->body(), "/any/path Bearer abc|");
  // A registered path takes precedence over the fallback.
  const auto exact = client.Request(http::verb::get, "/exact");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body(), "exact");
}

TEST_F(HttpServerTest, ServersOwnAnswersUseTheFormatter) {
  StartCappedServer();
  // The formatter fills in headers and body for answers the server makes itself; the status is
  // passed by value and stays the server's choice.
  m_server->SetErrorFormatter([](uint32_t status, HttpHeaders& headers, std::string& body) {
    headers["Content-Type"] = "application/problem+json";
    body = "{\"status\":" + std::to_string(status) + "}";
  });
  struct Case {
    std::string target;
    size_t body_size;
    std::vector<std::pair<std::string, std::string>> fields;
    unsigned expected;
  };
  // One answer from each stage: no handler for the path, a body over the cap, and a head over its
  // bound. The flood value alone is as long as the whole head may be, so the request line pushes
  // it over.
  const std::vector<Case> cases = {
      {"/missing", 0, {}, 404},
      {"/echo", kBodyCap + 1, {}, 413},
      {"/echo", 0, {{"X-Flood", std::string(kHttpHeaderLimitBytes, 'h')}}, 431},
  };
  for (const Case& c : cases) {
    // A new connection for each case, because the server closes after 413 and 431.
    HttpTestClient client;
    ASSERT_TRUE(client.Connect(m_port));
    const auto response =
        client.Request(http::verb::post, c.target, std::string(c.body_size, 'b'), true, c.fields);
    ASSERT_TRUE(response.has_value()) << c.expected;
    EXPECT_EQ(response->result_int(), c.expected);
    EXPECT_EQ(response->body(), "{\"status\":" + std::to_string(c.expected) + "}");
    EXPECT_EQ((*response)[http::field::content_type], "application/problem+json");
    // The formatter does not set this header, so the server must add it to formatted answers as
    // well.
    EXPECT_EQ((*response)["X-Content-Type-Options"], "nosniff");
  }
}

TEST_F(HttpServerTest, TlsOptionServesHttpsWithTheTlsListenersCertificate) {
  m_server = std::make_shared<HttpServer>(LoopbackSettings());
  // The second value turns TLS on for this server.
  m_server->SetOptions({"127.0.0.1", true, 0, 0});
  m_server->AddHandler("/secure", [](std::unique_ptr<IHttpRequest> request, HttpResponder respond) {
    respond({}, "over tls " + request->GetBody(), 200);
  });
  ASSERT_TRUE(m_server->Start(0));
  const uint16_t port = m_server->GetLocalPort();

  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // Lets the handshake go through with whatever certificate the server presents, including one
  // generated in the process, which no root certificate vouches for.
  context.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(io, context);
  beast::get_lowest_layer(stream).expires_after(kIoTimeout);
  beast::get_lowest_layer(stream).connect({asio::ip::address_v4::loopback(), port});
  // Comes after the TCP connect and before any HTTP bytes. These calls take no error_code, so a
  // failure throws and GoogleTest reports the test as failed.
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> request{http::verb::post, "/secure", 11};
  request.set(http::field::host, "localhost");
  request.body() = "hello";
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  Response response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response.body(), "over tls hello");

  // A plain HTTP client gets no HTTP answer from the TLS port.
  HttpTestClient plain;
  ASSERT_TRUE(plain.Connect(port));
  // The request text is not a TLS handshake message, so the server cannot get as far as reading
  // HTTP from it. Whether it closes or sends a TLS alert, the client finds no parsable answer.
  EXPECT_FALSE(plain.Request(http::verb::get, "/secure").has_value());
}

}  // namespace
}  // namespace calm_nest::network::test
