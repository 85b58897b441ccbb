// Two servers joined over NATS, against the real launchers and a real nats-server with JetStream
// started by the test: a device on one node, its clients on the other.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <ctime>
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
#include "nats_test_client.h"
#include "password_pin.h"
#include "remote_tract.h"

namespace calm_nest::test {
namespace {

// How long another node's copy of the bucket may take to follow a claim written again.
constexpr auto kPinnedClaimSpread = std::chrono::milliseconds(500);

using tools::AuthStatus;
using tools::ReplyStatus;

constexpr auto kWait = kE2eWait;
constexpr char kPassword[] = "c2VjcmV0";       // base64 of "secret"
constexpr char kOtherPassword[] = "b3RoZXI=";  // base64 of "other"
// The device history's digest of kPassword: SHA-256 of "secret", in hex.
constexpr char kPasswordDigest[] =
    "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b";
constexpr char kDeviceId[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kAdmissionPoll[] = "code 37 request 2001 ranges 0:22";
// How long a request from outside the cluster waits for the owner: it answers at once, or never.
constexpr int64_t kForgedAnswerWaitMs = 2000;

DeviceId TestDeviceId() { return *tools::ParseDeviceId(kDeviceId); }

std::unique_ptr<tools::DeviceSimulator> StartDevice(const Server& server, const char* password,
                                                    DeviceLog& log) {
  return StartSimulatedDevice(SimulatedDevice(server.DeviceEndpoint(false), kDeviceId, password),
                              log);
}

std::unique_ptr<tools::CalmnestClient> MakeClient(const Server& server, const char* password) {
  tools::ClientSettings settings;
  settings.endpoint = server.ClientEndpoint(false);
  settings.device = TestDeviceId();
  settings.password = *tools::MakePasswordField(password);
  settings.client_key = tools::RandomClientKey();
  settings.auth_word = 0x5A5A;
  settings.echo_word = 0x0707;
  return std::make_unique<tools::CalmnestClient>(settings);
}

std::vector<uint16_t> Values(const tools::ReadReply& read) {
  std::vector<uint16_t> values;
  for (const auto& block : read.blocks) {
    values.insert(values.end(), block.values.begin(), block.values.end());
  }
  return values;
}

ServerOptions NodeOptions(const NatsServer& nats, const std::string& node) {
  return ClusterNodeOptions(nats.Url(), node);
}

// Whether `server` logs any of `fragments` within the usual wait.
bool WaitForAnyLog(const Server& server, const std::vector<std::string>& fragments) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = server.Log();
    for (const auto& fragment : fragments) {
      if (log.find(fragment) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::unique_ptr<tools::CalmnestClient> ConnectWhenClaimed(const Server& node,
                                                          const char* password) {
  return test::ConnectWhenClaimed([&] { return MakeClient(node, password); });
}

// The device's value in the claims bucket, read as anyone on the NATS network can; empty when
// there is none.
std::string SniffClaim(const NatsServer& nats) {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  kvStore* bucket = nullptr;
  kvEntry* entry = nullptr;
  std::string value;
  const std::string subject = nats_cluster::DeviceSubject(TestDeviceId());
  if (ConnectToTestNats(&connection, nats) == NATS_OK &&
      natsConnection_JetStream(&js, connection, nullptr) == NATS_OK &&
      js_KeyValue(&bucket, js, "calmnest_devices") == NATS_OK &&
      kvStore_Get(&entry, bucket, subject.substr(subject.rfind('.') + 1).c_str()) == NATS_OK) {
    const char* data = static_cast<const char*>(kvEntry_Value(entry));
    value.assign(data != nullptr ? data : "", static_cast<size_t>(kvEntry_ValueLen(entry)));
  }
  if (entry != nullptr) kvEntry_Destroy(entry);
  if (bucket != nullptr) kvStore_Destroy(bucket);
  if (js != nullptr) jsCtx_Destroy(js);
  if (connection != nullptr) natsConnection_Destroy(connection);
  return value;
}

class ClusterEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_nats.Ready()) << m_nats.Output();
    m_a = std::make_unique<Server>(NodeOptions(m_nats, "node-a"));
    m_b = std::make_unique<Server>(NodeOptions(m_nats, "node-b"));
    ASSERT_TRUE(m_a->WaitUntilReady()) << m_a->Report();
    ASSERT_TRUE(m_b->WaitUntilReady()) << m_b->Report();
    ASSERT_TRUE(m_a->WaitForLog("Cluster node \"node-a\" joined")) << m_a->Report();
  }

  NatsServer m_nats;
  std::unique_ptr<Server> m_a;
  std::unique_ptr<Server> m_b;
};

TEST_F(ClusterEndToEnd, ClientOnAnotherNodeReadsThroughTheOwnersDispatcherAndHearsDeviceAway) {
  DeviceLog device_log;
  auto device = StartDevice(*m_a, kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << m_a->Report();
  ASSERT_TRUE(m_a->WaitForLog("claimed by this node, epoch 1")) << m_a->Report();

  auto client = ConnectWhenClaimed(*m_b, kPassword);
  const tools::ReadReply first = client->Read({{100, 3}}, kWait);
  ASSERT_EQ(first.reply.status, ReplyStatus::Answered) << m_b->Report() << m_a->Report();
  EXPECT_EQ(first.reply.request_id, tools::CalmnestClient::kFirstRequestId);
  EXPECT_EQ(Values(first), (std::vector<uint16_t>{100, 101, 102}));
  // The owner's dispatcher numbered the request, and its cache answers the second read.
  EXPECT_EQ(device_log.Count("code 37 request 2002 ranges 100:3"), 1u);
  const tools::ReadReply cached = client->Read({{100, 3}}, kWait);
  ASSERT_EQ(cached.reply.status, ReplyStatus::Answered);
  EXPECT_EQ(cached.reply.request_id, tools::CalmnestClient::kFirstRequestId + 1);
  EXPECT_EQ(Values(cached), (std::vector<uint16_t>{100, 101, 102}));
  EXPECT_EQ(device_log.Count("ranges 100:3"), 1u) << "the cached read reached the device";
  EXPECT_EQ(MakeClient(*m_b, kOtherPassword)->Connect(kWait).status, AuthStatus::WrongPassword);

  // What the bus shows of the password: a salt, the rounds and the slow pin, nothing faster to
  // guess from (once the pin is made; the claim goes out before it).
  ASSERT_TRUE(m_a->WaitForLog("carries its pin")) << m_a->Report();
  const std::string sniffed = SniffClaim(m_nats);
  const auto claim = nlohmann::json::parse(sniffed, nullptr, false);
  ASSERT_TRUE(claim.is_object()) << sniffed;
  EXPECT_FALSE(claim.contains("digest")) << sniffed;
  EXPECT_EQ(sniffed.find(kPasswordDigest), std::string::npos);
  // Genuine: proven with the cluster's claims key for this device.
  const auto record = nats_cluster::DecodeClaim(sniffed, kDeviceId,
                                                nats_cluster::LoadClusterKey(ClusterKeyFile())
                                                    .keys.value_or(nats_cluster::ClusterKeys{})
                                                    .claims);
  ASSERT_TRUE(record.has_value()) << sniffed;
  EXPECT_EQ(record->node, "node-a");
  EXPECT_EQ(record->salt.size(), 32u);
  EXPECT_EQ(record->iterations, nats_cluster::kPinIterations);
  EXPECT_EQ(record->pin,
            nats_cluster::DerivePin(record->salt, record->iterations, kPasswordDigest));

  device->Stop();
  ASSERT_TRUE(device->WaitUntilFinished(kWait));
  ASSERT_TRUE(m_a->WaitForLog("Отключилось устройство")) << m_a->Report();
  // On the owner, and once the claim is released through NATS itself: device away (102).
  EXPECT_EQ(client->Read({{300, 2}}, kWait).reply.status, ReplyStatus::DeviceAway);
  ASSERT_TRUE(m_a->WaitForLog("lost; its claim released")) << m_a->Report();
  EXPECT_EQ(client->Read({{300, 2}}, kWait).reply.status, ReplyStatus::DeviceAway);
}

TEST_F(ClusterEndToEnd, TakeoverWithAnotherPasswordOnAnotherNodeIsRefused) {
  DeviceLog device_log;
  auto device = StartDevice(*m_a, kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << m_a->Report();
  ASSERT_TRUE(m_a->WaitForLog("claimed by this node, epoch 1")) << m_a->Report();
  // A claim pins its password once its slow hash is written with it; until then it pins nothing.
  ASSERT_TRUE(m_a->WaitForLog("carries its pin")) << m_a->Report();
  auto client = ConnectWhenClaimed(*m_b, kPassword);
  // Node B's copy of the bucket follows the pinned claim within moments.
  std::this_thread::sleep_for(kPinnedClaimSpread);

  DeviceLog intruder_log;
  auto intruder = StartDevice(*m_b, kOtherPassword, intruder_log);
  ASSERT_TRUE(intruder->WaitUntilFinished(kWait)) << "the intruder's connection stayed open";
  EXPECT_TRUE(m_b->WaitForLog("держит его с другим паролем")) << m_b->Report();
  EXPECT_EQ(intruder_log.Count("code 37"), 0u);
  // The owner keeps the device and serves the client on node B.
  const tools::ReadReply read = client->Read({{200, 2}}, kWait);
  ASSERT_EQ(read.reply.status, ReplyStatus::Answered) << m_a->Report();
  EXPECT_EQ(Values(read), (std::vector<uint16_t>{200, 201}));
  EXPECT_EQ(m_a->Log().find("taken over"), std::string::npos);
  for (const Server* node : {m_a.get(), m_b.get()}) {
    EXPECT_EQ(node->Log().find(kPassword), std::string::npos);
    EXPECT_EQ(node->Log().find(kOtherPassword), std::string::npos);
  }
}

// The owner refuses a wrong password; the client's own node counts it against the client's
// address and holds its next answers back, as for a local device.
TEST_F(ClusterEndToEnd, OwnerRefusalsEngageTheWrongPasswordBrakeOnTheClientsNode) {
  constexpr int kGuesses = 3;
  DeviceLog device_log;
  auto device = StartDevice(*m_a, kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << m_a->Report();
  ASSERT_TRUE(m_a->WaitForLog("claimed by this node, epoch 1")) << m_a->Report();
  ConnectWhenClaimed(*m_b, kPassword);
  for (int guess = 0; guess < kGuesses; ++guess) {
    EXPECT_EQ(MakeClient(*m_b, kOtherPassword)->Connect(kWait).status, AuthStatus::WrongPassword)
        << m_b->Report();
  }
  // The third wrong password in a row from the address waits 500 ms for its answer.
  EXPECT_TRUE(m_b->WaitForLog("подряд: " + std::to_string(kGuesses) + ", ответ задержан на 500 мс"))
      << m_b->Report();
  EXPECT_EQ(m_a->Log().find("ответ задержан"), std::string::npos);
  // The right password is still admitted through the owner.
  EXPECT_EQ(MakeClient(*m_b, kPassword)->Connect(kWait).status, AuthStatus::Accepted);
}

// Anyone on the NATS network may ask the owner; without the cluster's seal key nothing it sends
// opens, and the answer admits nobody.
TEST_F(ClusterEndToEnd, AnAdmissionRequestNotSealedByANodeIsRefused) {
  DeviceLog device_log;
  auto device = StartDevice(*m_a, kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << m_a->Report();
  ASSERT_TRUE(m_a->WaitForLog("claimed by this node, epoch 1")) << m_a->Report();
  natsConnection* connection = nullptr;
  ASSERT_EQ(ConnectToTestNats(&connection, m_nats), NATS_OK);
  natsMsg* request = nullptr;
  // The right password itself, in clear, as an intruder who knew it would send it.
  const std::string password = kPassword;
  ASSERT_EQ(natsMsg_Create(&request, nats_cluster::DeviceSubject(TestDeviceId()).c_str(), nullptr,
                           password.data(), static_cast<int>(password.size())),
            NATS_OK);
  natsMsgHeader_Set(request, "Calmnest-Op", "admit");
  natsMsgHeader_Set(request, "Calmnest-Sealed", std::to_string(std::time(nullptr)).c_str());
  natsMsg* reply = nullptr;
  const natsStatus status =
      natsConnection_RequestMsg(&reply, connection, request, kForgedAnswerWaitMs);
  std::string answer;
  if (status == NATS_OK) {
    answer.assign(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  }
  if (reply != nullptr) natsMsg_Destroy(reply);
  natsMsg_Destroy(request);
  natsConnection_Destroy(connection);
  // The signed bus may drop it unanswered; if it answers, it refuses.
  EXPECT_TRUE(status == NATS_TIMEOUT || answer == "device_away") << answer;
  EXPECT_TRUE(status == NATS_TIMEOUT || m_a->WaitForLog("could not be opened")) << m_a->Report();
}

TEST_F(ClusterEndToEnd, ADeviceMovingToAnotherNodeIsTakenOverAndItsOldConnectionClosed) {
  DeviceLog first_log;
  auto first = StartDevice(*m_a, kPassword, first_log);
  ASSERT_TRUE(first_log.WaitFor(kAdmissionPoll)) << m_a->Report();
  ASSERT_TRUE(m_a->WaitForLog("claimed by this node, epoch 1")) << m_a->Report();

  auto local_client = MakeClient(*m_a, kPassword);
  ASSERT_EQ(local_client->Connect(kWait).status, AuthStatus::Accepted);
  ASSERT_EQ(local_client->Read({{400, 1}}, kWait).reply.status, ReplyStatus::Answered);

  // The same device (same password) dials node B, as after a balancer moved it.
  DeviceLog second_log;
  auto second = StartDevice(*m_b, kPassword, second_log);
  ASSERT_TRUE(second_log.WaitFor(kAdmissionPoll)) << m_b->Report();
  ASSERT_TRUE(m_b->WaitForLog("epoch 2, taken over from node node-a")) << m_b->Report();
  EXPECT_TRUE(first->WaitUntilFinished(kWait)) << "node A kept the stale connection";
  // Node A learns it from node B's kick or, when its own refresh of the claim comes first, from the
  // bucket; either closes the stale connection.
  EXPECT_TRUE(WaitForAnyLog(*m_a, {"connected to another node (epoch 2)",
                                   "was claimed by another node; its connection here is closed"}))
      << m_a->Report();

  // Node A's own client of the device is let go, to come back and be served by the owner.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  ReplyStatus status = ReplyStatus::Answered;
  while (status != ReplyStatus::ConnectionLost && std::chrono::steady_clock::now() < deadline) {
    status = local_client->Read({{401, 1}}, kWait).reply.status;
    if (status != ReplyStatus::ConnectionLost) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(status, ReplyStatus::ConnectionLost) << m_a->Report();

  auto client = ConnectWhenClaimed(*m_a, kPassword);
  const tools::ReadReply read = client->Read({{400, 1}}, kWait);
  ASSERT_EQ(read.reply.status, ReplyStatus::Answered) << m_a->Report() << m_b->Report();
  EXPECT_EQ(Values(read), (std::vector<uint16_t>{400}));
  EXPECT_EQ(second_log.Count("ranges 400:1"), 1u);
}

TEST_F(ClusterEndToEnd, OwnerKilledOutrightLeavesDeviceAwayUntilTheDeviceIsBackOnAnotherNode) {
  DeviceLog first_log;
  auto first = StartDevice(*m_a, kPassword, first_log);
  ASSERT_TRUE(first_log.WaitFor(kAdmissionPoll)) << m_a->Report();
  ASSERT_TRUE(m_a->WaitForLog("claimed by this node, epoch 1")) << m_a->Report();
  auto client = ConnectWhenClaimed(*m_b, kPassword);
  ASSERT_EQ(client->Read({{500, 2}}, kWait).reply.status, ReplyStatus::Answered);

  m_a->Kill();
  ASSERT_TRUE(first->WaitUntilFinished(kWait));
  // Nobody serves the device: the client's node answers for it at once.
  EXPECT_EQ(client->Read({{510, 2}}, kWait).reply.status, ReplyStatus::DeviceAway);
  // A new client is refused as a device away: no owner answers its admission.
  EXPECT_EQ(MakeClient(*m_b, kPassword)->Connect(kWait).status, AuthStatus::Refused);

  DeviceLog second_log;
  auto second = StartDevice(*m_b, kPassword, second_log);
  ASSERT_TRUE(second_log.WaitFor(kAdmissionPoll)) << m_b->Report();
  ASSERT_TRUE(m_b->WaitForLog("claimed by this node")) << m_b->Report();
  const tools::ReadReply read = client->Read({{510, 2}}, kWait);
  ASSERT_EQ(read.reply.status, ReplyStatus::Answered) << m_b->Report();
  EXPECT_EQ(Values(read), (std::vector<uint16_t>{510, 511}));
}

TEST_F(ClusterEndToEnd, RequestsInFlightWhenNatsIsLostAreAnsweredNotLeftWaiting) {
  DeviceLog device_log;
  auto device = StartDevice(*m_a, kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << m_a->Report();
  ASSERT_TRUE(m_a->WaitForLog("claimed by this node, epoch 1")) << m_a->Report();
  auto client = ConnectWhenClaimed(*m_b, kPassword);
  ASSERT_EQ(client->Read({{600, 2}}, kWait).reply.status, ReplyStatus::Answered);

  m_nats.Kill();
  // Within the claim's time to live (3 s here) the client's node answers for the lost frame.
  const tools::ReadReply read = client->Read({{610, 2}}, kWait);
  EXPECT_EQ(read.reply.status, ReplyStatus::DeviceAway) << m_b->Report();
  // The device on its own node is untouched.
  auto local = MakeClient(*m_a, kPassword);
  ASSERT_EQ(local->Connect(kWait).status, AuthStatus::Accepted);
  EXPECT_EQ(local->Read({{620, 1}}, kWait).reply.status, ReplyStatus::Answered);
}

// On a three-server NATS cluster the journal stream is kept in as many copies as the claims, so
// that it outlives any one server.
TEST(ClusterJournalCopies, TheJournalStreamIsMadeWithTheBucketsCopies) {
  NatsServerGroup nats;
  ASSERT_TRUE(nats.Ready()) << nats.Output();
  Server node(
      ClusterNodeOptions(nats.Urls(), "node-a", "BUCKET_REPLICAS = 3\nBUCKET_STORAGE = file\n"));
  ASSERT_TRUE(node.WaitUntilReady()) << node.Report();
  // The stream is made with the first journal line: the device's admission.
  DeviceLog device_log;
  auto device = StartDevice(node, kPassword, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << node.Report();
  EXPECT_TRUE(node.WaitForLog("journal stream calmnest_journal made"))
      << node.Report() << nats.Output();
  EXPECT_TRUE(node.WaitForLog("MiB, 3 cop(ies))")) << node.Report();
}

}  // namespace
}  // namespace calm_nest::test
