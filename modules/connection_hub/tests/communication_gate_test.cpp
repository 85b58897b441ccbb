#include "communication_gate.h"

#include <gtest/gtest.h>

#include <atomic>

#include "calm_nest/object.h"
#include "in_process_core.h"

namespace calm_nest::connection_hub {
namespace {

constexpr uint32_t kRefusedPort = 1;

// A listener that refuses kRefusedPort and lets the test announce waiting connections.
class FakeServer : public BaseObject, public IExternalServer {
 public:
  static inline std::atomic<int> s_alive{0};
  static inline std::vector<FakeServer*> s_started;  // test thread only

  FakeServer() { ++s_alive; }
  ~FakeServer() override { --s_alive; }

  bool Start(uint32_t port, std::function<void()> on_new_clients) override {
    if (port == kRefusedPort) return false;
    m_on_new_clients = std::move(on_new_clients);
    m_started = true;
    s_started.push_back(this);
    return true;
  }
  void Stop() override { m_started = false; }
  bool IsStarted() override { return m_started; }
  std::vector<std::shared_ptr<IExternalClient>> TakeNewClients() override {
    return std::exchange(m_waiting, {});
  }

  void Announce(size_t count) {
    m_waiting.resize(count);
    m_on_new_clients();
  }

 private:
  std::function<void()> m_on_new_clients;
  std::vector<std::shared_ptr<IExternalClient>> m_waiting;
  bool m_started = false;
};

class CommunicationGateTest : public testing::Test {
 protected:
  CommunicationGateTest() {
    FakeServer::s_started.clear();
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
  ASSERT_EQ(FakeServer::s_started.size(), 1u);
  FakeServer::s_started[0]->Announce(3);
  EXPECT_EQ(m_received, 3);
  EXPECT_TRUE(m_core.HasLog("Новые подключения. Количество: 3"));
  EXPECT_TRUE(m_core.HasLog("Запущен сервер на порту 5000"));
}

TEST_F(CommunicationGateTest, EmptyBatchIsSilent) {
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  FakeServer::s_started[0]->Announce(0);
  EXPECT_EQ(m_received, 0);
  EXPECT_FALSE(m_core.HasLog("Новые подключения"));
}

TEST_F(CommunicationGateTest, StartingTwiceStartsOnce) {
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  EXPECT_EQ(FakeServer::s_started.size(), 1u);
}

TEST_F(CommunicationGateTest, PortThatCannotOpenFailsTheGateAndReleasesTheServer) {
  CommunicationGate gate;
  EXPECT_FALSE(gate.Start(Counter(), {kRefusedPort}, false));
  EXPECT_FALSE(gate.IsStarted());
  EXPECT_EQ(FakeServer::s_alive.load(), 0);
  EXPECT_TRUE(m_core.HasLog("Не удалось запустить сервер на порту 1"));
}

TEST_F(CommunicationGateTest, SomePortsFailingIsReportedButTheGateRuns) {
  CommunicationGate gate;
  EXPECT_TRUE(gate.Start(Counter(), {kRefusedPort, 5001}, false));
  EXPECT_TRUE(m_core.HasLog("Запущены не все сервера."));
  EXPECT_EQ(FakeServer::s_alive.load(), 1);
}

TEST_F(CommunicationGateTest, ConnectionsAfterStopAreDropped) {
  CommunicationGate gate;
  ASSERT_TRUE(gate.Start(Counter(), {5000}, false));
  gate.OnNewClients({nullptr});
  gate.Stop();
  gate.OnNewClients({nullptr, nullptr});
  EXPECT_EQ(m_received, 1);
  EXPECT_EQ(FakeServer::s_alive.load(), 0);
}

TEST_F(CommunicationGateTest, MissingServerObjectIsReported) {
  CommunicationGate gate;
  EXPECT_FALSE(gate.Start(Counter(), {5000}, true));
  EXPECT_TRUE(m_core.HasLog(std::string("Не удалось создать объект. UUID = ") + kSslServerId));
}

}  // namespace
}  // namespace calm_nest::connection_hub
