// Servers joined over NATS keep serving through failures, against the real launchers, real
// nats-servers with JetStream and HAProxy started by the test: the owner of a device killed
// outright, one NATS server of three killed and restarted, a lone NATS server restarted without
// its data. Clients read all along and every request they send must end in an answer or a refusal
// (102), never in silence.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "cluster_support.h"
#include "e2e_server.h"

namespace calm_nest::test {
namespace {

using Clock = std::chrono::steady_clock;
using tools::AuthStatus;
using tools::ReplyStatus;

constexpr auto kWait = kE2eWait;
constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
constexpr char kDeviceId[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kAdmissionPoll[] = "code 37 request 2001 ranges 0:22";
constexpr char kFirstClaim[] = "claimed by this node, epoch 1";
// The simulated device's wait before it dials again; the same for every attempt.
constexpr std::chrono::milliseconds kBackOff{2000};
// A client's pause between two reads: a steady stream of requests, not a flood.
constexpr std::chrono::milliseconds kReadPause{20};
constexpr uint16_t kReadAddress = 100;
constexpr size_t kReadCount = 2;

DeviceId TestDeviceId() { return *tools::ParseDeviceId(kDeviceId); }

std::unique_ptr<tools::DeviceSimulator> StartDevice(const tools::Endpoint& endpoint, bool reconnect,
                                                    DeviceLog& log) {
  tools::DeviceSimulatorSettings settings = SimulatedDevice(endpoint, kDeviceId, kPassword);
  settings.reconnect = reconnect;
  settings.reconnect_first = kBackOff;
  settings.reconnect_last = kBackOff;
  return StartSimulatedDevice(settings, log);
}

std::unique_ptr<tools::CalmnestClient> MakeClient(const Server& server) {
  tools::ClientSettings settings;
  settings.endpoint = server.ClientEndpoint(false);
  settings.device = TestDeviceId();
  settings.password = *tools::MakePasswordField(kPassword);
  settings.client_key = tools::RandomClientKey();
  settings.auth_word = 0x1234;
  settings.echo_word = 0x0909;
  return std::make_unique<tools::CalmnestClient>(settings);
}

std::unique_ptr<tools::CalmnestClient> ConnectWhenClaimed(const Server& node) {
  return test::ConnectWhenClaimed([&] { return MakeClient(node); });
}

// A client reading registers 100 and 101 over and over on a thread of its own, keeping how each
// request ended. Registers of the simulated device hold their address, so every answer is checked.
class ReadLoad {
 public:
  struct Counts {
    size_t sent = 0;
    size_t answered = 0;
    size_t refused = 0;  // 102
    size_t timed_out = 0;
    size_t lost = 0;   // the connection ended
    size_t wrong = 0;  // answered with other values
  };

  explicit ReadLoad(std::unique_ptr<tools::CalmnestClient> client)
      : m_client(std::move(client)), m_thread([this] { Run(); }) {}
  ~ReadLoad() { Stop(); }

  void Stop() {
    m_stopping = true;
    if (m_thread.joinable()) m_thread.join();
  }
  Counts Totals() {
    std::lock_guard lock(m_mutex);
    return m_counts;
  }
  // When a request sent at `since` or later was answered; nothing when none was within the wait.
  std::optional<Clock::time_point> AnsweredSince(Clock::time_point since) {
    std::unique_lock lock(m_mutex);
    std::optional<Clock::time_point> found;
    m_changed.wait_for(lock, kWait, [&] {
      for (const auto& [sent, answered] : m_answers) {
        if (sent >= since) {
          found = answered;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Whether a request sent at `since` or later was refused (102), within the wait.
  bool RefusedSince(Clock::time_point since) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kWait, [&] { return m_last_refused_sent >= since; });
  }

 private:
  void Run() {
    while (!m_stopping) {
      const auto sent = Clock::now();
      const tools::ReadReply read = m_client->Read({{kReadAddress, kReadCount}}, kWait);
      const auto ended = Clock::now();
      {
        std::lock_guard lock(m_mutex);
        ++m_counts.sent;
        switch (read.reply.status) {
          case ReplyStatus::Answered: {
            ++m_counts.answered;
            std::vector<uint16_t> values;
            for (const auto& block : read.blocks) {
              values.insert(values.end(), block.values.begin(), block.values.end());
            }
            if (values != std::vector<uint16_t>{kReadAddress, kReadAddress + 1}) ++m_counts.wrong;
            m_answers.emplace_back(sent, ended);
            break;
          }
          case ReplyStatus::DeviceAway:
            ++m_counts.refused;
            m_last_refused_sent = sent;
            break;
          case ReplyStatus::TimedOut:
            ++m_counts.timed_out;
            break;
          case ReplyStatus::ConnectionLost:
            ++m_counts.lost;
            break;
        }
      }
      m_changed.notify_all();
      if (read.reply.status == ReplyStatus::ConnectionLost) return;
      std::this_thread::sleep_for(kReadPause);
    }
  }

  std::unique_ptr<tools::CalmnestClient> m_client;
  std::atomic<bool> m_stopping{false};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  Counts m_counts;                                                         // guarded by m_mutex
  std::vector<std::pair<Clock::time_point, Clock::time_point>> m_answers;  // guarded by m_mutex
  Clock::time_point m_last_refused_sent{};                                 // guarded by m_mutex
  std::thread m_thread;
};

// Every request ended in an answer with the right values or in a refusal.
void ExpectEveryRequestAnswered(ReadLoad& load, const std::string& who) {
  load.Stop();
  const ReadLoad::Counts counts = load.Totals();
  std::cout << "[ e2e      ] " << who << ": " << counts.sent << " requests, " << counts.answered
            << " answered, " << counts.refused << " refused (102)" << std::endl;
  EXPECT_EQ(counts.answered + counts.refused, counts.sent) << who;
  EXPECT_EQ(counts.timed_out, 0u) << who;
  EXPECT_EQ(counts.lost, 0u) << who;
  EXPECT_EQ(counts.wrong, 0u) << who;
}

// The cluster's lines of a launcher's whole log, for failure messages.
std::string ClusterLines(const Server& node) {
  std::string text = "--- cluster lines:\n";
  for (const auto& line : Lines(node.Log())) {
    if (line.find("Cluster") != std::string::npos) text += line + "\n";
  }
  return text;
}

long Milliseconds(Clock::duration duration) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Three launchers on a NATS cluster of three servers keeping three copies of the claims, behind
// HAProxy for the devices, as a production cluster runs.
class ClusterFailover : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_nats.Ready()) << m_nats.Output();
    for (size_t i = 0; i < m_nodes.size(); ++i) {
      m_nodes[i] = std::make_unique<Server>(ClusterNodeOptions(
          m_nats.Urls(), Name(i), "BUCKET_REPLICAS = 3\nBUCKET_STORAGE = file\n"));
    }
    for (auto& node : m_nodes) ASSERT_TRUE(node->WaitUntilReady()) << node->Report();
    m_balancer = std::make_unique<Balancer>(std::map<std::string, std::vector<uint16_t>>{
        {"devices",
         {m_nodes[0]->DevicePort(), m_nodes[1]->DevicePort(), m_nodes[2]->DevicePort()}}});
    ASSERT_TRUE(m_balancer->Ready()) << m_balancer->Output();
  }

  static std::string Name(size_t index) { return std::string("node-") + char('a' + index); }

  tools::Endpoint DeviceEntry() const {
    return {"127.0.0.1", m_balancer->Port("devices"), false, ""};
  }

  // The node that claimed the device first.
  std::optional<size_t> WaitForOwner() {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      for (size_t i = 0; i < m_nodes.size(); ++i) {
        if (m_nodes[i]->Log().find(kFirstClaim) != std::string::npos) return i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  bool WaitForLogOnAny(const std::vector<size_t>& nodes, const std::string& fragment) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      for (size_t i : nodes) {
        if (m_nodes[i]->Log().find(fragment) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Reports() const {
    std::string text;
    for (const auto& node : m_nodes) text += node->Report() + ClusterLines(*node);
    return text + m_nats.Output();
  }

  NatsServerGroup m_nats;
  std::array<std::unique_ptr<Server>, 3> m_nodes;
  std::unique_ptr<Balancer> m_balancer;
};

TEST_F(ClusterFailover, OwnerKilledOutrightIsReplacedWithinTwiceTheDeviceBackOffAndNoRequestHangs) {
  DeviceLog device_log;
  auto device = StartDevice(DeviceEntry(), true, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << Reports();
  const auto owner = WaitForOwner();
  ASSERT_TRUE(owner.has_value()) << Reports();

  std::vector<size_t> others;
  std::vector<std::unique_ptr<ReadLoad>> loads;
  for (size_t i = 0; i < m_nodes.size(); ++i) {
    if (i == *owner) continue;
    others.push_back(i);
    loads.push_back(std::make_unique<ReadLoad>(ConnectWhenClaimed(*m_nodes[i])));
  }
  for (auto& load : loads) ASSERT_TRUE(load->AnsweredSince(Clock::now())) << Reports();

  const auto killed_at = Clock::now();
  m_nodes[*owner]->Kill();
  for (size_t k = 0; k < loads.size(); ++k) {
    const auto back = loads[k]->AnsweredSince(killed_at);
    ASSERT_TRUE(back.has_value()) << "clients on " << Name(others[k]) << " were not served again\n"
                                  << Reports();
    std::cout << "[ e2e      ] the client on " << Name(others[k]) << " was served again "
              << Milliseconds(*back - killed_at)
              << " ms after the owner was killed (device back-off " << kBackOff.count() << " ms)"
              << std::endl;
    EXPECT_LT(*back - killed_at, 2 * kBackOff) << Reports();
  }
  // Another node claimed the device: taken over from the dead owner, or afresh when the dead
  // owner's claim had expired by then.
  EXPECT_TRUE(WaitForLogOnAny(others, "claimed by this node")) << Reports();
  EXPECT_EQ(device_log.Count(kAdmissionPoll), 2u) << "the device was admitted twice";
  for (size_t k = 0; k < loads.size(); ++k) ExpectEveryRequestAnswered(*loads[k], Name(others[k]));
}

TEST_F(ClusterFailover, EachNatsServerKilledAndRestartedInTurnKeepsTheClaimsAndTheService) {
  DeviceLog device_log;
  auto device = StartDevice(DeviceEntry(), true, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << Reports();
  const auto owner = WaitForOwner();
  ASSERT_TRUE(owner.has_value()) << Reports();
  const size_t reader = (*owner + 1) % m_nodes.size();
  const size_t latecomer = (*owner + 2) % m_nodes.size();
  ReadLoad load(ConnectWhenClaimed(*m_nodes[reader]));
  ASSERT_TRUE(load.AnsweredSince(Clock::now())) << Reports();

  for (size_t member = 0; member < NatsServerGroup::kMembers; ++member) {
    const auto killed_at = Clock::now();
    m_nats.Member(member).Kill();
    ASSERT_TRUE(load.AnsweredSince(killed_at))
        << "not served with NATS server " << member + 1 << " down\n"
        << Reports();
    ASSERT_TRUE(m_nats.Rejoin(member)) << m_nats.Output();
    ASSERT_TRUE(load.AnsweredSince(Clock::now())) << Reports();
  }

  // The claim outlived every loss: a client on the third node is admitted with it and served.
  auto latecomer_client = ConnectWhenClaimed(*m_nodes[latecomer]);
  const tools::ReadReply read = latecomer_client->Read({{300, 1}}, kWait);
  EXPECT_EQ(read.reply.status, ReplyStatus::Answered) << Reports();
  EXPECT_EQ(device_log.Count(kAdmissionPoll), 1u) << "the device had to connect again";
  for (const auto& node : m_nodes) {
    EXPECT_EQ(node->Log().find("made it again"), std::string::npos) << node->Report();
  }
  ExpectEveryRequestAnswered(load, Name(reader));
}

// Two launchers on one NATS server that keeps the bucket in memory.
class TwoNodesOnOneNats : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_nats.Ready()) << m_nats.Output();
    m_a = std::make_unique<Server>(ClusterNodeOptions(m_nats.Url(), "node-a"));
    m_b = std::make_unique<Server>(ClusterNodeOptions(m_nats.Url(), "node-b"));
    ASSERT_TRUE(m_a->WaitUntilReady()) << m_a->Report();
    ASSERT_TRUE(m_b->WaitUntilReady()) << m_b->Report();
  }
  std::string Reports() const {
    return m_a->Report() + ClusterLines(*m_a) + m_b->Report() + ClusterLines(*m_b) +
           m_nats.Output();
  }

  NatsServer m_nats;
  std::unique_ptr<Server> m_a;
  std::unique_ptr<Server> m_b;
};

TEST_F(TwoNodesOnOneNats, RestartedWithoutItsDataTheBucketIsMadeAgainAndServiceResumes) {
  DeviceLog device_log;
  auto device = StartDevice(m_a->DeviceEndpoint(false), false, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << Reports();
  ASSERT_TRUE(m_a->WaitForLog(kFirstClaim)) << Reports();
  ReadLoad load(ConnectWhenClaimed(*m_b));
  auto writer = ConnectWhenClaimed(*m_b);
  ASSERT_TRUE(load.AnsweredSince(Clock::now())) << Reports();

  const auto killed_at = Clock::now();
  m_nats.Kill();
  ASSERT_TRUE(load.RefusedSince(killed_at)) << Reports();
  ASSERT_TRUE(m_b->WaitForLog("the connection to NATS is lost")) << Reports();
  // A write refused while NATS is away never reaches the device, not even once NATS is back.
  const auto write = writer->Write({{700, 1234, 0}}, kWait);
  ASSERT_EQ(write.size(), 1u);
  EXPECT_EQ(write.front().reply.status, ReplyStatus::DeviceAway) << Reports();

  ASSERT_TRUE(m_nats.Restart(false)) << m_nats.Output();
  const auto restarted_at = Clock::now();
  ASSERT_TRUE(m_a->WaitForLog("claiming this node's 1 device(s) anew")) << Reports();
  ASSERT_TRUE(m_a->WaitForLog("connected to NATS again")) << Reports();
  const auto back = load.AnsweredSince(restarted_at);
  ASSERT_TRUE(back.has_value()) << Reports();
  std::cout << "[ e2e      ] served again " << Milliseconds(*back - restarted_at)
            << " ms after NATS was back" << std::endl;

  // A client admitted now finds the claim in the bucket made anew, once node B watches the new
  // bucket: until its copy has the claim, node B turns a new client of the device away (the
  // connection ends), and the client comes again.
  ASSERT_TRUE(m_b->WaitForLog("watching the bucket calmnest_devices again")) << Reports();
  const auto deadline = Clock::now() + kWait;
  tools::ReadReply read;
  do {
    read = ConnectWhenClaimed(*m_b)->Read({{400, 2}}, kWait);
  } while (read.reply.status == ReplyStatus::ConnectionLost && Clock::now() < deadline);
  ASSERT_EQ(read.reply.status, ReplyStatus::Answered) << Reports();
  EXPECT_EQ(device->Registers(0).Get(700), 700) << "the refused write reached the device";
  ExpectEveryRequestAnswered(load, "node-b");
}

TEST_F(TwoNodesOnOneNats, RemoteClientsOfANodeKilledOutrightAreLetGoByTheOwner) {
  DeviceLog device_log;
  auto device = StartDevice(m_a->DeviceEndpoint(false), false, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << Reports();
  ASSERT_TRUE(m_a->WaitForLog(kFirstClaim)) << Reports();
  auto remote = ConnectWhenClaimed(*m_b);
  ASSERT_EQ(remote->Read({{500, 1}}, kWait).reply.status, ReplyStatus::Answered) << Reports();

  // Node B never says goodbye: the owner finds it silent on NATS and lets its client go.
  m_b->Kill();
  EXPECT_TRUE(m_a->WaitForLog("node node-b is gone; its remote client")) << Reports();
  EXPECT_TRUE(m_a->WaitForLog("Удаляем клиента")) << "the device's relay kept it\n" << Reports();
  auto local = MakeClient(*m_a);
  ASSERT_EQ(local->Connect(kWait).status, AuthStatus::Accepted);
  EXPECT_EQ(local->Read({{510, 1}}, kWait).reply.status, ReplyStatus::Answered) << Reports();
}

// Claims that outlive the test, so that a device of a killed node can only move before its claim
// expires by the node being found gone.
constexpr uint32_t kLongTtlSec = 60;
constexpr char kOtherPassword[] = "b3RoZXI=";  // base64 of "other"
constexpr std::array<const char*, 3> kMovingDevices = {"0123456789ABCDEF0123456789ABCD01",
                                                       "0123456789ABCDEF0123456789ABCD02",
                                                       "0123456789ABCDEF0123456789ABCD03"};

constexpr char kPinned[] = "carries its pin";

size_t CountOf(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

class TwoNodesWithLongClaims : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_nats.Ready()) << m_nats.Output();
    m_a = std::make_unique<Server>(ClusterNodeOptions(m_nats.Url(), "node-a", "", kLongTtlSec));
    m_b = std::make_unique<Server>(ClusterNodeOptions(m_nats.Url(), "node-b", "", kLongTtlSec));
    ASSERT_TRUE(m_a->WaitUntilReady()) << m_a->Report();
    ASSERT_TRUE(m_b->WaitUntilReady()) << m_b->Report();
  }
  std::string Reports() const {
    return m_a->Report() + ClusterLines(*m_a) + m_b->Report() + ClusterLines(*m_b) +
           m_nats.Output();
  }
  static std::unique_ptr<tools::DeviceSimulator> Start(const Server& node, const char* id,
                                                       const char* password, DeviceLog& log) {
    return StartSimulatedDevice(SimulatedDevice(node.DeviceEndpoint(false), id, password), log);
  }
  static std::unique_ptr<tools::CalmnestClient> Client(const Server& node, const char* id) {
    tools::ClientSettings settings;
    settings.endpoint = node.ClientEndpoint(false);
    settings.device = *tools::ParseDeviceId(id);
    settings.password = *tools::MakePasswordField(kPassword);
    settings.client_key = tools::RandomClientKey();
    return std::make_unique<tools::CalmnestClient>(settings);
  }

  NatsServer m_nats;
  std::unique_ptr<Server> m_a;
  std::unique_ptr<Server> m_b;
};

// While node A is there its pins hold: another password on node B is refused. Killed outright,
// node A is silent on NATS and its link is down, so its claims pin nothing and its devices are
// served on node B at once, their claims still live in the bucket.
TEST_F(TwoNodesWithLongClaims,
       DevicesOfAKilledNodeMoveBeforeItsClaimsExpireAndItsPinsHeldTillThen) {
  std::vector<std::unique_ptr<DeviceLog>> logs;
  std::vector<std::unique_ptr<tools::DeviceSimulator>> devices;
  for (const char* id : kMovingDevices) {
    logs.push_back(std::make_unique<DeviceLog>());
    devices.push_back(Start(*m_a, id, kPassword, *logs.back()));
    ASSERT_TRUE(logs.back()->WaitFor(kAdmissionPoll)) << Reports();
  }
  // Claimed at once, each claim pins its password once the hash is made.
  const auto deadline = Clock::now() + kWait;
  while (CountOf(m_a->Log(), kPinned) < kMovingDevices.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(kReadPause);
  }
  ASSERT_EQ(CountOf(m_a->Log(), kPinned), kMovingDevices.size()) << Reports();
  // A client on node B reaches each device over the link to node A.
  for (const char* id : kMovingDevices) {
    auto client = test::ConnectWhenClaimed([&] { return Client(*m_b, id); });
    ASSERT_EQ(client->Read({{300, 1}}, kWait).reply.status, ReplyStatus::Answered) << Reports();
  }

  DeviceLog intruder_log;
  auto intruder = Start(*m_b, kMovingDevices[0], kOtherPassword, intruder_log);
  ASSERT_TRUE(intruder->WaitUntilFinished(kWait)) << "the intruder's connection stayed open\n"
                                                  << Reports();
  EXPECT_EQ(intruder_log.Count("code 37"), 0u) << Reports();
  EXPECT_TRUE(m_b->WaitForLog("держит его с другим паролем")) << Reports();
  EXPECT_EQ(m_b->Log().find("node node-a is gone"), std::string::npos) << Reports();

  m_a->Kill();
  devices.clear();
  std::vector<std::unique_ptr<DeviceLog>> moved_logs;
  std::vector<std::unique_ptr<tools::DeviceSimulator>> moved;
  for (const char* id : kMovingDevices) {
    moved_logs.push_back(std::make_unique<DeviceLog>());
    moved.push_back(Start(*m_b, id, kPassword, *moved_logs.back()));
  }
  for (const auto& log : moved_logs) ASSERT_TRUE(log->WaitFor(kAdmissionPoll)) << Reports();
  EXPECT_TRUE(m_b->WaitForLog("node node-a is gone (nobody listens on NATS, its link is down"))
      << Reports();
  for (const char* id : kMovingDevices) {
    auto client = test::ConnectWhenClaimed([&] { return Client(*m_b, id); });
    EXPECT_EQ(client->Read({{300, 1}}, kWait).reply.status, ReplyStatus::Answered) << Reports();
  }
  EXPECT_TRUE(m_b->WaitForLog("taken over from node node-a")) << Reports();
  EXPECT_EQ(m_b->Log().find("held by node node-a with another password"), std::string::npos)
      << Reports();
}

TEST(BucketCopies, MoreCopiesThanALoneNatsServerCanKeepStopTheStartWithTheKeyNamed) {
  NatsServer nats;
  ASSERT_TRUE(nats.Ready()) << nats.Output();
  ServerOptions options = ClusterNodeOptions(nats.Url(), "node-a", "BUCKET_REPLICAS = 3\n");
  options.wait_for_listening = false;
  Server node(options);
  EXPECT_TRUE(node.WaitForLog("Cluster.BUCKET_REPLICAS is 3")) << node.Report();
  EXPECT_TRUE(node.WaitForLog("сервер не запущен")) << node.Report();
  EXPECT_EQ(node.Log().find("joined over NATS"), std::string::npos) << node.Report();
  // A start that failed ends the process with a failure status of its own.
  constexpr int kExitStartFailed = 3;
  EXPECT_EQ(node.Launcher().Wait(kE2eStopTimeout), std::optional<int>(kExitStartFailed))
      << node.Report();
  node.Stop();
}

}  // namespace
}  // namespace calm_nest::test
