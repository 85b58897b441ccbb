// The REST API as users reach it: the real launcher with every product plug-in, calmnest-device
// over a real socket, keys made by calmnest-apikey, and HTTP over loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "e2e_server.h"
#include "scoped_umask.h"

namespace calm_nest::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The device registers with this text and a relay client must present the same one to be admitted.
// The tests pass the base64 form as it stands, both on the device's command line and to
// MakePasswordField.
constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
constexpr char kDeviceId[] = "00112233445566778899AABBCCDDEEFF";
// The same id in the lower case in which the server reports it. Paths are asked in both cases, so
// the tests also show that the case of an id in a path does not matter.
constexpr char kDeviceIdLower[] = "00112233445566778899aabbccddeeff";
constexpr auto kHttpTimeout = 20s;

// One parsed answer. Header names are kept as the server spelled them and the map compares case,
// so a lookup must use that exact spelling; of a repeated header the last value stays.
struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing. Check is_object() or the status before subscripting, because a subscript on a
  // discarded value does throw.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Sends `raw` bytes as they stand (possibly not HTTP at all) and reads one HTTP answer. A writer
// thread keeps sending while the answer is read, so a server that answers before the whole request
// arrived is seen doing so.
std::optional<HttpAnswer> RawExchange(uint16_t port, std::string raw, bool tls = false) {
  // An empty result means that no HTTP answer came: the connection, the handshake or the read
  // failed. An answer with an error status is still a value, so callers test the two separately.
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // Any certificate is accepted, so the exchange works with whatever the server under test
  // presents. What is tested is the HTTPS transport, not the server's identity.
  context.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> tls_stream(io, context);
  beast::tcp_stream plain(io);
  // Both streams are built but just one is connected. This reference lets the connecting code
  // below serve the two transports.
  beast::tcp_stream& lowest = tls ? beast::get_lowest_layer(tls_stream) : plain;
  boost::system::error_code error;
  lowest.expires_after(kHttpTimeout);
  lowest.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  if (error) return std::nullopt;
  if (tls) {
    tls_stream.handshake(asio::ssl::stream_base::client, error);
    if (error) return std::nullopt;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's default limit for response bodies to 64 MiB, so a large answer is not
  // taken for a failed read.
  parser.body_limit(64 * 1024 * 1024);
  if (tls) {
    // One TLS session cannot be written and read from two threads: write first, then read.
    asio::write(tls_stream, asio::buffer(raw), error);
    // A failed write skips the read, so over TLS a server that closes before it has taken the
    // whole request yields an empty result. Cases that count on an early answer need the plain
    // connection.
    if (!error) http::read(tls_stream, buffer, parser, error);
  } else {
    // The write error is dropped on purpose: a server that refuses a 10 MB body may close while it
    // is still being sent. Whether the exchange succeeded is decided by the read alone.
    std::thread writer([&] {
      boost::system::error_code ignored;
      asio::write(plain, asio::buffer(raw), ignored);
    });
    http::read(plain, buffer, parser, error);
    // The server shuts its side after an error answer; closing ours ends the writer.
    boost::system::error_code ignored;
    plain.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    // The thread uses `raw` and `plain` by reference, so it must end before this function returns.
    // The shutdown has to come first: a writer blocked on a full send buffer would otherwise keep
    // the join waiting.
    writer.join();
  }
  if (error) return std::nullopt;
  HttpAnswer answer;
  answer.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    answer.headers[std::string(field.name_string())] = std::string(field.value());
  }
  answer.body = parser.get().body();
  return answer;
}

// Builds the request text without checking or escaping anything, so a test can send a target such
// as "/api/v1/%2e%2e/metrics" exactly as written. Request("GET", "/healthz") gives the request
// line, Host, Connection: close and the blank line, with no body.
std::string Request(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = {}) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  // A PUT states its length even when the body is empty, as "Content-Length: 0". Other methods get
  // the header only with a body, so a plain GET carries none.
  if (!body.empty() || method == "PUT")
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}

// Runs one launcher with the REST API on a loopback port of its own and gives the tests what an
// operator has: the key tool, a device process and HTTP calls. Call Ready() first, then make keys,
// then start the device. Keys and device become visible to the server some time after the helper
// returns, so the tests poll with WaitUntil or WaitForDevice before relying on them. Each call
// opens a new connection.
class RestServer {
 public:
  explicit RestServer(bool tls = false, std::string extra = {})
      : m_port(FreeLoopbackPort()), m_tls(tls), m_server(Options(m_port, tls, std::move(extra))) {}

  // Static because it runs in the constructor's initializer list, before m_server exists.
  static ServerOptions Options(uint16_t port, bool tls, std::string extra) {
    ServerOptions options;
    // `extra` is appended after the [RestApi] lines, so it must open with a section header of its
    // own, as in "[Database]\nKEEP_HISTORY=0\n"; without one its settings would land in [RestApi].
    // The keys file is a relative name, matching the directory in which the key tool is run.
    options.extra_settings = "[RestApi]\nPORT=" + std::to_string(port) +
                             "\nBIND_ADDRESS=127.0.0.1\nTLS=" + (tls ? "1" : "0") +
                             "\nAPI_KEYS_FILE=api_keys\nCALL_TIMEOUT_MS=10000\n" + extra;
    return options;
  }

  // `probe` answers 200 once the REST server is up: /healthz, or /livez where a service is down.
  bool Ready(const std::string& probe = "/healthz") {
    // Two stages: the launcher reports ready, then the probe is repeated until it answers 200. A
    // refused connection is an empty answer and just means another try. Where a configured service
    // is down, /healthz stays at 503 and this would time out.
    if (!m_server.WaitUntilReady()) return false;
    return WaitUntil([&] {
      auto answer = Call("GET", probe);
      return answer && answer->status == 200;
    });
  }

  // Makes a key with the real tool in the server's working directory.
  std::string MakeKey(const std::string& name, const std::string& scope) {
    // The tool writes to the keys file of a running server, which does not look at it at once. A
    // key returned here may still get 401 for a moment, so poll before the first call that must
    // succeed.
    ChildProcess tool(APIKEY_PATH, {"create", name, scope}, m_server.Dir().Path().string());
    const auto status = tool.Wait(kHttpTimeout);
    // Wait() gives no value on a time-out, which also differs from 0 and fails here. ASSERT cannot
    // be used in a function that returns a value, so after a failure the test goes on with
    // whatever the tool printed.
    EXPECT_EQ(status, 0) << tool.Stderr();
    // The line end is cut off because the key is pasted into an Authorization header, where a line
    // break would end the header early.
    std::string key = tool.Stdout();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
  }

  // Returns the tool's exit code, or -1 if it did not finish in time. The server notices the
  // removal later, so a caller must poll until the key gets 401.
  int Revoke(const std::string& name) {
    ChildProcess tool(APIKEY_PATH, {"revoke", name}, m_server.Dir().Path().string());
    return tool.Wait(kHttpTimeout).value_or(-1);
  }

  // An empty key sends no Authorization header and an empty body no Content-Type, so the short
  // forms of the call are anonymous GETs. Requests that need other headers are built with
  // Request() and sent through Raw().
  std::optional<HttpAnswer> Call(const std::string& method, const std::string& target,
                                 const std::string& key = {}, const std::string& body = {},
                                 const std::string& content_type = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
    if (!body.empty()) headers.emplace_back("Content-Type", content_type);
    return RawExchange(m_port, Request(method, target, headers, body), m_tls);
  }

  std::optional<HttpAnswer> Raw(std::string raw) {
    return RawExchange(m_port, std::move(raw), m_tls);
  }

  // Starts calmnest-device as a child process with the test device id.
  void StartDevice(const char* password = kPassword) {
    // On a second call the new process is started before the old ChildProcess object is destroyed.
    // Call KillDevice() first, or two processes with the same device id overlap.
    m_device = std::make_unique<ChildProcess>(
        DEVICE_PATH,
        std::vector<std::string>{"--port", std::to_string(m_server.DevicePort()), "--id", kDeviceId,
                                 "--password", password},
        m_server.Dir().Path().string());
  }
  // SIGKILL leaves the device no chance to say goodbye; the server learns of the loss from the
  // socket that the system closes. Waiting for the process makes sure it is gone before the caller
  // starts polling. Without a device this does nothing.
  void KillDevice() {
    if (!m_device) return;
    m_device->Signal(SIGKILL);
    m_device->Wait(kHttpTimeout);
  }

  // Repeats the condition with 50 ms pauses until it holds or the deadline passes. The clock is
  // looked at between tries, so a slow condition can run past the timeout. The condition may run
  // many times, so it must be harmless to repeat; many callers let it store its last answer for
  // the failure message.
  bool WaitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = kE2eWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Waits for two things at once: the server must know the key and the record must show the wanted
  // state. A 401 or 404 just means another try. With `connected` false the record must still
  // exist, so a device the server does not know satisfies neither value.
  bool WaitForDevice(const std::string& key, bool connected) {
    return WaitUntil([&] {
      auto answer = Call("GET", std::string("/api/v1/devices/") + kDeviceId, key);
      return answer && answer->status == 200 && answer->Json()["connected"] == connected;
    });
  }

  Server& Launcher() { return m_server; }

 private:
  // The order of these members matters: m_server is built from m_port, so the port must be
  // declared and chosen first.
  uint16_t m_port;
  bool m_tls;
  Server m_server;
  // Null until StartDevice(). Declared last so that it is destroyed first, while the server and
  // the directory the device runs in still exist.
  std::unique_ptr<ChildProcess> m_device;
};

// Checks that an error has the problem+json shape and that the status in the body agrees with the
// status line. The content type is compared whole, so an added charset would fail. An ASSERT in
// here leaves just this helper; the calling test continues.
void ExpectProblem(const HttpAnswer& answer, unsigned status, const std::string& context) {
  EXPECT_EQ(answer.status, status) << context << "\n" << answer.body;
  EXPECT_EQ(answer.headers.count("Content-Type") ? answer.headers.at("Content-Type") : "",
            "application/problem+json")
      << context;
  const nlohmann::json problem = answer.Json();
  // Stops before the subscripts below, which would throw on a body that is not a JSON object.
  ASSERT_TRUE(problem.is_object()) << context << "\n" << answer.body;
  EXPECT_EQ(problem["status"], status) << context;
  EXPECT_TRUE(problem["type"].is_string()) << context;
  EXPECT_TRUE(problem["title"].is_string()) << context;
  EXPECT_TRUE(problem["detail"].is_string()) << context;
}

// One long scenario on one server, since the metrics near the end count what the earlier steps
// did: one PUT answered 202, one client refused, one client admitted, one client read that reached
// the device. A step added before them that does any of these changes the expected samples.
TEST(RestEndToEnd, DevicesRegistersAndJournalWithAWriteReadBack) {
  RestServer server;
  ASSERT_TRUE(server.Ready()) << server.Launcher().Log();
  const std::string key = server.MakeKey("admin", "write");
  // Checked after the line end is cut off, so any extra text on the tool's standard output fails
  // here and not later as an unexplained 401.
  ASSERT_EQ(key.size(), 43u);
  server.StartDevice();
  ASSERT_TRUE(server.WaitForDevice(key, true)) << server.Launcher().Log();

  auto list = server.Call("GET", "/api/v1/devices", key);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200u) << list->body;
  // Copied out of the temporary that Json() returns, so the reference to its first element below
  // stays valid.
  const auto devices = list->Json()["devices"];
  ASSERT_EQ(devices.size(), 1u) << list->body;
  const auto& device = devices[0];
  EXPECT_EQ(device["id"], kDeviceIdLower);
  EXPECT_EQ(device["protocol"], "calmnest_protocol");
  EXPECT_EQ(device["ip"], "127.0.0.1");
  EXPECT_TRUE(device["first_connect"].is_string());
  // Null because this device has not been lost yet; a value here would mean that the server saw it
  // drop during start-up.
  EXPECT_TRUE(device["last_lost"].is_null());
  // The label is rebuilt from the two short numbers in the same record: 1 and 2 would give "ID:
  // [1, 2]". The expected text therefore follows the test device id if that changes.
  EXPECT_EQ(device["label"], "ID: [" + std::to_string(device["short_high"].get<int>()) + ", " +
                                 std::to_string(device["short_low"].get<int>()) + "]");
  auto connected = server.Call("GET", "/api/v1/devices?connected=true", key);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Json()["devices"].size(), 1u);
  auto disconnected = server.Call("GET", "/api/v1/devices?connected=false", key);
  ASSERT_TRUE(disconnected);
  EXPECT_EQ(disconnected->Json()["devices"].size(), 0u);
  // Pages of the list, after the filter.
  auto page = server.Call("GET", "/api/v1/devices?connected=true&limit=1", key);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200u) << page->body;
  EXPECT_EQ(page->Json()["devices"].size(), 1u);
  // The total counts the devices that pass the filter, not those on the page. The single match
  // fits on this page, so there is no next offset.
  EXPECT_EQ(page->Json()["total"], 1) << page->body;
  EXPECT_TRUE(page->Json()["next_offset"].is_null()) << page->body;
  // An offset just past the single device is not an error: the page is empty while the total still
  // says 1.
  page = server.Call("GET", "/api/v1/devices?offset=1", key);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Json()["devices"].empty()) << page->body;
  EXPECT_EQ(page->Json()["total"], 1) << page->body;
  // The server's search (id or label, any case) and order, before the page is cut.
  const std::string label = device["label"];
  // Each pair is a query and the number of devices it must find. substr(8, 10) of the lower-case
  // id is "4455667788", from its middle; substr(20) of the upper-case one is "AABBCCDDEEFF", which
  // checks that case is ignored. The label piece starts right after its "[". An empty q filters
  // nothing out.
  for (const auto& [query, found] : std::vector<std::pair<std::string, size_t>>{
           {"q=" + std::string(kDeviceIdLower).substr(8, 10), 1},
           {"q=" + std::string(kDeviceId).substr(20), 1},
           {"q=" + label.substr(5, 3) + "&sort=-label&limit=5", 1},
           {"q=ffffffffffffffffff", 0},
           {"q=&sort=last_lost", 1}}) {
    const auto found_list = server.Call("GET", "/api/v1/devices?" + query, key);
    ASSERT_TRUE(found_list);
    ASSERT_EQ(found_list->status, 200u) << query << ": " << found_list->body;
    EXPECT_EQ(found_list->Json()["devices"].size(), found) << query << ": " << found_list->body;
  }
  // The same list asked again with its tag is a 304 without a body.
  const std::string tag = list->headers.count("ETag") ? list->headers.at("ETag") : "";
  ASSERT_FALSE(tag.empty()) << list->body;
  // Sent through Raw() because Call() has no way to add If-None-Match. The 304 relies on the list
  // being unchanged since the first call, so nothing that alters the device may be put in between.
  auto again = server.Raw(Request("GET", "/api/v1/devices",
                                  {{"Authorization", "Bearer " + key}, {"If-None-Match", tag}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304u) << again->body;
  EXPECT_TRUE(again->body.empty()) << again->body;
  // The filtered list is empty and so differs from the one the tag was given for. A 304 here would
  // make a caller keep showing the wrong list.
  auto changed = server.Raw(Request("GET", "/api/v1/devices?connected=false",
                                    {{"Authorization", "Bearer " + key}, {"If-None-Match", tag}}));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200u) << "another list under the tag of the first";

  auto one = server.Call("GET", std::string("/api/v1/devices/") + kDeviceIdLower, key);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200u);
  EXPECT_TRUE(one->Json()["client_list"].is_array()) << one->body;

  // A range includes both ends, so "100-103,200" asks for five registers. The simulated device
  // answers an unwritten register with its own number, which is why 200 reads as 200.
  auto read = server.Call(
      "GET", std::string("/api/v1/devices/") + kDeviceId + "/registers?addresses=100-103,200", key);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->status, 200u) << read->body;
  EXPECT_EQ(read->Json(), nlohmann::json::parse(
                              R"({"registers": {"100": 100, "101": 101, "102": 102,
                                                "103": 103, "200": 200}})"));

  // 202 says that the write was accepted, not that the device holds the values, so they are polled
  // for below. 65535 is the largest value a 16-bit register takes.
  auto write = server.Call("PUT", std::string("/api/v1/devices/") + kDeviceId + "/registers", key,
                           R"({"registers": {"100": 5, "101": 65535}})");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 202u) << write->body;
  EXPECT_TRUE(server.WaitUntil([&] {
    auto back = server.Call(
        "GET", std::string("/api/v1/devices/") + kDeviceId + "/registers?addresses=100,101", key);
    return back && back->status == 200 &&
           back->Json() == nlohmann::json::parse(R"({"registers": {"100": 5, "101": 65535}})");
  })) << "the write was not read back";

  // The journal is read from the history database, which the writer fills a moment later.
  std::string lines;
  // The whole journal array is searched as text. `lines` lives outside the condition so that a
  // time-out can print what was last read.
  EXPECT_TRUE(server.WaitUntil([&] {
    auto journal = server.Call("GET", "/api/v1/journal", key);
    if (!journal || journal->status != 200) return false;
    lines = journal->Json()["journal"].dump();
    return lines.find("Incoming connection for DEVICES") != std::string::npos &&
           lines.find(" connected.") != std::string::npos;
  })) << lines;

  // A client with the wrong password shows in the hub's authentication failures.
  tools::ClientSettings client;
  client.endpoint = server.Launcher().ClientEndpoint(false);
  client.device = *tools::ParseDeviceId(kDeviceId);
  client.password = *tools::MakePasswordField("b3RoZXI=");
  client.client_key = tools::RandomClientKey();
  // The client is a temporary and is gone after this statement. Its single refusal is what the two
  // wrong_password samples below count.
  EXPECT_EQ(tools::CalmnestClient(client).Connect(kE2eWait).status,
            tools::AuthStatus::WrongPassword);

  // An admitted client's read goes to the device and back: the relay's latency histogram counts it.
  client.password = *tools::MakePasswordField(kPassword);
  client.client_key = tools::RandomClientKey();
  {
    tools::CalmnestClient reader(client);
    ASSERT_EQ(reader.Connect(kE2eWait).status, tools::AuthStatus::Accepted);
    // Registers 300 and 301 were not read earlier in this test, so the cache cannot answer and the
    // request has to go to the device.
    const tools::ReadReply reply = reader.Read({{300, 2}}, kE2eWait);
    ASSERT_EQ(reply.reply.status, tools::ReplyStatus::Answered)
        << tools::ToString(reply.reply.status);
  }

  auto metrics = server.Call("GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200u);
  // Samples that end in a newline pin the whole value: " 1\n" does not match 10. Those that begin
  // with one match at the start of a line, which keeps a HELP or TYPE comment naming the same
  // metric from passing for the sample.
  for (const char* sample :
       {"calmnest_client_refusals_total{reason=\"wrong_password\"} 1\n",
        "calmnest_device_refusals_total{reason=\"pinned_password\"} 0\n",
        "calmnest_device_connects_total 1\n", "calmnest_client_connects_total 1\n",
        "calmnest_request_duration_seconds_count{protocol=\"calmnest_protocol\"} 1\n",
        "calmnest_request_duration_seconds_bucket{protocol=\"calmnest_protocol\",le=\"+Inf\"} 1\n",
        "calmnest_build_info{version=\"", "\nprocess_open_fds ", "\nprocess_resident_memory_bytes ",
        "\nprocess_cpu_seconds_total ", "\nprocess_start_time_seconds "}) {
    EXPECT_NE(metrics->body.find(sample), std::string::npos) << sample << "\n" << metrics->body;
  }
  EXPECT_NE(metrics->body.find("calmnest_auth_failures_total{reason=\"wrong_password\"} 1\n"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("calmnest_devices_connected 1\n"), std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("calmnest_http_requests_total{code=\"202\"} 1\n"), std::string::npos)
      << metrics->body;
  // No [Mqtt] section is configured in this test, so the gauge is present and stays at 0.
  EXPECT_NE(metrics->body.find("calmnest_mqtt_connected 0\n"), std::string::npos);

  // The device goes away: reads are refused as offline and the record shows the loss.
  server.KillDevice();
  // The server needs a moment to notice the loss, so the read is repeated until it is refused.
  // After that the state is settled and the PUT below is sent just once.
  EXPECT_TRUE(server.WaitUntil([&] {
    auto gone = server.Call(
        "GET", std::string("/api/v1/devices/") + kDeviceId + "/registers?addresses=1", key);
    return gone && gone->status == 503;
  })) << server.Launcher().Log();
  auto offline = server.Call("PUT", std::string("/api/v1/devices/") + kDeviceId + "/registers", key,
                             R"({"registers": {"1": 1}})");
  ASSERT_TRUE(offline);
  ExpectProblem(*offline, 503, "write to an offline device");

  const std::string log = server.Launcher().Log();
  EXPECT_EQ(log.find(key), std::string::npos) << "the key reached the log";
}

// The operator re-keys a device: once its pin is cleared (write key only), the next registration
// with another password is admitted and pins that one.
TEST(RestEndToEnd, ClearingAPinLetsTheDeviceRegisterWithANewPassword) {
  RestServer server;
  ASSERT_TRUE(server.Ready()) << server.Launcher().Log();
  const std::string key = server.MakeKey("admin", "write");
  const std::string reader = server.MakeKey("viewer", "read");
  const std::string pin = std::string("/api/v1/devices/") + kDeviceId + "/pin";
  // The server takes new keys at its next look at the keys file.
  for (const std::string& known : {key, reader}) {
    // Both keys are awaited before any DELETE. Otherwise the 404 and 403 expected below could turn
    // out as a 401 for a key not yet known.
    ASSERT_TRUE(server.WaitUntil([&] {
      const auto answer = server.Call("GET", "/api/v1/devices", known);
      return answer && answer->status == 200;
    }));
  }
  const auto unknown = server.Call("DELETE", pin, key);
  ASSERT_TRUE(unknown);
  ExpectProblem(*unknown, 404, "pin of a device never admitted");

  server.StartDevice();
  ASSERT_TRUE(server.WaitForDevice(key, true)) << server.Launcher().Log();
  server.KillDevice();
  // The record outlives the connection: it still answers 200, now with connected false. The pin is
  // cleared after the loss has been seen, so that the next registration is a fresh one.
  ASSERT_TRUE(server.WaitForDevice(key, false)) << server.Launcher().Log();

  // The refused attempt comes first on purpose. The DELETE after it gets 204 and not 404, which
  // shows that the read key left the pin in place.
  const auto read_only = server.Call("DELETE", pin, reader);
  ASSERT_TRUE(read_only);
  ExpectProblem(*read_only, 403, "a read key clearing a pin");
  const auto cleared = server.Call("DELETE", pin, key);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 204u) << cleared->body;

  // While the first password is pinned, a registration with another one is refused. Coming online
  // here therefore proves that the pin was really removed, not just that the DELETE was answered.
  server.StartDevice("bmI6NUZmL6BptB==");  // base64 of "new-secret"
  EXPECT_TRUE(server.WaitForDevice(key, true)) << server.Launcher().Log();
  std::string journal;
  EXPECT_TRUE(server.WaitUntil([&] {
    const auto answer = server.Call("GET", "/api/v1/journal", key);
    journal = answer ? answer->body : "";
    return journal.find("pin cleared") != std::string::npos;
  })) << journal;
}

// The journal kept in the database, read in pages by line id; and without the database, the
// in-memory journal with no cursors.
TEST(RestEndToEnd, TheJournalIsPagedFromTheDatabaseByLineId) {
  // The checks below compare several pages of the same journal, so they depend on its staying
  // quiet. Anything that writes another line after the first page was read would shift the ids and
  // counts.
  RestServer server;
  ASSERT_TRUE(server.Ready()) << server.Launcher().Log();
  const std::string key = server.MakeKey("viewer", "read");
  server.StartDevice();
  ASSERT_TRUE(server.WaitForDevice(key, true)) << server.Launcher().Log();

  // Two lines at least: the accepted connection and the admitted device.
  nlohmann::json newest;
  // A page without a cursor holds the newest lines, oldest of them first, so the admission must be
  // the second of two. The size is checked before the index, because the writer may have stored
  // just one line so far.
  ASSERT_TRUE(server.WaitUntil([&] {
    const auto answer = server.Call("GET", "/api/v1/journal?limit=2", key);
    if (!answer || answer->status != 200) return false;
    newest = answer->Json();
    return newest["events"].size() == 2u &&
           newest["events"][1]["text"].get<std::string>().find(" connected.") != std::string::npos;
  })) << newest.dump();
  EXPECT_EQ(newest["source"], "database");
  const auto& admitted = newest["events"][1];
  EXPECT_EQ(admitted["kind"], "device_admitted");
  EXPECT_EQ(admitted["device"], kDeviceIdLower);
  EXPECT_EQ(admitted["ip"], "127.0.0.1");
  const int64_t last = admitted["id"].get<int64_t>();
  const int64_t first = newest["events"][0]["id"].get<int64_t>();
  EXPECT_LT(first, last);
  EXPECT_EQ(newest["next_after"], last);
  EXPECT_EQ(newest["next_before"], first);

  // Following from the newest line: nothing new, the same cursor back.
  const auto follow = server.Call("GET", "/api/v1/journal?after=" + std::to_string(last), key);
  ASSERT_TRUE(follow);
  ASSERT_EQ(follow->status, 200u) << follow->body;
  EXPECT_TRUE(follow->Json()["events"].empty()) << follow->body;
  EXPECT_EQ(follow->Json()["next_after"], last);
  // Paging forward from the start reaches the same lines in order.
  const auto from_start = server.Call("GET", "/api/v1/journal?after=0&limit=1000", key);
  ASSERT_TRUE(from_start);
  const auto all = from_start->Json()["events"];
  // Guards the size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 1]["id"], last);
  EXPECT_EQ(all[all.size() - 2]["id"], first);
  // Paging back from the oldest line of the newest page.
  const auto older = server.Call("GET", "/api/v1/journal?before=" + std::to_string(first), key);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->status, 200u);
  // `before` leaves out the line it names, so the two lines of the newest page are missing here:
  // of 5 lines in all, 3 are older.
  EXPECT_EQ(older->Json()["events"].size(), all.size() - 2);

  // A limit must be a number from 1 to 1000, a cursor must not be negative, and the two directions
  // cannot be combined in one request.
  for (const char* bad : {"limit=0", "limit=1001", "limit=x", "after=-1", "after=1&before=2"}) {
    const auto answer = server.Call("GET", std::string("/api/v1/journal?") + bad, key);
    ASSERT_TRUE(answer) << bad;
    ExpectProblem(*answer, 400, bad);
  }
}

TEST(RestEndToEnd, WithoutTheHistoryDatabaseTheJournalComesFromMemory) {
  RestServer server(false, "[Database]\nKEEP_HISTORY=0\n");
  ASSERT_TRUE(server.Ready()) << server.Launcher().Log();
  const std::string key = server.MakeKey("viewer", "read");
  server.StartDevice();
  ASSERT_TRUE(server.WaitForDevice(key, true)) << server.Launcher().Log();
  // Asked once, without polling: this journal is in memory and does not wait for the database
  // writer. With limit=1 it returns the newest line, the admission.
  const auto journal = server.Call("GET", "/api/v1/journal?limit=1", key);
  ASSERT_TRUE(journal);
  ASSERT_EQ(journal->status, 200u) << journal->body;
  const auto document = journal->Json();
  EXPECT_EQ(document["source"], "memory");
  ASSERT_EQ(document["journal"].size(), 1u);
  EXPECT_NE(document["journal"][0].get<std::string>().find(" connected."), std::string::npos)
      << journal->body;
  const auto paged = server.Call("GET", "/api/v1/journal?after=0", key);
  ASSERT_TRUE(paged);
  // 503 and not 400: the same cursor is valid when the database is kept, so what is lacking is the
  // service behind it.
  ExpectProblem(*paged, 503, "a cursor without the database");
}

// /healthz names what is down and answers 503 then, in the shape of its 200; /livez stays 200.
TEST(RestEndToEnd, HealthNamesTheServiceThatIsDown) {
  {
    // This server has a scope of its own, so it is gone before the second one starts.
    RestServer server(false, "[Database]\nKEEP_HISTORY=0\n");
    ASSERT_TRUE(server.Ready()) << server.Launcher().Log();
    const auto health = server.Call("GET", "/healthz");
    ASSERT_TRUE(health);
    // A service that is not configured shows as "off" and does not count as down, so the status is
    // "ok" with both MQTT and the database unused.
    EXPECT_EQ(health->Json(), nlohmann::json::parse(R"({"status": "ok", "down": [],
        "checks": {"mqtt": "off", "database": "off", "cluster": "off"}})"))
        << health->body;
  }
  // A broker that is not there: MQTT is configured and disconnected.
  const uint16_t no_broker = FreeLoopbackPort();
  RestServer server(false, "[Mqtt]\nHOST=127.0.0.1\nPORT=" + std::to_string(no_broker) + "\n");
  // Waits on /livez, because with the broker absent /healthz keeps answering 503 and the default
  // probe would time out.
  ASSERT_TRUE(server.Ready("/livez")) << server.Launcher().Log();
  const auto health = server.Call("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503u) << health->body;
  // The database is "ok" here because history is kept unless the settings turn it off, as they did
  // for the first server.
  EXPECT_EQ(health->Json(), nlohmann::json::parse(R"({"status": "down", "down": ["mqtt"],
      "checks": {"mqtt": "down", "database": "ok", "cluster": "off"}})"))
      << health->body;
  const auto live = server.Call("GET", "/livez");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200u) << live->body;
}

// Sends a table of bad requests to one server and after each checks that it still serves. The
// counters at the end depend on the table, so a new case that ends in 413 or 431, or comes without
// a key, needs its count changed too.
TEST(RestEndToEnd, BadRequestsGetTheirProblemAndTheServerServesOn) {
  RestServer server;
  ASSERT_TRUE(server.Ready()) << server.Launcher().Log();
  const std::string key = server.MakeKey("admin", "write");
  const std::string reader = server.MakeKey("viewer", "read");
  const std::string revoked = server.MakeKey("old", "write");
  server.StartDevice();
  ASSERT_TRUE(server.WaitForDevice(key, true)) << server.Launcher().Log();
  ASSERT_EQ(server.Revoke("old"), 0);
  // The revoked key must be seen refused before the table runs; until the server looks at the keys
  // file again, it would still be accepted.
  ASSERT_TRUE(server.WaitUntil([&] {
    auto answer = server.Call("GET", "/api/v1/devices", revoked);
    return answer && answer->status == 401;
  }));

  const std::string registers = std::string("/api/v1/devices/") + kDeviceId + "/registers";
  const std::string auth = "Authorization: Bearer " + key + "\r\n";
  std::string many_addresses = "0";
  // Gives "0,1,...,9999", 48,889 characters in the request target, which is refused for its size
  // with 431. The same addresses as the range "0-9999" are short enough to be parsed, and get 400
  // for their number.
  for (int i = 1; i < 10000; ++i) many_addresses += "," + std::to_string(i);
  std::string flood;
  // A thousand headers of 113 to 115 bytes each, about 115 kB together, all of them well formed,
  // so it is their size that gets refused.
  for (int i = 0; i < 1000; ++i)
    flood += "X-Flood-" + std::to_string(i) + ": " + std::string(100, 'f') + "\r\n";
  // 10,485,760 bytes that are not valid JSON either. The expected 413 shows that the size is
  // judged before the content is parsed.
  const std::string ten_megabytes(10 * 1024 * 1024, '{');

  // `raw` holds the complete bytes to send, so a case need not be HTTP at all. An empty `header`
  // means that no particular header is expected.
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    std::string header;  // a header the answer must carry, "Name: value"
  };
  auto get = [&](const std::string& target, const std::string& with_key) {
    return Request("GET", target, {{"Authorization", "Bearer " + with_key}});
  };
  auto put = [&](const std::string& body, const std::string& type, const std::string& with_key) {
    return Request("PUT", registers,
                   {{"Authorization", "Bearer " + with_key}, {"Content-Type", type}}, body);
  };
  // Apart from the cases about keys, each API request carries a good write key, so the refusal
  // comes from the fault named. Likewise the read key sends a valid body, which leaves its scope
  // as the reason for the 403.
  const std::vector<Case> cases = {
      {"id with a letter beyond f", get("/api/v1/devices/00112233445566778899AABBCCDDEEFG", key),
       400, ""},
      {"id too short", get("/api/v1/devices/0011", key), 400, ""},
      {"unknown device", get("/api/v1/devices/ffffffffffffffffffffffffffffffff", key), 404, ""},
      {"malformed JSON", put("{\"registers\": {\"100\": ", "application/json", key), 400, ""},
      {"value out of range", put(R"({"registers": {"100": 70000}})", "application/json", key), 400,
       ""},
      {"not JSON", put("100=5", "text/plain", key), 415, ""},
      {"10 MB body", put(ten_megabytes, "application/json", key), 413, ""},
      {"10,000 addresses as a range", get(registers + "?addresses=0-9999", key), 400, ""},
      {"10,000 addresses listed", get(registers + "?addresses=" + many_addresses, key), 431, ""},
      {"no addresses", get(registers, key), 400, ""},
      {"page limit 0", get("/api/v1/devices?limit=0", key), 400, ""},
      {"unknown order", get("/api/v1/devices?sort=number", key), 400, ""},
      {"negative page offset", get("/api/v1/cluster?offset=-1", key), 400, ""},
      {"dot-dot in the path", get("/api/v1/devices/../journal", key), 400, ""},
      {"encoded dot-dot", get("/api/v1/%2e%2e/metrics", key), 400, ""},
      {"unknown method", Request("BREW", "/api/v1/devices", {{"Authorization", "Bearer " + key}}),
       405, "Allow: GET"},
      {"DELETE on registers", Request("DELETE", registers, {{"Authorization", "Bearer " + key}}),
       405, "Allow: GET, PUT"},
      {"POST on healthz", Request("POST", "/healthz", {}, "x"), 405, "Allow: GET"},
      {"header flood", "GET /api/v1/devices HTTP/1.1\r\nHost: x\r\n" + auth + flood + "\r\n", 431,
       ""},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, ""},
      {"no key", Request("GET", "/api/v1/devices"), 401,
       "WWW-Authenticate: Bearer realm=\"calmnest\""},
      {"other scheme", Request("GET", "/api/v1/devices", {{"Authorization", "Basic YTpi"}}), 401,
       ""},
      {"wrong key", get("/api/v1/devices", key + "x"), 401, ""},
      {"revoked key", get("/api/v1/devices", revoked), 401, ""},
      {"read key writing", put(R"({"registers": {"100": 1}})", "application/json", reader), 403,
       ""},
      {"unknown route", get("/api/v1/nothing", key), 404, ""},
      {"outside the API", Request("GET", "/index.html"), 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server.Raw(c.raw);
    ASSERT_TRUE(answer.has_value()) << c.name;
    ExpectProblem(*answer, c.status, c.name);
    if (!c.header.empty()) {
      // "Allow: GET, PUT" splits at index 5 into the name "Allow" and, two characters on, the
      // value "GET, PUT". The value is compared whole, so the order of the methods counts.
      const size_t colon = c.header.find(": ");
      const std::string name = c.header.substr(0, colon);
      ASSERT_TRUE(answer->headers.count(name)) << c.name;
      EXPECT_EQ(answer->headers.at(name), c.header.substr(colon + 2)) << c.name;
    }
    // A new connection after each case shows that a bad request harmed neither the process nor the
    // listening port. An ASSERT stops the test here, so the failure names the case that caused it.
    const auto health = server.Call("GET", "/healthz");
    ASSERT_TRUE(health.has_value()) << "not serving after " << c.name;
    EXPECT_EQ(health->status, 200u);
    EXPECT_EQ(health->Json()["status"], "ok") << health->body;
    const auto live = server.Call("GET", "/livez");
    ASSERT_TRUE(live.has_value()) << "not serving after " << c.name;
    // Compared as text and not as JSON, so even added white space would fail.
    EXPECT_EQ(live->body, R"({"status":"ok"})");
  }
  // A read key still reads.
  const auto read = server.Call("GET", registers + "?addresses=7", reader);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200u) << read->body;

  const auto metrics = server.Call("GET", "/metrics");
  ASSERT_TRUE(metrics);
  // The counts follow from the table: two requests without a usable key ("no key" and "other
  // scheme", as Basic credentials count as a missing key), one write with the read key, one 10 MB
  // body, and two oversized heads (the listed addresses and the header flood).
  for (const char* line : {"calmnest_auth_failures_total{reason=\"api_key_missing\"} 2\n",
                           "calmnest_auth_failures_total{reason=\"api_key_read_only\"} 1\n",
                           "calmnest_http_requests_total{code=\"413\"} 1\n",
                           "calmnest_http_requests_total{code=\"431\"} 2\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
  const std::string log = server.Launcher().Log();
  for (const std::string& secret : {key, reader, revoked}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a key reached the log";
  }
  const std::string keys_file = server.Launcher().Dir().Read("api_keys");
  // Walks the file line by line and takes the text after the last space as the digest. The loop
  // condition ends the walk at a final newline, so no empty last line is examined; an empty digest
  // would be "found" in any log.
  for (size_t pos = 0; pos < keys_file.size();) {
    const size_t end = keys_file.find('\n', pos);
    const std::string line = keys_file.substr(pos, end - pos);
    const std::string digest = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(log.find(digest), std::string::npos) << "a digest reached the log";
    // Without this break, npos + 1 would wrap to 0 and the walk would start again from the top of
    // the file.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
}

TEST(RestEndToEnd, HttpsWithTheServersCertificateAndRestOff) {
  {
    // Ready() and the calls below all go through a TLS handshake, so the probe already covers the
    // certificate.
    RestServer server(true);
    ASSERT_TRUE(server.Ready()) << server.Launcher().Log();
    const std::string key = server.MakeKey("admin", "read");
    // The keys file is looked at again at most once a second.
    std::optional<HttpAnswer> list;
    EXPECT_TRUE(server.WaitUntil([&] {
      list = server.Call("GET", "/api/v1/devices", key);
      return list && list->status == 200;
    }));
    ASSERT_TRUE(list);
    // Without paging parameters the answer holds the list alone, with no total and no next_offset,
    // and an empty list is [] and not null.
    EXPECT_EQ(list->body, R"({"devices":[]})");
  }
  {
    const uint16_t port = FreeLoopbackPort();
    ServerOptions options;
    // Port 0 switches the REST API off; it does not ask for a port to be picked.
    options.extra_settings = "[RestApi]\nPORT=0\n";
    Server server(options);
    ASSERT_TRUE(server.WaitUntilReady());
    ASSERT_TRUE(server.WaitForLog("REST API off")) << server.Log();
    EXPECT_FALSE(RawExchange(port, Request("GET", "/healthz")).has_value());
  }
}

// An operator's audit of a running server: a write through the API leaves an INFO line saying who
// wrote what, under the usual umask 022 the database and the log are closed to other users, a
// settings file others may read is called out when it holds a password, and a keys file that
// others may write is refused until it is mended.
TEST(RestEndToEnd, WritesAreLoggedAndTheServersFilesAreClosedToOthers) {
  // Set before the server starts, because a child process inherits the umask of its parent. Being
  // declared first, it is also destroyed after the server.
  ScopedUmask umask(022);
  constexpr char kBrokerPassword[] = "broker-pa55word";
  // The section names no HOST, and Ready() still gets its 200 from /healthz, so a password alone
  // does not make MQTT count as down.
  RestServer server(false, std::string("[Mqtt]\nPASSWORD=") + kBrokerPassword + "\n");
  ASSERT_TRUE(server.Ready()) << server.Launcher().Log();
  const std::string key = server.MakeKey("auditor", "write");
  server.StartDevice();
  ASSERT_TRUE(server.WaitForDevice(key, true)) << server.Launcher().Log();

  const auto write = server.Call("PUT", std::string("/api/v1/devices/") + kDeviceId + "/registers",
                                 key, R"({"registers": {"101": 65535, "100": 5}})");
  ASSERT_TRUE(write);
  ASSERT_EQ(write->status, 202u) << write->body;
  // The body names register 101 before 100, but the audit line lists them in ascending order, so
  // the text does not depend on how the request was written.
  const std::string audit = std::string("key \"auditor\" wrote device ") + kDeviceIdLower +
                            ": 2 registers 100=5 101=65535";
  ASSERT_TRUE(server.Launcher().WaitForLog(audit)) << server.Launcher().Log();
  std::string log = server.Launcher().Log();
  // Returns the whole log line around the first match, or an empty string if there is none. In
  // "a\nbcd\n" the fragment "c" is at 3 and the newline before it at 1, giving substr(2, 3),
  // "bcd". It reads `log` by reference, so `log` must be refreshed before looking for newer lines.
  const auto line_of = [&](const std::string& fragment) {
    const size_t at = log.find(fragment);
    if (at == std::string::npos) return std::string();
    const size_t start = log.rfind('\n', at);
    return log.substr(start == std::string::npos ? 0 : start + 1,
                      log.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
  };
  EXPECT_NE(line_of(audit).find("[INFO]"), std::string::npos) << line_of(audit);
  const std::string warning = line_of("holds secrets: Mqtt.PASSWORD");
  EXPECT_NE(warning.find("[WARNING]"), std::string::npos) << log;
  // 0644 is what umask 022 leaves of 0666, the mode of a settings file created with no special
  // care.
  EXPECT_NE(warning.find("mode 0644"), std::string::npos) << warning;
  EXPECT_EQ(log.find(kBrokerPassword), std::string::npos) << "the broker password reached the log";

  const auto& dir = server.Launcher().Dir().Path();
  const std::string database = (dir / "database/app_db.db").string();
  // A negative result is taken as "not there yet": the database file may appear after the server
  // is ready.
  ASSERT_TRUE(server.WaitUntil([&] { return PermissionBits(database.c_str()) >= 0; }));
  struct Expected {
    std::string path;
    int mode;
  };
  // The umask alone would give 0644 for files and 0755 for the directory. The stricter modes
  // expected here therefore have to be set by the server itself.
  for (const Expected& e : {Expected{database, 0640}, Expected{(dir / "logs").string(), 0750},
                            Expected{(dir / "logs/log.txt").string(), 0640}}) {
    EXPECT_EQ(PermissionBits(e.path.c_str()), e.mode) << e.path;
  }

  // A keys file the group may write is refused whole, and taken again once mended.
  const std::string keys = (dir / "api_keys").string();
  // Adds write permission for the group. The key inside is untouched and was accepted a moment
  // ago, so the 401 below comes from the file's mode.
  ASSERT_EQ(::chmod(keys.c_str(), 0664), 0);
  EXPECT_TRUE(server.WaitUntil([&] {
    const auto answer = server.Call("GET", "/api/v1/devices", key);
    return answer && answer->status == 401;
  })) << server.Launcher().Log();
  // Read again because line_of() searches this copy, which was taken before the refusal was
  // logged.
  log = server.Launcher().Log();
  const std::string refusal = line_of("API keys file \"api_keys\" refused: mode 0664");
  EXPECT_NE(refusal.find("[ERROR]"), std::string::npos) << log;
  // With the mode mended, the same key must work again without a restart and without being made
  // anew.
  ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);
  EXPECT_TRUE(server.WaitUntil([&] {
    const auto answer = server.Call("GET", "/api/v1/devices", key);
    return answer && answer->status == 200;
  })) << server.Launcher().Log();
}

}  // namespace
}  // namespace calm_nest::test
