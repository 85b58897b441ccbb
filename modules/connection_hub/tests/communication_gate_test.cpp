/*
 * Tests how CommunicationGate opens its listeners and passes their waiting connections to a
 * receiver callback. A test starts a gate against FakeServer objects that the in-process core
 * makes by identifier, announces connections on them, and then reads the receiver's count or order
 * and the core's log. FakeServer keeps its state in statics, so the fixture resets it before each
 * test. A gate can also be started held: it then keeps connections until Release, or closes them
 * on Stop.
 */
#include "communication_gate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fake_external_client.h"
#include "fake_server.h"
#include "in_process_core.h"

namespace calm_nest::connection_hub {
namespace {

using test::FakeServer;
constexpr uint32_t kRefusedPort = FakeServer::kRefusedPort;

class CommunicationGateTest : public testing::Test {
 protected:
  // Only the plain TCP identifier is registered. The TLS one stays unknown to the core, which
  // MissingServerObjectIsReported depends on.
  CommunicationGateTest() {
    FakeServer::Reset();
    m_core.RegisterType<FakeServer>(std::string(kTcpServerId));
  }

  // The callback captures the fixture, which outlives the gates because they are locals of the
  // test bodies.
  CommunicationGate::ClientReceiver Counter() {
    return [this](std::shared_ptr<IExternalClient>) { ++m_received; };
  }
  // Records the order in which connections are handed on.
  CommunicationGate::ClientReceiver Recorder() {
    return [this](std::shared_ptr<IExternalClient> client) { m_order.push_back(client); };
  }

  static std::vector<std::shared_ptr<IExternalClient>> Connections(size_t count) {
    std::vector<std::shared_ptr<IExternalClient>> connections;
    for (size_t i = 0; i < count; ++i)
      connections.push_back(std::make_shared<test::FakeExternalClient>());
    return connections;
  }

  test::InProcessCore m_core;
  int m_received = 0;  // the notifier thread of a test is joined before it is read
  std::vector<std::shared_ptr<IExternalClient>> m_order;
};

// The listener may announce connections on a network thread before the gate's Start has returned.
// They must be taken at once and handed on when the gate is ready, not left for a later
// notification that may never come.
TEST_F(CommunicationGateTest, ConnectionsAnnouncedWhileTheServerStartsAreAllTaken) {
  // The thread starts inside Start but must be joined after it, so it is declared out here. The
  // wait inside the callback holds Start back until the notification has emptied the queue or the
  // wait has run out.
  std::thread notifier;
  bool taken = false;
  FakeServer::OnStart([&](FakeServer& server) {
    server.Queue(Connections(3));
    notifier = std::thread(server.Notification());
    taken = test::WaitUntil([&] { return server.Waiting() == 0; });
  });
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  notifier.join();
  EXPECT_TRUE(taken) << "the notification during Start took nothing";
  EXPECT_EQ(m_received, 3);
}

TEST_F(CommunicationGateTest, HeldGateHandsOnWhatWaitedInOrderOnRelease) {
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Recorder(), {5000}, false, true));
  const auto first = Connections(2);
  const auto second = Connections(1);
  FakeServer::Started()[0]->Announce(first);
  FakeServer::Started()[0]->Announce(second);
  EXPECT_TRUE(m_order.empty());
  // One reference is in `first`, the other belongs to the gate's queue.
  EXPECT_EQ(first[0].use_count(), 2) << "a waiting connection must be kept";

  gate.Release();
  EXPECT_EQ(m_order,
            (std::vector<std::shared_ptr<IExternalClient>>{first[0], first[1], second[0]}));
  // Two batches that waited are logged as one on release: 2 + 1 = 3.
  EXPECT_TRUE(m_core.HasLog("Новые подключения. Количество: 3"));
  const auto later = Connections(1);
  FakeServer::Started()[0]->Announce(later);
  EXPECT_EQ(m_order.back(), later[0]);
}

TEST_F(CommunicationGateTest, HeldConnectionsAreClosedWithALineWhenTheGateStopsOrIsFull) {
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false, true));
  // Two more than the gate keeps: those 2 are closed on arrival, and Stop closes the
  // kMaxWaitingConnections that waited. The late Release then finds nothing to hand on.
  FakeServer::Started()[0]->Announce(CommunicationGate::kMaxWaitingConnections + 2);
  EXPECT_TRUE(m_core.HasLog("Подключения закрыты: шлюз не принимает подключений. Количество: 2"));
  gate.Stop();
  EXPECT_TRUE(
      m_core.HasLog("Подключения закрыты: шлюз остановлен до завершения запуска. "
                    "Количество: " +
                    std::to_string(CommunicationGate::kMaxWaitingConnections)));
  gate.Release();
  EXPECT_EQ(m_received, 0);
}

TEST_F(CommunicationGateTest, HandsOnEachWaitingConnection) {
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  ASSERT_EQ(FakeServer::Started().size(), 1u);
  FakeServer::Started()[0]->Announce(3);
  EXPECT_EQ(m_received, 3);
  EXPECT_TRUE(m_core.HasLog("Новые подключения. Количество: 3"));
  EXPECT_TRUE(m_core.HasLog("Запущен сервер на порту 5000"));
}

TEST_F(CommunicationGateTest, EmptyBatchIsSilent) {
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  FakeServer::Started()[0]->Announce(0);
  EXPECT_EQ(m_received, 0);
  EXPECT_FALSE(m_core.HasLog("Новые подключения"));
}

// The second Start reports success but opens no second listener on the port.
TEST_F(CommunicationGateTest, StartingTwiceStartsOnce) {
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  EXPECT_EQ(FakeServer::Started().size(), 1u);
}

TEST_F(CommunicationGateTest, PortThatCannotOpenFailsTheGateAndReleasesTheServer) {
  CommunicationGate gate;
  EXPECT_FALSE(gate.Start(Counter(), {kRefusedPort}, false));
  EXPECT_FALSE(gate.IsStarted());
  EXPECT_EQ(FakeServer::Alive(), 0);
  EXPECT_TRUE(m_core.HasLog("Не удалось запустить сервер на порту 1"));
}

// One usable port is enough for Start to succeed. The one server left alive is that of port 5001,
// since the refused one is released.
TEST_F(CommunicationGateTest, SomePortsFailingIsReportedButTheGateRuns) {
  CommunicationGate gate;
  EXPECT_TRUE(gate.Start(Counter(), {kRefusedPort, 5001}, false));
  EXPECT_TRUE(m_core.HasLog("Запущены не все сервера."));
  EXPECT_EQ(FakeServer::Alive(), 1);
}

TEST_F(CommunicationGateTest, ConnectionsAfterStopAreDropped) {
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  // The counting receiver ignores its argument, so null pointers will do. One arrives before Stop
  // and is counted; the two after it are only logged.
  gate.OnNewClients({nullptr});
  gate.Stop();
  gate.OnNewClients({nullptr, nullptr});
  EXPECT_EQ(m_received, 1);
  EXPECT_TRUE(m_core.HasLog("Подключения закрыты: шлюз не принимает подключений. Количество: 2"));
  EXPECT_EQ(FakeServer::Alive(), 0);
}

TEST_F(CommunicationGateTest, MissingServerObjectIsReported) {
  CommunicationGate gate;
  // The last argument asks for TLS, whose server object the fixture left unregistered.
  EXPECT_FALSE(gate.Start(Counter(), {5000}, true));
  EXPECT_TRUE(m_core.HasLog("Не удалось создать объект. UUID = " + std::string(kSslServerId)));
}

}  // namespace
}  // namespace calm_nest::connection_hub
