// Three servers joined over a nats-server without authentication or TLS, and someone on the bus
// without the cluster key (a raw NATS client of the test's own): injected frames, a forged claim,
// forged kicks, a genuine message sent again and forged client text change nothing, and each is
// counted.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "claim_record.h"
#include "cluster_key.h"
#include "cluster_support.h"
#include "e2e_server.h"
#include "in_process_core.h"
#include "message_proof.h"
#include "password_pin.h"
#include "raw_nats_client.h"

namespace calm_nest::test {
namespace {

using tools::AuthStatus;
using tools::ReplyStatus;

constexpr auto kWait = kE2eWait;
// What an injected message that went through would have answered within.
constexpr auto kNoAnswerWait = std::chrono::milliseconds(500);
constexpr char kPassword[] = "c2VjcmV0";           // base64 of "secret"
constexpr char kAttackerPassword[] = "b3RoZXI=";   // base64 of "other"
constexpr char kAttackerPasswordText[] = "other";  // what the hub hashes for it
constexpr char kDeviceId[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kDeviceSubject[] = "calmnest.device.00112233445566778899AABBCCDDEEFF";
constexpr char kKickSubject[] = "calmnest.kick.node-a";
constexpr char kAttackerInbox[] = "_INBOX.attacker";
constexpr char kAdmissionPoll[] = "ranges 0:22";
constexpr char kRest[] = "[RestApi]\nPORT = {port:REST}\nBIND_ADDRESS = 127.0.0.1\n";
constexpr uint16_t kRegister = 700;
constexpr int kForgedKicks = 50;

std::unique_ptr<tools::CalmnestClient> MakeClient(const Server& server, const char* password) {
  tools::ClientSettings settings;
  settings.endpoint = server.ClientEndpoint(false);
  settings.device = *tools::ParseDeviceId(kDeviceId);
  settings.password = *tools::MakePasswordField(password);
  settings.client_key = tools::RandomClientKey();
  return std::make_unique<tools::CalmnestClient>(settings);
}

// The value of `reason` in the node's calmnest_cluster_rejected_messages_total; -1 when absent.
int64_t Rejected(const Server& server, const std::string& node, const std::string& reason) {
  const std::string body = LoopbackHttpGet(server.Port("REST"), "/metrics");
  const std::string sample =
      "calmnest_cluster_rejected_messages_total{node=\"" + node + "\",reason=\"" + reason + "\"} ";
  const size_t at = body.find(sample);
  if (at == std::string::npos) return -1;
  return std::stoll(body.substr(at + sample.size()));
}

// The test support's poll, for as long as an end-to-end wait.
bool WaitUntil(const std::function<bool()>& condition) { return test::WaitUntil(condition, kWait); }

std::string Hex(const unsigned char* data, size_t size) { return nats_cluster::ToHex(data, size); }

class ClusterAttack : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_nats.Ready()) << m_nats.Output();
    for (const char* node : {"node-a", "node-b", "node-c"}) {
      ServerOptions options = ClusterNodeOptions(
          m_nats.Url(), node,
          // Frames over NATS, where the attacker sees and forges them: the path a node without
          // direct links uses, and the one the attacks below go for.
          "DIRECT_LINKS = 0\n");
      options.extra_settings += kRest;
      m_nodes.push_back(std::make_unique<Server>(options));
    }
    for (const auto& node : m_nodes) ASSERT_TRUE(node->WaitUntilReady()) << node->Report();
    m_device = StartSimulatedDevice(
        SimulatedDevice(A().DeviceEndpoint(false), kDeviceId, kPassword), m_device_log);
    ASSERT_TRUE(m_device_log.WaitFor(kAdmissionPoll)) << A().Report();
    ASSERT_TRUE(A().WaitForLog("claimed by this node, epoch 1")) << A().Report();
    ASSERT_TRUE(m_attacker.Ready());
    m_attacker.Subscribe("calmnest.>");
    m_attacker.Subscribe(std::string(kAttackerInbox) + ".>");
    ASSERT_TRUE(m_attacker.Flush());
    m_client = test::ConnectWhenClaimed([&] { return MakeClient(B(), kPassword); });
  }

  // The nodes stop cleanly, and in a sanitizer build nothing they did under attack was reported.
  void TearDown() override {
    m_client.reset();
    if (m_device) m_device->Stop();
    for (const auto& node : m_nodes) {
      node->Stop();
      const std::string errors = node->Launcher().Stderr();
      EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << node->Report();
      EXPECT_EQ(errors.find("runtime error:"), std::string::npos) << node->Report();
    }
  }

  Server& A() { return *m_nodes[0]; }
  Server& B() { return *m_nodes[1]; }
  Server& C() { return *m_nodes[2]; }

  int64_t RejectedOnA(const char* reason) { return Rejected(A(), "node-a", reason); }
  // Waits until node A counted `more` rejections of `reason` beyond `before`.
  bool CountedOnA(const char* reason, int64_t before, int64_t more) {
    return WaitUntil([&] { return RejectedOnA(reason) >= before + more; });
  }

  // The next message of `op` a node sent to the device's subject, with its genuine headers: what
  // a client's node sends for `send` (a frame of the client on node B by default).
  RawNatsClient::Message Capture(const std::function<void()>& send,
                                 const std::string& op = "frame") {
    while (m_attacker.Next(std::chrono::milliseconds(0))) {
    }
    send();
    while (auto message = m_attacker.Next(kWait)) {
      if (message->subject == kDeviceSubject && !message->payload.empty() &&
          message->headers.find("Calmnest-Op: " + op) != std::string::npos) {
        return *message;
      }
    }
    ADD_FAILURE() << "no message " << op << " of a client's node was seen on the bus";
    return {};
  }

  void Write(uint16_t value) {
    const auto replies = m_client->Write({{kRegister, value, value}}, kWait);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].reply.status, ReplyStatus::Answered) << A().Report() << B().Report();
  }
  uint16_t ReadBack() {
    const tools::ReadReply read = m_client->Read({{kRegister, 1}}, kWait);
    EXPECT_EQ(read.reply.status, ReplyStatus::Answered) << A().Report();
    return read.blocks.empty() || read.blocks[0].values.empty() ? 0 : read.blocks[0].values[0];
  }
  // Whether anything reached the attacker's own inbox (an answer to what it injected).
  bool AttackerAnswered() {
    while (auto message = m_attacker.Next(kNoAnswerWait)) {
      if (message->subject.rfind(kAttackerInbox, 0) == 0) return true;
    }
    return false;
  }

  // Open: the attacker needs no credentials; the nodes start with ALLOW_INSECURE_NATS = 1.
  NatsServer m_nats{NatsSecurity::Open};
  std::vector<std::unique_ptr<Server>> m_nodes;
  DeviceLog m_device_log;
  std::unique_ptr<tools::DeviceSimulator> m_device;
  RawNatsClient m_attacker{m_nats.Port()};
  std::unique_ptr<tools::CalmnestClient> m_client;
};

TEST_F(ClusterAttack, InjectedFramesAreNeitherRelayedNorAnsweredAndAreCounted) {
  const auto write = Capture([&] { Write(1111); });
  const auto read = Capture([&] { ReadBack(); });
  Write(2222);
  const int64_t before = RejectedOnA("mac");
  const std::vector<std::pair<std::string, std::string>> hand_made{
      {"Calmnest-Op", "frame"},
      {"Calmnest-Session", std::string(kAttackerInbox) + ".1"},
      {"Calmnest-Client", "00112233445566778899aabbccddeeff:1:0:0"},
      {"Calmnest-Protocol", "calmnest_protocol"},
      {"Calmnest-Ip", "10.6.6.6@evil"}};
  auto with_forged_proof = hand_made;
  with_forged_proof.insert(with_forged_proof.end(), {{"Calmnest-Node", "node-b"},
                                                     {"Calmnest-Boot", std::string(32, '0')},
                                                     {"Calmnest-Seq", "1"},
                                                     {"Calmnest-Time", "0"},
                                                     {"Calmnest-Mac", std::string(64, '0')}});
  const std::string reply = std::string(kAttackerInbox) + ".1.0";
  m_attacker.PublishWithHeaders(kDeviceSubject, reply, hand_made, write.payload);
  m_attacker.PublishWithHeaders(kDeviceSubject, reply, with_forged_proof, write.payload);
  m_attacker.PublishWithHeaders(kDeviceSubject, reply, hand_made, read.payload);
  m_attacker.Publish(kDeviceSubject, reply, write.payload);
  ASSERT_TRUE(m_attacker.Flush());
  EXPECT_TRUE(CountedOnA("mac", before, 4)) << A().Report();
  EXPECT_FALSE(AttackerAnswered());
  EXPECT_EQ(ReadBack(), 2222) << "an injected write reached the device";
  EXPECT_EQ(A().Log().find("10.6.6.6"), std::string::npos);
}

TEST_F(ClusterAttack, AGenuineMessageSentAgainIsDroppedAsAReplay) {
  const auto captured = Capture([&] { Write(3333); });
  Write(4444);
  const int64_t before = RejectedOnA("replay");
  m_attacker.PublishRaw(captured.subject, captured.reply, captured.headers, captured.payload);
  ASSERT_TRUE(m_attacker.Flush());
  EXPECT_TRUE(CountedOnA("replay", before, 1)) << A().Report();
  EXPECT_EQ(ReadBack(), 4444) << "the write sent again reached the device";
}

// The owner's admission request travels signed like every other message: one sent again (its
// sealed password and reply subject unchanged) is dropped before the owner opens it.
TEST_F(ClusterAttack, AnAdmissionRequestSentAgainIsDroppedAsAReplay) {
  std::unique_ptr<tools::CalmnestClient> admitted;
  const auto captured = Capture(
      [&] { admitted = test::ConnectWhenClaimed([&] { return MakeClient(C(), kPassword); }); },
      "admit");
  ASSERT_TRUE(admitted);
  const int64_t before = RejectedOnA("replay");
  m_attacker.PublishRaw(captured.subject, captured.reply, captured.headers, captured.payload);
  ASSERT_TRUE(m_attacker.Flush());
  EXPECT_TRUE(CountedOnA("replay", before, 1)) << A().Report();
  EXPECT_EQ(A().Log().find("could not be opened"), std::string::npos) << A().Report();
}

TEST_F(ClusterAttack, AForgedClaimNeitherMovesTheDeviceNorAdmitsTheAttackersPassword) {
  // The claim a node would write for the attacker's password, naming the attacker's node.
  unsigned char password_digest[SHA256_DIGEST_LENGTH];
  const std::string password = kAttackerPasswordText;
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), password_digest);
  const std::string salt = nats_cluster::NewSalt();
  const std::string forged = nlohmann::json{
      {"node", "evil"},
      {"epoch", 99},
      {"protocol", "calmnest_protocol"},
      {"salt", salt},
      {"iter", nats_cluster::kPinIterations},
      {"pin", nats_cluster::DerivePin(salt, nats_cluster::kPinIterations,
                                      Hex(password_digest, sizeof password_digest))},
      {"time", nats_cluster::WallClockMs()},
      {"mac",
       std::string(64, '0')}}.dump();
  const int64_t before = RejectedOnA("claim");
  m_attacker.Publish(std::string("$KV.calmnest_devices.") + kDeviceId, "", forged);
  ASSERT_TRUE(m_attacker.Flush());
  EXPECT_TRUE(CountedOnA("claim", before, 1)) << A().Report();
  EXPECT_TRUE(WaitUntil([&] { return Rejected(C(), "node-c", "claim") >= 1; })) << C().Report();

  auto served = test::ConnectWhenClaimed([&] { return MakeClient(C(), kPassword); });
  const tools::ReadReply read = served->Read({{kRegister, 1}}, kWait);
  EXPECT_EQ(read.reply.status, ReplyStatus::Answered) << A().Report() << C().Report();
  EXPECT_EQ(MakeClient(C(), kAttackerPassword)->Connect(kWait).status, AuthStatus::WrongPassword);
  EXPECT_EQ(m_client->Read({{kRegister, 1}}, kWait).reply.status, ReplyStatus::Answered);
  EXPECT_EQ(A().Log().find("claimed by another node"), std::string::npos) << A().Report();
  EXPECT_EQ(A().Log().find("evil"), std::string::npos);
  EXPECT_FALSE(m_device->WaitUntilFinished(std::chrono::milliseconds(0)));
}

TEST_F(ClusterAttack, ForgedKicksCloseNothing) {
  const int64_t before = RejectedOnA("mac");
  const std::string kick = std::string(kDeviceId) + " 18446744073709551615";
  for (int i = 0; i < kForgedKicks; ++i) {
    m_attacker.Publish(kKickSubject, "", kick);
    m_attacker.PublishWithHeaders(kKickSubject, "", {{"Calmnest-Node", "node-b"}}, kick);
  }
  ASSERT_TRUE(m_attacker.Flush());
  EXPECT_TRUE(CountedOnA("mac", before, 2 * kForgedKicks)) << A().Report();
  EXPECT_EQ(m_client->Read({{kRegister, 1}}, kWait).reply.status, ReplyStatus::Answered);
  EXPECT_EQ(A().Log().find("the stale connection here is closed"), std::string::npos)
      << A().Report();
  EXPECT_FALSE(m_device->WaitUntilFinished(std::chrono::milliseconds(0)));
}

TEST_F(ClusterAttack, ForgedClientTextNeverReachesTheLogOrTheJournal) {
  const auto frame = Capture([&] { ReadBack(); });
  const int64_t before = RejectedOnA("mac");
  m_attacker.PublishWithHeaders(
      kDeviceSubject, std::string(kAttackerInbox) + ".2.0",
      {{"Calmnest-Op", "frame"},
       {"Calmnest-Session", std::string(kAttackerInbox) + ".2"},
       {"Calmnest-Client", "00112233445566778899aabbccddeeff:1:0:0"},
       {"Calmnest-Protocol", "calmnest_protocol"},
       {"Calmnest-Ip", "6.6.6.6\x1b[2J INJECTED-IP\x07@evil\x1b[31mINJECTED-NODE"},
       {"Calmnest-Node", "evil\x1bINJECTED-SENDER"}},
      frame.payload);
  ASSERT_TRUE(m_attacker.Flush());
  EXPECT_TRUE(CountedOnA("mac", before, 1)) << A().Report();
  // A line a node publishes to its journal stream after the attempt shows where the journal is;
  // each round admits a client on node B again, so that under load a line is always on its way.
  m_client.reset();
  ASSERT_TRUE(WaitUntil([&] {
    MakeClient(B(), kPassword)->Connect(kWait);
    for (auto message = m_attacker.Next(kNoAnswerWait); message;
         message = m_attacker.Next(kNoAnswerWait)) {
      EXPECT_EQ(message->payload.find("INJECTED"), std::string::npos) << message->subject;
      if (message->subject.rfind("calmnest.journal.node-b.", 0) == 0) return true;
    }
    return false;
  }));
  for (const auto& node : m_nodes) {
    EXPECT_EQ(node->Log().find("INJECTED"), std::string::npos) << node->Report();
  }
}

}  // namespace
}  // namespace calm_nest::test
