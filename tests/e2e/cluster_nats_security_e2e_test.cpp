// The cluster's connection to NATS as a deployment makes it: a launcher refuses a NATS server whose
// certificate its CA did not sign, signs in with an nkey seed, uses a plain open server only when
// allowed (with a WARNING), and the permissions of a node's NATS user keep it from another node's
// journal lines and kick subject.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "cluster_support.h"
#include "e2e_server.h"
#include "nats_test_client.h"
#include "temp_dir.h"

namespace calm_nest::test {
namespace {

// A start that failed ends the process with a failure status of its own.
constexpr int kExitStartFailed = 3;
constexpr int64_t kReceiveMs = 5000;

// `options` with the [Cluster] line of `key` set to `value` instead.
ServerOptions WithClusterKey(ServerOptions options, const std::string& key,
                             const std::string& value) {
  std::string& text = options.extra_settings;
  const size_t line = text.find(key + " = ");
  if (line == std::string::npos) {
    text += key + " = " + value + "\n";
  } else {
    text.replace(line, text.find('\n', line) - line, key + " = " + value);
  }
  return options;
}

TEST(NatsTls, ANodeRefusesAServerWhoseCertificateItsCaDidNotSign) {
  NatsServer nats;
  ASSERT_TRUE(nats.Ready()) << nats.Output();
  TempDir other;
  ASSERT_TRUE(MakeTestCa(other.Path(), "other-ca"));
  ServerOptions options = WithClusterKey(ClusterNodeOptions(nats.Url(), "node-a"), "NATS_CA_FILE",
                                         (other.Path() / "other-ca.crt").string());
  options.wait_for_listening = false;
  Server node(options);
  EXPECT_TRUE(node.WaitForLog("cannot connect to NATS")) << node.Report();
  EXPECT_EQ(node.Launcher().Wait(kE2eStopTimeout), std::optional<int>(kExitStartFailed))
      << node.Report();
  EXPECT_EQ(node.Log().find("joined over NATS"), std::string::npos) << node.Report();
  EXPECT_EQ(node.Log().find(NatsTestSecrets::Get().Password("node-a")), std::string::npos);
  node.Stop();
}

TEST(NatsTls, ANodeSignsInWithAnNkeySeed) {
  NatsServer nats;
  ASSERT_TRUE(nats.Ready()) << nats.Output();
  // The node's settings name the seed file only; the public key is worked out from the seed.
  const ServerOptions options = ClusterNodeOptions(nats.Url(), kNatsNkeyNode);
  ASSERT_EQ(options.extra_settings.find("NATS_USER"), std::string::npos);
  Server node(options);
  EXPECT_TRUE(node.WaitForLog("Cluster node \"node-nkey\" joined")) << node.Report();
}

TEST(NatsTls, APlainOpenServerIsUsedOnlyWhenAllowedAndWarnedOfAtStart) {
  NatsServer nats(NatsSecurity::Open);
  ASSERT_TRUE(nats.Ready()) << nats.Output();
  Server node(ClusterNodeOptions(nats.Url(), "node-a"));
  EXPECT_TRUE(node.WaitForLog("Cluster node \"node-a\" joined")) << node.Report();
  EXPECT_TRUE(node.WaitForLog("ALLOW_INSECURE_NATS = 1: this node connects to NATS without"));
  EXPECT_TRUE(node.WaitForLog("ALLOW_INSECURE_NATS = 1: the connection to NATS is in clear"));
}

// A node publishes to every node's kick subject (a takeover kicks the previous owner, the owner
// pings the nodes of its remote clients), so that cannot be refused by NATS; what its user can
// be refused is another node's journal lines and listening on another node's kick subject.
class NatsPermissions : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_nats.Ready()) << m_nats.Output();
    m_nats.ExpectViolations();
    ASSERT_EQ(ConnectToTestNats(&m_tester, m_nats), NATS_OK);
    ASSERT_EQ(ConnectToTestNats(&m_node, m_nats, "node-a"), NATS_OK);
  }
  void TearDown() override {
    for (natsSubscription* subscription : {m_heard, m_forbidden, m_own}) {
      if (subscription != nullptr) natsSubscription_Destroy(subscription);
    }
    if (m_node != nullptr) natsConnection_Destroy(m_node);
    if (m_tester != nullptr) natsConnection_Destroy(m_tester);
  }
  // The data of the next message of `subscription`; nothing when none is there after `wait_ms`.
  static std::optional<std::string> Next(natsSubscription* subscription, int64_t wait_ms) {
    natsMsg* message = nullptr;
    if (natsSubscription_NextMsg(&message, subscription, wait_ms) != NATS_OK) return std::nullopt;
    std::string data(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
    natsMsg_Destroy(message);
    return data;
  }
  bool ServerLogged(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
    while (m_nats.Output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  NatsServer m_nats;
  natsConnection* m_tester = nullptr;
  natsConnection* m_node = nullptr;
  natsSubscription* m_heard = nullptr;
  natsSubscription* m_forbidden = nullptr;
  natsSubscription* m_own = nullptr;
};

TEST_F(NatsPermissions, ANodesUserCannotWriteAnotherNodesJournalLines) {
  ASSERT_EQ(natsConnection_SubscribeSync(&m_heard, m_tester, "calmnest.journal.>"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(m_tester), NATS_OK);
  // In this order from one connection: the forged line would arrive first.
  ASSERT_EQ(natsConnection_PublishString(m_node, "calmnest.journal.node-b.none", "forged"),
            NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(m_node, "calmnest.journal.node-a.none", "own"), NATS_OK);
  natsConnection_Flush(m_node);
  EXPECT_EQ(Next(m_heard, kReceiveMs), std::optional<std::string>("own"));
  EXPECT_TRUE(ServerLogged("calmnest.journal.node-b.none")) << m_nats.Output();
}

TEST_F(NatsPermissions, ANodesUserCannotListenOnAnotherNodesKickSubjectButKicksIt) {
  ASSERT_EQ(natsConnection_SubscribeSync(&m_forbidden, m_node, "calmnest.kick.node-b"), NATS_OK);
  ASSERT_EQ(natsConnection_SubscribeSync(&m_own, m_node, "calmnest.kick.node-a"), NATS_OK);
  natsConnection_Flush(m_node);
  ASSERT_EQ(natsConnection_SubscribeSync(&m_heard, m_tester, "calmnest.kick.node-b"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(m_tester), NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(m_tester, "calmnest.kick.node-b", "b"), NATS_OK);
  ASSERT_EQ(natsConnection_PublishString(m_tester, "calmnest.kick.node-a", "a"), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(m_tester), NATS_OK);
  // Node A's own kick came after node B's on the same connection: had it been subscribed, node
  // B's would be waiting already.
  EXPECT_EQ(Next(m_own, kReceiveMs), std::optional<std::string>("a"));
  EXPECT_EQ(Next(m_forbidden, 0), std::nullopt);
  EXPECT_TRUE(ServerLogged("Subscription Violation")) << m_nats.Output();

  ASSERT_EQ(natsConnection_PublishString(m_node, "calmnest.kick.node-b", "kick"), NATS_OK);
  natsConnection_Flush(m_node);
  EXPECT_EQ(Next(m_heard, kReceiveMs), std::optional<std::string>("b"));
  EXPECT_EQ(Next(m_heard, kReceiveMs), std::optional<std::string>("kick"));
}

}  // namespace
}  // namespace calm_nest::test
