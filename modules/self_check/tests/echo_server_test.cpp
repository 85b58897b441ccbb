/*
 * Tests the echo server in two settings. The first uses a fake listener, fake clients and a
 * hand-run task queue, so a test decides exactly when a queued read happens and can stop or
 * destroy the server before it. The second uses a real TCP listener on loopback, where work runs
 * on other threads and the tests wait for a condition instead. Between them, a parameterised group
 * checks that Start fails when something it needs is unavailable.
 */
#include "echo_server.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "external_server.h"
#include "fake_external_client.h"
#include "in_process_core.h"
#include "manual_executor.h"
#include "network_settings.h"
#include "self_check_fakes.h"
#include "test_client.h"

namespace calm_nest::self_check::test {
namespace {

using calm_nest::network::test::TestClient;
using calm_nest::test::FakeExternalClient;
using calm_nest::test::InProcessCore;
using calm_nest::test::WaitUntil;
using Bytes = std::vector<uint8_t>;

// An echo server on a hand-fed listener, whose strand tasks run only when the test says so.
class EchoServerTest : public ::testing::Test {
 protected:
  EchoServerTest() {
    // The maker reads m_listener when it is called, so the server gets the same listener that the
    // test feeds and inspects.
    m_executor.Register(std::string(kTcpServerId), [this] { return m_listener; });
  }

  std::shared_ptr<FakeExternalClient> Arrives() {
    auto client = std::make_shared<FakeExternalClient>();
    m_listener->Arrive({client});
    return client;
  }

  // Bytes from the peer, delivered (so that the read task is queued) but not yet read.
  static void Receive(FakeExternalClient& client, const Bytes& bytes) {
    client.PushIncoming(bytes);
    client.WaitIdle();
  }

  // Raw pointers are enough to compare identity with the clients the test made, and they keep no
  // connection alive.
  std::map<uint64_t, IExternalClient*> ClientTable() {
    std::map<uint64_t, IExternalClient*> table;
    for (const auto& [id, client] : m_echo->Clients()) table[id] = client.get();
    return table;
  }

  // Declared first and so destroyed last: the echo server goes away while the queue and the
  // service bindings still exist.
  ManualExecutor m_executor;
  std::shared_ptr<FakeExternalServer> m_listener = std::make_shared<FakeExternalServer>();
  std::shared_ptr<EchoServer> m_echo = std::make_shared<EchoServer>();
};

TEST_F(EchoServerTest, StartListensOnThePortAndStopEndsIt) {
  EXPECT_FALSE(m_echo->IsStarted());
  EXPECT_TRUE(m_echo->Start(7007));
  EXPECT_EQ(m_listener->Ports(), std::vector<uint32_t>{7007});
  EXPECT_TRUE(m_echo->IsStarted());
  m_echo->Stop();
  EXPECT_TRUE(m_listener->Stopped());
  EXPECT_FALSE(m_echo->IsStarted());
}

TEST_F(EchoServerTest, AnswersABlockReversedOnTheSameConnection) {
  ASSERT_TRUE(m_echo->Start(7007));
  auto first = Arrives();
  auto second = Arrives();
  // Both blocks are waiting before any task runs, so a mix-up between connections would show in
  // the writes.
  Receive(*first, {1, 2, 3});
  Receive(*second, {'a', 'b'});
  m_executor.RunQueued();
  EXPECT_EQ(first->Writes(), (std::vector<Bytes>{{3, 2, 1}}));
  EXPECT_EQ(second->Writes(), (std::vector<Bytes>{{'b', 'a'}}));
}

TEST_F(EchoServerTest, BlocksWaitingForOneReadAreReversedTogether) {
  ASSERT_TRUE(m_echo->Start(7007));
  auto client = Arrives();
  Receive(*client, {1, 2});
  Receive(*client, {3, 4});
  m_executor.RunQueued();
  // One write of {4, 3, 2, 1}, not {2, 1} followed by {4, 3}: a read takes all that has arrived,
  // and no further write follows it.
  EXPECT_EQ(client->Writes(), (std::vector<Bytes>{{4, 3, 2, 1}}));
}

TEST_F(EchoServerTest, ClientsAreNumberedInTheOrderTheListenerHandsThemOver) {
  ASSERT_TRUE(m_echo->Start(7007));
  auto a = std::make_shared<FakeExternalClient>();
  auto b = std::make_shared<FakeExternalClient>();
  auto c = std::make_shared<FakeExternalClient>();
  // Three clients in one batch, then one alone: numbering starts at 1, follows the order within
  // the batch and carries on into the next.
  m_listener->Arrive({a, b, c});
  auto d = Arrives();
  const std::map<uint64_t, IExternalClient*> expected{
      {1, a.get()}, {2, b.get()}, {3, c.get()}, {4, d.get()}};
  EXPECT_EQ(ClientTable(), expected);
}

TEST_F(EchoServerTest, ADisconnectedClientIsRemovedAndDetached) {
  ASSERT_TRUE(m_echo->Start(7007));
  auto staying = Arrives();
  auto leaving = Arrives();
  leaving->PeerDisconnect();
  leaving->WaitIdle();
  // The removal is checked only after the queued tasks have run.
  m_executor.RunQueued();
  EXPECT_EQ(ClientTable(), (std::map<uint64_t, IExternalClient*>{{1, staying.get()}}));
  EXPECT_FALSE(leaving->HasCallbacks());
  EXPECT_TRUE(staying->HasCallbacks());
}

TEST_F(EchoServerTest, AReadTaskForAClientThatIsGoneDoesNothing) {
  ASSERT_TRUE(m_echo->Start(7007));
  auto client = Arrives();
  Receive(*client, {1, 2, 3});
  // The read task is already queued when Stop removes the client, so it runs later with nobody to
  // answer.
  m_echo->Stop();
  m_executor.RunQueued();
  EXPECT_TRUE(client->Writes().empty());
}

TEST_F(EchoServerTest, StopDetachesEveryConnectionAndLetsItGo) {
  ASSERT_TRUE(m_echo->Start(7007));
  // Only weak references are kept here, so they expire as soon as the server and the listener hold
  // the clients no longer.
  std::weak_ptr<FakeExternalClient> a = Arrives();
  std::weak_ptr<FakeExternalClient> b = Arrives();
  m_echo->Stop();
  EXPECT_TRUE(m_echo->Clients().empty());
  EXPECT_TRUE(m_listener->Stopped());
  EXPECT_TRUE(a.expired());
  EXPECT_TRUE(b.expired());
}

TEST_F(EchoServerTest, NothingReachesADestroyedEchoServer) {
  ASSERT_TRUE(m_echo->Start(7007));
  auto client = Arrives();
  Receive(*client, {1, 2, 3});
  // Copied now because the fake listener drops its own copy in Stop. Calling it after the server
  // is gone stands for a notification that was already on its way.
  const auto notification = m_listener->Notification();
  std::weak_ptr<EchoServer> weak = m_echo;
  m_echo.reset();
  EXPECT_TRUE(weak.expired()) << "a callback or a queued task keeps the echo server alive";
  EXPECT_TRUE(m_listener->Stopped());
  EXPECT_FALSE(client->HasCallbacks());

  m_executor.RunQueued();
  // The stopped listener has no notification left and only queues this client, hence the direct
  // call that follows.
  m_listener->Arrive({std::make_shared<FakeExternalClient>()});
  notification();
  EXPECT_TRUE(client->Writes().empty());
}

// One reason for Start to fail: what is registered under the listener's id, if anything, and
// whether the core hands out strands. With kNothing no maker is registered, so creation yields
// null.
struct RefusalCase {
  const char* name;
  bool with_strands;
  enum { kNothing, kNotAListener, kRefusingListener } offered;
};

class EchoServerRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EchoServerRefusalTest, StartFails) {
  const RefusalCase& param = GetParam();
  ManualExecutor executor(param.with_strands);
  if (param.offered == RefusalCase::kNotAListener) {
    executor.Register(std::string(kTcpServerId), [] { return std::make_shared<BaseObject>(); });
  } else if (param.offered == RefusalCase::kRefusingListener) {
    executor.Register(std::string(kTcpServerId),
                      [] { return std::make_shared<FakeExternalServer>(false); });
  }
  auto echo = std::make_shared<EchoServer>();
  EXPECT_FALSE(echo->Start(7007));
  EXPECT_FALSE(echo->IsStarted());
  // Stop must also be callable after a Start that failed.
  echo->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoServerRefusalTest,
    ::testing::Values(RefusalCase{"NoListenerOffered", true, RefusalCase::kNothing},
                      RefusalCase{"NotAListener", true, RefusalCase::kNotAListener},
                      RefusalCase{"ListenerCannotListen", true, RefusalCase::kRefusingListener},
                      RefusalCase{"NoStrand", false, RefusalCase::kRefusingListener}),
    [](const auto& info) { return std::string(info.param.name); });

// The echo server on the network plug-in's real TCP listener, on a loopback port of the system's
// choice, with the in-process core's strands.
class EchoServerOnNetworkTest : public ::testing::Test {
 protected:
  EchoServerOnNetworkTest() {
    // The listener is made only when Start asks for it. The maker keeps a reference so that the
    // test can ask for the port the system chose.
    m_core.RegisterObject(std::string(kTcpServerId), [this] {
      network::NetworkSettings settings;
      settings.bind_address = "127.0.0.1";
      m_listener = std::make_shared<network::TcpServer>(settings);
      return std::static_pointer_cast<IObject>(m_listener);
    });
    m_echo = std::make_shared<EchoServer>();
  }

  // Port 0 lets the system pick a free port. The result is 0 if no listener was made, which the
  // tests assert against before connecting.
  uint16_t StartEcho() {
    EXPECT_TRUE(m_echo->Start(0));
    return m_listener ? m_listener->GetLocalPort() : 0;
  }

  std::unique_ptr<TestClient> Connect(uint16_t port, size_t clients_before) {
    auto client = std::make_unique<TestClient>();
    EXPECT_TRUE(client->Connect(port));
    // Waits until the server has listed this client, so that the next one cannot overtake it and
    // ids follow the order of the calls. The caller passes the number of clients already listed.
    EXPECT_TRUE(WaitUntil([&] { return m_echo->Clients().size() == clients_before + 1; }));
    return client;
  }

  InProcessCore m_core;
  std::shared_ptr<network::TcpServer> m_listener;
  std::shared_ptr<EchoServer> m_echo;
};

TEST_F(EchoServerOnNetworkTest, ReversesWhatAClientSends) {
  const uint16_t port = StartEcho();
  ASSERT_NE(port, 0);
  TestClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send(Bytes{1, 2, 3}));
  // Reading the first answer before sending again keeps the two messages from being reversed as
  // one block.
  EXPECT_EQ(client.ReadExactly(3), (Bytes{3, 2, 1}));
  ASSERT_TRUE(client.Send(std::string("echo")));
  EXPECT_EQ(client.ReadText(4), "ohce");
}

TEST_F(EchoServerOnNetworkTest, ClientsAreNumberedInConnectionOrderAndHangUpsAreForgotten) {
  const uint16_t port = StartEcho();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (size_t i = 0; i < 3; ++i) clients.push_back(Connect(port, i));
  const auto table = m_echo->Clients();
  ASSERT_EQ(table.size(), 3u);
  for (uint64_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(table.count(id), 1u) << id;
    // The peer address seen by the server must equal the client's own local address, which ties
    // each id to one particular connection: id 1 to clients[0], id 3 to clients[2].
    EXPECT_EQ(table.at(id)->GetPeerInfo(), clients[id - 1]->LocalInfo()) << id;
  }

  clients[1]->Close();
  // The hang-up is noticed on another thread, so the test waits for id 2 to vanish. The third
  // client must still get its answer afterwards.
  EXPECT_TRUE(WaitUntil([&] { return m_echo->Clients().count(2) == 0; }));
  EXPECT_EQ(m_echo->Clients().size(), 2u);
  ASSERT_TRUE(clients[2]->Send(std::string("xyz")));
  EXPECT_EQ(clients[2]->ReadText(3), "zyx");
}

TEST_F(EchoServerOnNetworkTest, StopClosesEveryConnectionAndTheListener) {
  const uint16_t port = StartEcho();
  ASSERT_NE(port, 0);
  auto client = Connect(port, 0);
  m_echo->Stop();
  EXPECT_FALSE(m_echo->IsStarted());
  EXPECT_TRUE(m_echo->Clients().empty());
  EXPECT_TRUE(client->WaitClosed());
  TestClient late;
  // With the listener closed, nothing accepts on that port any more.
  EXPECT_FALSE(late.Connect(port));
}

}  // namespace
}  // namespace calm_nest::self_check::test
