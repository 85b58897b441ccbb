#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/dispatcher.h"
#include "calm_nest/i_device_relay.h"
#include "calm_nest/network/external_client.h"
#include "calm_nest/object.h"
#include "fake_dispatcher.h"

namespace calm_nest::test {

// A device connection that is there and does nothing.
class FakeDeviceConnection : public IExternalClient {
 public:
  void SetCallbacks(Callback, Callback, Callback, Callback, Callback) override {}
  void ResetCallbacks() override {}
  std::vector<uint8_t> ReadAll() override { return {}; }
  size_t BytesAvailable() override { return 0; }
  bool WaitForReadyRead(uint32_t) override { return false; }
  int64_t Write(Span<uint8_t>) override { return 0; }
  int64_t Write(const std::vector<uint8_t>&) override { return 0; }
  int64_t Write(const uint8_t*, size_t) override { return 0; }
  bool Flush() override { return true; }
  void Close() override {}
  uint64_t BytesToWrite() override { return 0; }
  bool IsSecure() override { return false; }
  bool IsConnected() override { return true; }
  std::string GetPeerInfo() override { return "127.0.0.1:40000"; }
  std::string GetIp() override { return "127.0.0.1"; }
  void PrintParameters(std::ostream&) override {}
};

// A relay that records what it is given and shows a device state the test chooses:
// - FakeRelay(): no device until the hub calls SetDeviceConnector; the device counts as connected
//   from then until the test calls LoseDevice.
// - FakeRelay(dispatcher): a state that carries only the given dispatcher (or none).
// - FakeRelay(id, protocol): a device of that id already connected, with a FakeDispatcher of its
//   own whose registers the test sets (Dispatcher()).
// Every method is safe from any thread; m_mutex guards everything.
class FakeRelay : public BaseObject, public IDeviceRelay {
 public:
  struct Connector {
    std::string protocol;
    uint16_t device_word;
    DeviceId device_id;
    std::shared_ptr<IExternalClient> connection;
  };

  FakeRelay() = default;
  explicit FakeRelay(std::shared_ptr<IDispatcher> dispatcher)
      : m_dispatcher(std::move(dispatcher)) {}
  explicit FakeRelay(DeviceId id, std::string protocol = std::string(kCalmnestProtocol))
      : m_own_dispatcher(std::make_shared<FakeDispatcher>()),
        m_device_id(id),
        m_protocol(std::move(protocol)),
        m_connector_serial(1),
        m_dispatcher(m_own_dispatcher),
        m_device_connection(std::make_shared<FakeDeviceConnection>()) {}

  void SetDevicePassword(std::vector<uint8_t> password) override {
    std::lock_guard lock(m_mutex);
    m_password = std::move(password);
  }
  std::vector<uint8_t> GetDevicePassword() override {
    std::lock_guard lock(m_mutex);
    return m_password;
  }
  bool SetDeviceConnector(std::string_view protocol, uint16_t& device_word, DeviceId device_id,
                          std::shared_ptr<IExternalClient> connection) override {
    std::lock_guard lock(m_mutex);
    m_connectors.push_back({std::string(protocol), device_word, device_id, connection});
    m_protocol = std::string(protocol);
    ++m_connector_serial;
    m_device_connection = std::move(connection);
    return true;
  }
  void AddClient(ClientConnectInfo info) override {
    std::lock_guard lock(m_mutex);
    m_clients[++m_last_client_id] =
        RelayClient{info.client_key, info.connection, {}, info.request_id};
    m_added.push_back(std::move(info));
  }
  Clients GetClients() override {
    std::lock_guard lock(m_mutex);
    return m_clients;
  }
  DeviceRelayState GetDeviceState() override {
    std::lock_guard lock(m_mutex);
    DeviceRelayState state;
    state.device_id = m_device_id;
    state.protocol = m_protocol;
    state.connector_serial = m_connector_serial;
    state.dispatcher = m_dispatcher;
    state.device_connection = m_device_connection;
    return state;
  }
  uint32_t GetClientsCount() override {
    std::lock_guard lock(m_mutex);
    return static_cast<uint32_t>(m_clients.size());
  }

  // Test side.
  // The relay's own dispatcher; only a relay made with a device id has one.
  FakeDispatcher& Dispatcher() { return *m_own_dispatcher; }
  // The device connection goes away, as the relay's state shows it after a loss.
  void LoseDevice() {
    std::lock_guard lock(m_mutex);
    m_device_connection.reset();
  }
  void ReconnectDevice() {
    std::lock_guard lock(m_mutex);
    m_device_connection = std::make_shared<FakeDeviceConnection>();
  }
  std::vector<Connector> Connectors() {
    std::lock_guard lock(m_mutex);
    return m_connectors;
  }
  std::vector<ClientConnectInfo> Added() {
    std::lock_guard lock(m_mutex);
    return m_added;
  }

 private:
  const std::shared_ptr<FakeDispatcher> m_own_dispatcher;
  std::mutex m_mutex;
  DeviceId m_device_id;                                  // guarded by m_mutex
  std::string m_protocol;                                // guarded by m_mutex
  uint64_t m_connector_serial = 0;                       // guarded by m_mutex
  std::shared_ptr<IDispatcher> m_dispatcher;             // guarded by m_mutex
  std::shared_ptr<IExternalClient> m_device_connection;  // guarded by m_mutex
  std::vector<uint8_t> m_password;                       // guarded by m_mutex
  std::vector<Connector> m_connectors;                   // guarded by m_mutex
  Clients m_clients;                                     // guarded by m_mutex
  uint64_t m_last_client_id = 0;                         // guarded by m_mutex
  std::vector<ClientConnectInfo> m_added;                // guarded by m_mutex
};

}  // namespace calm_nest::test
