// The direct links between nodes, against real launchers and a real nats-server: a node without
// the cluster's key cannot open a link to the owner (its clients hear refusals), and an owner
// killed with a request of another node's client in flight has that request answered at once.
#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "cluster_support.h"
#include "e2e_server.h"

namespace calm_nest::test {
namespace {

using tools::ReplyStatus;

constexpr auto kWait = kE2eWait;
constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
constexpr char kDeviceId[] = "00112233445566778899AABBCCDDEE77";
constexpr char kAdmissionPoll[] = "code 37 request 2001 ranges 0:22";
// Longer than any wait of the test: a refusal the test hears within its wait comes from the loss
// of the link, not from the claim's expiry or the client's node's time-out.
constexpr uint32_t kLongTtlSec = 120;
// The device sits on its answers longer than the test waits: the request is in flight when its
// owner dies.
constexpr auto kSlowAnswer = std::chrono::seconds(60);

std::unique_ptr<tools::CalmnestClient> MakeClient(const Server& server) {
  tools::ClientSettings settings;
  settings.endpoint = server.ClientEndpoint(false);
  settings.device = *tools::ParseDeviceId(kDeviceId);
  settings.password = *tools::MakePasswordField(kPassword);
  settings.client_key = tools::RandomClientKey();
  return std::make_unique<tools::CalmnestClient>(settings);
}

// A cluster key file of its own: random bytes no other node has.
class ForeignKey {
 public:
  ForeignKey() {
    std::string secret(32, '\0');
    std::random_device random;
    for (char& c : secret) c = static_cast<char>(random());
    m_dir.Write("foreign.key", secret);
    boost::filesystem::permissions(
        Path(), boost::filesystem::perms::owner_read | boost::filesystem::perms::owner_write);
  }
  std::string Path() const { return (m_dir.Path() / "foreign.key").string(); }

 private:
  TempDir m_dir;
};

ServerOptions WithKey(ServerOptions options, const std::string& key_file) {
  const std::string shared = ClusterKeyFile();
  const size_t at = options.extra_settings.find(shared);
  options.extra_settings.replace(at, shared.size(), key_file);
  return options;
}

// A node with another cluster key is no member: it believes none of the owner's claims, so its
// clients are refused as for a device that is nowhere, it never dials a link, and nothing of it
// reaches the device.
TEST(ClusterLinks, ANodeWithAnotherKeyIsNoMemberAndNothingOfItReachesTheDevice) {
  NatsServer nats;
  ASSERT_TRUE(nats.Ready()) << nats.Output();
  ForeignKey foreign;
  Server a(ClusterNodeOptions(nats.Url(), "node-a"));
  Server b(WithKey(ClusterNodeOptions(nats.Url(), "node-b"), foreign.Path()));
  ASSERT_TRUE(a.WaitUntilReady()) << a.Report();
  ASSERT_TRUE(b.WaitUntilReady()) << b.Report();
  DeviceLog device_log;
  auto device = StartSimulatedDevice(SimulatedDevice(a.DeviceEndpoint(false), kDeviceId, kPassword),
                                     device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << a.Report();
  ASSERT_TRUE(a.WaitForLog("claimed by this node, epoch 1")) << a.Report();
  // The claim reached node B, which did not believe it.
  ASSERT_TRUE(b.WaitForLog("from the bus not believed")) << b.Report();

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto client = MakeClient(b);
    EXPECT_EQ(client->Connect(kWait).status, tools::AuthStatus::Refused) << b.Report();
  }
  EXPECT_EQ(b.Log().find("the link to node node-a"), std::string::npos) << b.Report();
  EXPECT_EQ(device_log.Count("ranges 7"), 0u) << "a frame of the foreign node reached the device";
  // The owner's own clients are served as before.
  auto local = MakeClient(a);
  ASSERT_EQ(local->Connect(kWait).status, tools::AuthStatus::Accepted);
  EXPECT_EQ(local->Read({{720, 1}}, kWait).reply.status, ReplyStatus::Answered);
}

TEST(ClusterLinks, ARequestInFlightWhenItsOwnerIsKilledIsAnsweredAsRefused) {
  NatsServer nats;
  ASSERT_TRUE(nats.Ready()) << nats.Output();
  Server a(ClusterNodeOptions(nats.Url(), "node-a", "", kLongTtlSec));
  Server b(ClusterNodeOptions(nats.Url(), "node-b", "", kLongTtlSec));
  ASSERT_TRUE(a.WaitUntilReady()) << a.Report();
  ASSERT_TRUE(b.WaitUntilReady()) << b.Report();
  DeviceLog device_log;
  auto settings = SimulatedDevice(a.DeviceEndpoint(false), kDeviceId, kPassword);
  settings.answer_delay = kSlowAnswer;
  settings.reconnect = false;
  auto device = StartSimulatedDevice(settings, device_log);
  ASSERT_TRUE(device_log.WaitFor(kAdmissionPoll)) << a.Report();
  ASSERT_TRUE(a.WaitForLog("claimed by this node, epoch 1")) << a.Report();
  auto client = ConnectWhenClaimed([&] { return MakeClient(b); });

  auto read = std::async(std::launch::async, [&] { return client->Read({{810, 2}}, kWait); });
  ASSERT_TRUE(device_log.WaitFor("ranges 810:2")) << a.Report() << b.Report();
  a.Kill();
  const tools::ReadReply reply = read.get();
  EXPECT_EQ(reply.reply.status, ReplyStatus::DeviceAway) << b.Report();
  EXPECT_TRUE(b.WaitForLog("the link to the node serving device")) << b.Report();
}

}  // namespace
}  // namespace calm_nest::test
