// Relays are replaced and destroyed while their clients and their device keep sending: device
// connectors are swapped, the protocol changes (which replaces the dispatcher under the handlers
// that feed it) and whole relays are dropped, each while adapter tasks may be inside a call into
// the dispatcher. Nothing here checks figures: the sanitizers and the absence of a crash are the
// verdict, and a few counts make sure traffic really flowed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "calm_nest/i_device_relay.h"
#include "calm_nest/object_ids.h"
#include "calmnest_protocol_client_handler.h"
#include "calmnest_protocol_device_handler.h"
#include "calmnest_protocol_dispatcher.h"
#include "device_relay.h"
#include "external_client_handler.h"
#include "fake_external_client.h"
#include "in_process_core.h"
#include "modbus_tcp_dispatcher.h"
#include "modbus_tcp_handler.h"

namespace calm_nest {
namespace {

using namespace std::chrono_literals;
using test::FakeExternalClient;

constexpr int kRounds = 12;
constexpr int kClientsPerRelay = 3;
constexpr auto kTrafficPerStep = 15ms;

DeviceId Device() {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(0x31 + i);
  return id;
}

// A read-holding-registers request; the device below echoes it as its answer.
std::vector<uint8_t> ModbusRequest(uint16_t transaction_id) {
  return {static_cast<uint8_t>(transaction_id >> 8),
          static_cast<uint8_t>(transaction_id & 0xFF),
          0,
          0,
          0,
          6,
          1,
          3,
          0,
          0,
          0,
          1};
}

// The connections of the current round, reachable from the traffic threads. m_mutex guards them.
class Traffic {
 public:
  void SetDevice(std::shared_ptr<FakeExternalClient> device) {
    std::lock_guard lock(m_mutex);
    m_device = std::move(device);
    m_answered = 0;
  }
  void SetClients(std::vector<std::shared_ptr<FakeExternalClient>> clients) {
    std::lock_guard lock(m_mutex);
    m_clients = std::move(clients);
  }

  // One step of every client and of the device: each client sends a request, the device answers
  // everything written to it since its last step by echoing it.
  void Step(uint16_t transaction_id) {
    std::vector<std::shared_ptr<FakeExternalClient>> clients;
    std::shared_ptr<FakeExternalClient> device;
    {
      std::lock_guard lock(m_mutex);
      clients = m_clients;
      device = m_device;
    }
    for (const auto& client : clients) client->PushIncoming(ModbusRequest(transaction_id));
    if (!device) return;
    const auto writes = device->Writes();
    size_t answered = 0;
    {
      std::lock_guard lock(m_mutex);
      if (device != m_device) return;
      answered = m_answered;
      m_answered = writes.size();
    }
    for (size_t i = answered; i < writes.size(); ++i) {
      device->PushIncoming(writes[i]);
      requests_seen.fetch_add(1);
    }
  }

  std::atomic<uint64_t> requests_seen{0};

 private:
  std::mutex m_mutex;
  std::shared_ptr<FakeExternalClient> m_device;                // guarded by m_mutex
  std::vector<std::shared_ptr<FakeExternalClient>> m_clients;  // guarded by m_mutex
  size_t m_answered = 0;                                       // guarded by m_mutex
};

class RelayTeardownStress : public ::testing::Test {
 protected:
  RelayTeardownStress() {
    m_core.RegisterType<external_client_handler_factory::ExternalClientHandler>(
        std::string(object_ids::kExternalClientHandler));
    m_core.RegisterType<modbus_tcp::ModbusTcpHandler>(std::string(object_ids::kModbusTcpHandler));
    m_core.RegisterType<modbus_tcp::ModbusTcpDispatcher>(
        std::string(object_ids::kModbusTcpDispatcher));
    m_core.RegisterType<calmnest_protocol::CalmnestProtocolDeviceHandler>(
        std::string(object_ids::kCalmnestDeviceHandler));
    m_core.RegisterType<calmnest_protocol::CalmnestProtocolClientHandler>(
        std::string(object_ids::kCalmnestClientHandler));
    m_core.RegisterType<calmnest_protocol::CalmnestProtocolDispatcher>(
        std::string(object_ids::kCalmnestDispatcher));
  }

  bool Connect(device_relay::DeviceRelay& relay, std::string_view protocol) {
    auto device = std::make_shared<FakeExternalClient>();
    uint16_t device_word = 0;
    if (!relay.SetDeviceConnector(protocol, device_word, Device(), device)) return false;
    m_traffic.SetDevice(device);
    return true;
  }

  void AddClients(device_relay::DeviceRelay& relay) {
    std::vector<std::shared_ptr<FakeExternalClient>> clients;
    for (int i = 0; i < kClientsPerRelay; ++i) {
      auto connection = std::make_shared<FakeExternalClient>();
      ClientConnectInfo info;
      info.client_key = {static_cast<uint8_t>(i)};
      info.protocol = std::string(kModbusTcpProtocol);
      info.connection = connection;
      relay.AddClient(std::move(info));
      clients.push_back(connection);
    }
    m_traffic.SetClients(std::move(clients));
  }

  // Declared first, destroyed last: the relays and their tasks go before the core's pools.
  test::InProcessCore m_core;
  Traffic m_traffic;
};

TEST_F(RelayTeardownStress, RelaysAreReplacedAndDestroyedUnderTraffic) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      uint16_t transaction_id = static_cast<uint16_t>(t * 10000);
      while (!stop.load()) {
        m_traffic.Step(++transaction_id);
        std::this_thread::yield();
      }
    });
  }
  const auto run_traffic = [] { std::this_thread::sleep_for(kTrafficPerStep); };

  for (int round = 0; round < kRounds; ++round) {
    auto relay = std::make_shared<device_relay::DeviceRelay>();
    relay->SetDevicePassword({1, 2, 3});
    ASSERT_TRUE(Connect(*relay, kModbusTcpProtocol));
    AddClients(*relay);
    run_traffic();
    // A new device connection replaces the device tract under the dispatcher.
    ASSERT_TRUE(Connect(*relay, kModbusTcpProtocol));
    run_traffic();
    // A protocol change replaces the dispatcher the old tracts fed, then back again.
    ASSERT_TRUE(Connect(*relay, kCalmnestProtocol));
    run_traffic();
    ASSERT_TRUE(Connect(*relay, kModbusTcpProtocol));
    AddClients(*relay);
    run_traffic();
    // The relay goes while its clients and device are still sending.
    relay.reset();
    run_traffic();
    m_traffic.SetDevice(nullptr);
    m_traffic.SetClients({});
  }
  stop = true;
  for (auto& sender : senders) sender.join();
  EXPECT_GT(m_traffic.requests_seen.load(), 0u);
}

}  // namespace
}  // namespace calm_nest
