#include "communication_gate.h"

#include <gtest/gtest.h>

#include "fake_server.h"
#include "in_process_core.h"

namespace calm_nest::connection_hub {
namespace {

using test::FakeServer;
constexpr uint32_t kRefusedPort = FakeServer::kRefusedPort;

class CommunicationGateTest : public testing::Test {
 protected:
  CommunicationGateTest() {
    FakeServer::Reset();
    m_core.RegisterType<FakeServer>(kTcpServerId);
  }

  CommunicationGate::ClientReceiver Counter() {
    return [this](std::shared_ptr<IExternalClient>) { ++m_received; };
  }

  test::InProcessCore m_core;
  int m_received = 0;
};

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

TEST_F(CommunicationGateTest, SomePortsFailingIsReportedButTheGateRuns) {
  CommunicationGate gate;
  EXPECT_TRUE(gate.Start(Counter(), {kRefusedPort, 5001}, false));
  EXPECT_TRUE(m_core.HasLog("Запущены не все сервера."));
  EXPECT_EQ(FakeServer::Alive(), 1);
}

TEST_F(CommunicationGateTest, ConnectionsAfterStopAreDropped) {
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  gate.OnNewClients({nullptr});
  gate.Stop();
  gate.OnNewClients({nullptr, nullptr});
  EXPECT_EQ(m_received, 1);
  EXPECT_EQ(FakeServer::Alive(), 0);
}

TEST_F(CommunicationGateTest, MissingServerObjectIsReported) {
  CommunicationGate gate;
  EXPECT_FALSE(gate.Start(Counter(), {5000}, true));
  EXPECT_TRUE(m_core.HasLog(std::string("Не удалось создать объект. UUID = ") + kSslServerId));
}

}  // namespace
}  // namespace calm_nest::connection_hub
