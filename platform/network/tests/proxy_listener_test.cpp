#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "external_server.h"
#include "network_test_support.h"
#include "test_client.h"

namespace calm_nest::network::test {
namespace {

// The balancer in these tests: connections from 127.0.0.2 carry a PROXY header.
constexpr const char* kBalancer = "127.0.0.2";
constexpr const char* kStranger = "127.0.0.3";
constexpr uint32_t kHeaderTimeoutMs = 300;
constexpr uint32_t kProxiedPerSource = 2;

const std::string kV1Header = "PROXY TCP4 203.0.113.7 127.0.0.1 40001 503\r\n";
std::vector<uint8_t> V2Header() {
  return {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11,
          0x00, 0x0C, 198,  51,   100,  9,    127,  0,    0,    1,    0x9C, 0x42, 0x01, 0xF7};
}

// A device listener that takes PROXY headers from kBalancer only.
class ProxyListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetworkSettings settings = LoopbackSettings();
    settings.proxy_protocol_from = {*ParseNetwork(std::string(kBalancer) + "/32")};
    settings.proxy_header_timeout_ms = kHeaderTimeoutMs;
    settings.max_unauthenticated_per_source = kProxiedPerSource;
    m_server = std::make_shared<TcpServer>(settings);
    m_server->SetRole(ListenerRole::kDevice);
    m_acceptor = std::make_unique<Acceptor>(m_server);
    ASSERT_TRUE(m_server->Start(0, m_acceptor->Notifier()));
    m_port = m_server->GetLocalPort();
  }
  void TearDown() override { m_server->Stop(); }

  InProcessCore m_core;
  std::shared_ptr<TcpServer> m_server;
  std::unique_ptr<Acceptor> m_acceptor;
  uint16_t m_port = 0;
};

struct HeaderCase {
  const char* name;
  std::vector<std::vector<uint8_t>> writes;  // sent one after another, each its own segment
  std::string ip;                            // the peer address the connection reports
  std::string peer;                          // and its address with port
};

// The header names the peer; the bytes after it are the connection's own, also when the header
// comes in pieces or shares a segment with them.
TEST_F(ProxyListenerTest, TheBalancersHeaderNamesThePeerAndOnlyTheRestIsRead) {
  const std::vector<uint8_t> v1 = Bytes(kV1Header);
  const std::vector<uint8_t> v2 = V2Header();
  std::vector<uint8_t> v1_with_data = v1;
  v1_with_data.insert(v1_with_data.end(), {'h', 'e', 'l', 'l', 'o'});
  const HeaderCase cases[] = {
      {"v1, data apart", {v1, Bytes("hello")}, "203.0.113.7", "203.0.113.7:40001"},
      {"v1 with its data", {v1_with_data}, "203.0.113.7", "203.0.113.7:40001"},
      {"v1 in three pieces",
       {std::vector<uint8_t>(v1.begin(), v1.begin() + 3),
        std::vector<uint8_t>(v1.begin() + 3, v1.begin() + 20),
        std::vector<uint8_t>(v1.begin() + 20, v1.end()), Bytes("hello")},
       "203.0.113.7",
       "203.0.113.7:40001"},
      {"v2, data apart", {v2, Bytes("hello")}, "198.51.100.9", "198.51.100.9:40002"},
      {"v2 in two pieces",
       {std::vector<uint8_t>(v2.begin(), v2.begin() + 14),
        std::vector<uint8_t>(v2.begin() + 14, v2.end()), Bytes("hello")},
       "198.51.100.9",
       "198.51.100.9:40002"},
  };
  for (const HeaderCase& c : cases) {
    TestClient client;
    ASSERT_TRUE(client.Connect(m_port, kBalancer)) << c.name;
    for (const auto& write : c.writes) {
      ASSERT_TRUE(client.Send(write)) << c.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto accepted = m_acceptor->Next();
    ASSERT_NE(accepted, nullptr) << c.name;
    EXPECT_EQ(accepted->GetIp(), c.ip) << c.name;
    EXPECT_NE(accepted->GetPeerInfo().find(c.peer), std::string::npos)
        << c.name << ": " << accepted->GetPeerInfo();
    Owner owner(accepted);
    owner.Attach();
    ASSERT_TRUE(owner.WaitBytes(5)) << c.name;
    EXPECT_EQ(owner.Received(), Bytes("hello")) << c.name;
  }
}

// From the balancer's address a header is required: garbage, a connection that closes first and
// one that says nothing are closed and never handed on.
TEST_F(ProxyListenerTest, TheBalancerWithoutAValidHeaderIsClosed) {
  for (const std::string& sent :
       {std::string("hello"), std::string("PROXY TCP4 1.2.3.4\r\n"),
        std::string("PROXY TCP4 ") + std::string(200, '1'), std::string()}) {
    TestClient client;
    ASSERT_TRUE(client.Connect(m_port, kBalancer));
    if (!sent.empty()) {
      ASSERT_TRUE(client.Send(sent));
    }
    EXPECT_FALSE(client.ReadExactly(1, std::chrono::milliseconds(5 * kHeaderTimeoutMs)))
        << "still open: " << sent;
  }
  EXPECT_EQ(m_acceptor->Next(std::chrono::milliseconds(100)), nullptr);
  EXPECT_TRUE(m_core.HasLog("(PROXY_PROTOCOL_FROM) closed: "));
}

// A header from any other address is not believed: the connection is its sender's, and the header
// is only bytes it sent.
TEST_F(ProxyListenerTest, AHeaderFromAnotherAddressIsNotBelieved) {
  TestClient client;
  ASSERT_TRUE(client.Connect(m_port, kStranger));
  ASSERT_TRUE(client.Send(kV1Header));
  auto accepted = m_acceptor->Next();
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->GetIp(), kStranger);
  Owner owner(accepted);
  owner.Attach();
  ASSERT_TRUE(owner.WaitBytes(kV1Header.size()));
  EXPECT_EQ(owner.Received(), Bytes(kV1Header));
}

// The header's address is the one the role's cap per source counts before authentication: clients
// behind one balancer are not one source, and one client behind it is still one.
TEST_F(ProxyListenerTest, TheCapPerSourceCountsTheHeadersAddress) {
  const auto send_from = [&](TestClient& client, const std::string& ip) {
    return client.Connect(m_port, kBalancer) &&
           client.Send("PROXY TCP4 " + ip + " 127.0.0.1 4000 503\r\n");
  };
  std::vector<TestClient> clients(kProxiedPerSource + 1);
  std::vector<std::shared_ptr<IExternalClient>> held;  // not authenticated: each holds its place
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(send_from(clients[i], "203.0.113." + std::to_string(10 + i)));
    held.push_back(m_acceptor->Next());
    ASSERT_NE(held.back(), nullptr) << i;
  }
  TestClient again;
  ASSERT_TRUE(send_from(again, "203.0.113.10"));
  held.push_back(m_acceptor->Next());
  EXPECT_NE(held.back(), nullptr);
  TestClient over;
  ASSERT_TRUE(send_from(over, "203.0.113.10"));
  EXPECT_EQ(m_acceptor->Next(std::chrono::milliseconds(300)), nullptr);
  EXPECT_FALSE(over.ReadExactly(1));
  EXPECT_EQ(m_server->GetCounters().refused[static_cast<size_t>(ConnectionRefusal::kPerSource)],
            1u);
}

}  // namespace
}  // namespace calm_nest::network::test
