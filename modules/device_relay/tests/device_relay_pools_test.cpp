/*
 * Runs the relay on real thread pools against fake connections and dispatchers, to check the state
 * it settles in when events race with calls. The fixture registers the fakes' makers with an
 * in-process core, so the objects the relay creates by identifier can be looked up by index. Tests
 * fire an event, then poll with WaitUntil before asserting, since a posted task does the work on
 * another thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "device_relay.h"
#include "fake_external_client.h"
#include "in_process_core.h"
#include "relay_fakes.h"

namespace calm_nest::device_relay {
namespace {

using test::FakeExternalClient;
using test::WaitUntil;

// Gives consecutive bytes, wrapping past 255: Device(7) starts 7, 8, 9.
DeviceId Device(uint8_t seed) {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed + i);
  return id;
}

// A relay on the core's real pools. The adapters report their connection's disconnection, which
// the fake connection delivers on its own thread, so events race with the test's own calls.
class DeviceRelayOnPoolsTest : public ::testing::Test {
 protected:
  // The makers capture this, so m_objects is declared before m_core and outlives it; m_relay is
  // declared last and goes first.
  DeviceRelayOnPoolsTest() {
    for (const std::string& id : test::RelayObjects::Ids()) {
      m_core.RegisterObject(id, [this, id] { return m_objects.Make(id); });
    }
  }

  std::shared_ptr<FakeExternalClient> Connect() {
    auto connection = std::make_shared<FakeExternalClient>();
    uint16_t device_word = 0;
    EXPECT_TRUE(m_relay->SetDeviceConnector(kCalmnestProtocol, device_word, m_device, connection));
    return connection;
  }

  std::vector<std::shared_ptr<FakeExternalClient>> AddClients(size_t count) {
    std::vector<std::shared_ptr<FakeExternalClient>> clients;
    for (size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_shared<FakeExternalClient>());
      // Keys and request ids count from 0 but client ids from 1, so clients[i] has id i + 1.
      m_relay->AddClient({std::vector<uint8_t>(16, static_cast<uint8_t>(i)),
                          std::string(kCalmnestProtocol), clients.back(), static_cast<uint32_t>(i),
                          0, 0});
    }
    return clients;
  }

  test::RelayObjects m_objects{true};
  test::InProcessCore m_core;
  DeviceId m_device = Device(7);
  std::shared_ptr<DeviceRelay> m_relay = std::make_shared<DeviceRelay>();
};

TEST_F(DeviceRelayOnPoolsTest, ClientTimeOutEndsWithThatClientRemoved) {
  auto device = Connect();
  auto clients = AddClients(3);
  const auto dispatcher = m_objects.Dispatcher(0);

  // Takes two tasks: the time-out closes clients[1], then the reported disconnection removes id 2.
  dispatcher->FireClientTimeout(2);
  ASSERT_TRUE(WaitUntil([&] { return m_relay->GetClientsCount() == 2; }));
  EXPECT_EQ(m_relay->GetClients().count(2), 0u);
  EXPECT_EQ(dispatcher->Removed(), std::vector<uint64_t>{2});
  EXPECT_EQ(clients[1]->CloseCount(), 1);
  EXPECT_EQ(clients[0]->CloseCount(), 0);
  EXPECT_EQ(clients[2]->CloseCount(), 0);
  EXPECT_EQ(device->CloseCount(), 0);
}

TEST_F(DeviceRelayOnPoolsTest, DeviceTimeOutEndsWithTheDeviceSideReleasedAndClientsKept) {
  auto device = Connect();
  AddClients(2);
  const auto dispatcher = m_objects.Dispatcher(0);

  dispatcher->FireServerTimeout(0);
  ASSERT_TRUE(WaitUntil([&] { return dispatcher->IsServerDisconnected(); }));
  const DeviceRelayState state = m_relay->GetDeviceState();
  EXPECT_EQ(state.device_connection, nullptr);
  EXPECT_TRUE(state.device_tract.empty());
  EXPECT_EQ(device->CloseCount(), 1);
  EXPECT_EQ(m_relay->GetClientsCount(), 2u);
}

TEST_F(DeviceRelayOnPoolsTest, ClientsLeavingWhileTheDeviceReconnects) {
  Connect();
  auto clients = AddClients(16);
  for (const auto& client : clients) client->PeerDisconnect();
  std::shared_ptr<FakeExternalClient> last;
  // Each call replaces the connector at once, so with the first Connect the serial ends at 1 + 5 =
  // 6.
  for (int i = 0; i < 5; ++i) last = Connect();

  ASSERT_TRUE(WaitUntil([&] { return m_relay->GetClientsCount() == 0; }));
  const auto dispatcher = m_objects.Dispatcher(0);
  auto removed = dispatcher->Removed();
  // Removal order depends on the pool threads, so the ids are sorted and compared with 1 to 16; a
  // client removed twice would make the list longer.
  std::sort(removed.begin(), removed.end());
  std::vector<uint64_t> expected(16);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(removed, expected);
  const DeviceRelayState state = m_relay->GetDeviceState();
  EXPECT_EQ(state.connector_serial, 6u);
  EXPECT_EQ(state.device_connection, last);
  EXPECT_FALSE(dispatcher->IsServerDisconnected());
}

}  // namespace
}  // namespace calm_nest::device_relay
