// The cluster's views against the real launchers: two nodes on a nats-server with JetStream and a
// mosquitto broker, both started by the test, and a device on node A. Node B's REST API names the
// owner, /metrics carries each node's name, the device's admission reaches the journal stream,
// and MQTT hears the device from its owner only.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "child_process.h"
#include "cluster_key.h"
#include "cluster_support.h"
#include "e2e_server.h"
#include "message_proof.h"
#include "mqtt_test_support.h"
#include "nats_link.h"
#include "nats_test_client.h"
#include "temp_dir.h"

namespace calm_nest::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr auto kWait = kE2eWait;
constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
// The same 16 bytes as kDeviceHex, but in upper case. The simulator is given this form, while the
// REST answers, journal subjects and MQTT topics are compared with the lower-case one, so the two
// constants must change together.
constexpr char kDeviceId[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kDeviceHex[] = "00112233445566778899aabbccddeeff";
// The dispatcher's poll of registers 0-21 after admission; its request id depends on whether the
// MQTT side's first read went ahead of it.
constexpr char kAdmissionPoll[] = "ranges 0:22";
constexpr char kStream[] = "calmnest_journal";

// Reads the journal stream the way an operator's tool would: every stored message, by sequence.
class StreamReader {
 public:
  // A failed connection is not reported here. It leaves m_js null, so All() returns an empty list
  // and the waiting test fails with a count of 0 messages.
  explicit StreamReader(const NatsServer& server) {
    if (ConnectToTestNats(&m_connection, server) != NATS_OK) return;
    natsConnection_JetStream(&m_js, m_connection, nullptr);
  }
  // The JetStream context was made from the connection, so it goes first. The null checks cover a
  // constructor that returned early.
  ~StreamReader() {
    if (m_js != nullptr) jsCtx_Destroy(m_js);
    if (m_connection != nullptr) natsConnection_Destroy(m_connection);
  }
  // The payloads stored in `stream` from sequence 1 on, as JSON.
  std::vector<nlohmann::json> All(const char* stream) {
    std::vector<nlohmann::json> messages;
    if (m_js == nullptr) return messages;
    for (uint64_t sequence = 1;; ++sequence) {
      natsMsg* message = nullptr;
      if (js_GetMsg(&message, m_js, stream, sequence, nullptr, nullptr) != NATS_OK) break;
      const char* data = natsMsg_GetData(message);
      // Text and subject are copied because the library's pointers belong to the message, which is
      // destroyed below once the proof has been checked.
      std::string text(data != nullptr ? data : "",
                       static_cast<size_t>(natsMsg_GetDataLength(message)));
      std::string subject = natsMsg_GetSubject(message);
      // A line proves its node as every message between nodes does.
      const nats_cluster::Headers headers = nats_cluster::MessageHeaders(message);
      std::string prover;
      // CheckStored returns a value when it rejects the message, so an empty result means proven,
      // and `prover` then names the node.
      const bool proven =
          !m_checker.CheckStored({subject, "", &headers, text}, &prover).has_value();
      natsMsg_Destroy(message);
      auto parsed = nlohmann::json::parse(text, nullptr, false);
      // The underscored fields sit beside the message's own, so a test can check payload, subject
      // and prover on one object. An unproven message gets an empty prover, which can't match a
      // node name.
      parsed["_subject"] = subject;
      parsed["_proven_by"] = proven ? prover : std::string();
      messages.push_back(std::move(parsed));
    }
    return messages;
  }

 private:
  natsConnection* m_connection = nullptr;
  jsCtx* m_js = nullptr;
  // Takes the message keys from the test cluster's key file. If loading gives no keys,
  // default-constructed ones are used and construction still goes ahead.
  nats_cluster::MessageChecker m_checker{nats_cluster::LoadClusterKey(ClusterKeyFile())
                                             .keys.value_or(nats_cluster::ClusterKeys{})
                                             .messages,
                                         0};
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// Makes one blocking request on a connection of its own. Only a transport error gives nullopt; an
// HTTP refusal comes back as an answer with its status, so callers must check both. With an empty
// key no Authorization header is sent, which is how the tests read /metrics.
std::optional<HttpAnswer> HttpGet(uint16_t port, const std::string& target,
                                  const std::string& key = {}) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code error;
  stream.expires_after(std::chrono::seconds(20));
  stream.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
  if (error) return std::nullopt;
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "localhost");
  if (!key.empty()) request.set(http::field::authorization, "Bearer " + key);
  http::write(stream, request, error);
  if (error) return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, error);
  if (error) return std::nullopt;
  return HttpAnswer{response.result_int(), response.body()};
}

// Polls about every 50 ms until kWait has passed. The condition may run many times, so it must be
// repeatable; the tests' lambdas overwrite their captured results on each try.
bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try, so that a condition that came true during the final sleep still counts.
  return condition();
}

// The caller reads `log` while the device runs, so it should be declared before the returned
// simulator; locals and members are destroyed in reverse order, and the device then goes first.
std::unique_ptr<tools::DeviceSimulator> StartDevice(const Server& server, DeviceLog& log) {
  return StartSimulatedDevice(SimulatedDevice(server.DeviceEndpoint(false), kDeviceId, kPassword),
                              log);
}

// Each node publishes MQTT under a base topic of its own, so the test can tell who published what.
ServerOptions NodeOptions(const NatsServer& nats, const MosquittoBroker& broker,
                          const std::string& node) {
  ServerOptions options = ClusterNodeOptions(nats.Url(), node);
  // Appended, so settings already put there by ClusterNodeOptions stay. The tests look up the port
  // named REST with Port("REST"). For node-a the base topic becomes base-node-a.
  options.extra_settings +=
      "[RestApi]\nPORT = {port:REST}\nBIND_ADDRESS = 127.0.0.1\n"
      "[Mqtt]\nHOST = 127.0.0.1\nPORT = " +
      std::to_string(broker.Port()) + "\nBASE_TOPIC = base-" + node +
      "\nDISCOVERY = 0\nREGISTERS = 0-3\nPUBLISH_PERIOD_MS = 300\n";
  return options;
}

std::string MakeKey(const Server& server) {
  ChildProcess tool(APIKEY_PATH, {"create", "views", "read"}, server.Dir().Path().string());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns a string.
  EXPECT_EQ(tool.Wait(kWait), 0) << tool.Stderr();
  // The tool's output ends up in an HTTP header, where a trailing line break would spoil the
  // request, so line ends are stripped.
  std::string key = tool.Stdout();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

class ClusterViewsEndToEnd : public testing::Test {
 protected:
  // The recorder must be subscribed before any node starts, or early publications could escape the
  // counts checked later. The device starts once both nodes are ready, and on return node A has
  // claimed it with epoch 1, which the tests build on.
  void SetUp() override {
    ASSERT_TRUE(m_nats.Ready()) << m_nats.Output();
    ASSERT_TRUE(m_recorder.WaitSubscribed()) << m_broker.Log();
    m_a = std::make_unique<Server>(NodeOptions(m_nats, m_broker, "node-a"));
    m_b = std::make_unique<Server>(NodeOptions(m_nats, m_broker, "node-b"));
    ASSERT_TRUE(m_a->WaitUntilReady()) << m_a->Report();
    ASSERT_TRUE(m_b->WaitUntilReady()) << m_b->Report();
    m_key_b = MakeKey(*m_b);
    m_device = StartDevice(*m_a, m_device_log);
    ASSERT_TRUE(m_device_log.WaitFor(kAdmissionPoll)) << m_a->Report();
    ASSERT_TRUE(m_a->WaitForLog("claimed by this node, epoch 1")) << m_a->Report();
  }

  // The order of these members matters: the recorder needs the broker's port when it is
  // constructed, and destruction runs backwards, so the device goes first, then the nodes, then
  // the broker and the nats-server.
  NatsServer m_nats;
  MosquittoBroker m_broker;
  MqttRecorder m_recorder{m_broker.Port()};
  std::unique_ptr<Server> m_a;
  std::unique_ptr<Server> m_b;
  std::string m_key_b;
  DeviceLog m_device_log;
  std::unique_ptr<tools::DeviceSimulator> m_device;
};

TEST_F(ClusterViewsEndToEnd, RestOnTheOtherNodeNamesTheOwnerAndMetricsCarryTheNode) {
  nlohmann::json cluster;
  // The key file is read again within a second of its change; the claim reaches B's copy soon.
  ASSERT_TRUE(WaitUntil([&] {
    const auto answer = HttpGet(m_b->Port("REST"), "/api/v1/cluster", m_key_b);
    if (!answer || answer->status != 200) return false;
    cluster = nlohmann::json::parse(answer->body, nullptr, false);
    // Unparsable text gives a value that is not an object, and a missing "devices" reads as null
    // with size 0, so both lead to another try.
    return cluster.is_object() && cluster["devices"].size() == 1;
  })) << cluster.dump()
      << m_b->Report();
  EXPECT_EQ(cluster["cluster"], true);
  EXPECT_EQ(cluster["node"], "node-b");
  const nlohmann::json& device = cluster["devices"][0];
  EXPECT_EQ(device["id"], kDeviceHex);
  EXPECT_EQ(device["node"], "node-a");
  EXPECT_EQ(device["protocol"], "calmnest_protocol");
  EXPECT_EQ(device["epoch"], 1);
  // The question went to node B while A holds the device, so B lists it without calling it its
  // own.
  EXPECT_EQ(device["here"], false);
  EXPECT_TRUE(cluster["journal"].is_object()) << cluster.dump();

  // No waiting is needed here: the loop above has already seen B accept this key.
  const auto status = HttpGet(m_b->Port("REST"), "/api/v1/status", m_key_b);
  ASSERT_TRUE(status && status->status == 200);
  const auto status_json = nlohmann::json::parse(status->body, nullptr, false);
  EXPECT_EQ(status_json["cluster"], true);
  EXPECT_EQ(status_json["node"], "node-b");

  const auto metrics_a = HttpGet(m_a->Port("REST"), "/metrics");
  const auto metrics_b = HttpGet(m_b->Port("REST"), "/metrics");
  ASSERT_TRUE(metrics_a && metrics_b);
  // The trailing newline is part of the match, so a value of 10 can't pass for 1. The device
  // counts only on the node it is connected to: 1 on A, 0 on B.
  EXPECT_NE(metrics_a->body.find("calmnest_devices_connected{node=\"node-a\"} 1\n"),
            std::string::npos)
      << metrics_a->body;
  EXPECT_NE(metrics_b->body.find("calmnest_devices_connected{node=\"node-b\"} 0\n"),
            std::string::npos)
      << metrics_b->body;
  // The series has to be present with value 0, although no login has failed on B.
  EXPECT_NE(metrics_b->body.find("calmnest_auth_failures_total{node=\"node-b\",reason=\"wrong_"
                                 "password\"} 0\n"),
            std::string::npos)
      << metrics_b->body;
}

TEST_F(ClusterViewsEndToEnd, TheDevicesAdmissionReachesTheJournalStream) {
  StreamReader reader(m_nats);
  nlohmann::json admission;
  std::vector<nlohmann::json> seen;
  ASSERT_TRUE(WaitUntil([&] {
    // `seen` lives outside the lambda so that the failure message can tell an empty stream from
    // one without the wanted line.
    seen = reader.All(kStream);
    for (const auto& message : seen) {
      if (message.value("kind", "") == "device_admitted" && message.value("node", "") == "node-a") {
        admission = message;
        return true;
      }
    }
    return false;
  })) << seen.size()
      << " messages in the stream\n"
      << m_a->Report();
  EXPECT_EQ(admission["_subject"], std::string("calmnest.journal.node-a.") + kDeviceHex);
  EXPECT_EQ(admission["_proven_by"], "node-a") << "the line carries no proof of its node";
  EXPECT_EQ(admission["device"], kDeviceHex);
  // The line as the dashboard shows it, with the device's label.
  EXPECT_NE(admission["text"].get<std::string>().find("ID: ["), std::string::npos)
      << admission.dump();
  EXPECT_EQ(admission["time"].get<std::string>().size(), 20u) << admission.dump();
}

TEST_F(ClusterViewsEndToEnd, MqttHearsTheDeviceFromItsOwnerOnly) {
  const std::string a_state = std::string("base-node-a/") + kDeviceHex + "/state";
  const std::string a_availability = std::string("base-node-a/") + kDeviceHex + "/availability";
  const std::string b_state = std::string("base-node-b/") + kDeviceHex + "/state";
  const std::string b_availability = std::string("base-node-b/") + kDeviceHex + "/availability";
  ASSERT_TRUE(m_recorder.WaitLatest(a_availability, "online")) << m_recorder.Dump();
  ASSERT_TRUE(m_recorder.WaitCount(a_state, 1)) << m_recorder.Dump();
  // B must be known to be online on the broker first; otherwise the zero counts below could just
  // mean that it had not connected yet.
  ASSERT_TRUE(m_recorder.WaitLatest("base-node-b/bridge/node-b/state", "online"))
      << m_recorder.Dump();
  EXPECT_EQ(m_recorder.Count(b_state), 0u) << m_recorder.Dump();
  EXPECT_EQ(m_recorder.Count(b_availability), 0u) << m_recorder.Dump();

  // The device moves to node B: B publishes it from then on, and A leaves its availability to B
  // instead of announcing it offline.
  DeviceLog moved_log;
  // The first simulator is not stopped, so the same device id now appears on B while A still has
  // its own. The fresh log matters: the poll seen during A's admission can't satisfy the wait
  // below.
  auto moved = StartDevice(*m_b, moved_log);
  ASSERT_TRUE(moved_log.WaitFor(kAdmissionPoll)) << m_b->Report();
  ASSERT_TRUE(m_a->WaitForLog("is published by node node-b")) << m_a->Report();
  ASSERT_TRUE(m_recorder.WaitLatest(b_availability, "online")) << m_recorder.Dump();
  ASSERT_TRUE(m_recorder.WaitCount(b_state, 1)) << m_recorder.Dump();
  // Checked last, after A has logged the new owner and B has published. An "offline" from A
  // recorded by then would have replaced the "online" seen at the start.
  EXPECT_EQ(m_recorder.Latest(a_availability), "online") << m_recorder.Dump();
}

}  // namespace
}  // namespace calm_nest::test
