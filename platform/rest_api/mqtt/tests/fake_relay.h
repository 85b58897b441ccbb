#pragma once

// In-process stand-ins for what the hub's registry holds: a relay whose device connection the test
// takes away and gives back, and a dispatcher whose registers the test sets and whose writes it
// inspects. Every method is safe from any thread.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "calm_nest/dispatcher.h"
#include "calm_nest/i_device_relay.h"
#include "calm_nest/network/external_client.h"

namespace calm_nest::test {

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

// Reads under way at once across several dispatchers, and the most there ever were.
struct ReadGauge {
  void Enter() {
    const int now = ++at_once;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  std::atomic<int> at_once{0};
  std::atomic<int> most{0};
};

class FakeDispatcher : public IDispatcher {
 public:
  void SetRegister(uint16_t address, uint16_t value) {
    std::lock_guard lock(m_mutex);
    m_values[address] = value;
  }
  std::vector<std::vector<RegisterItem>> Writes() {
    std::lock_guard lock(m_mutex);
    return m_writes;
  }
  int Reads() const { return m_reads.load(); }
  // Each read then blocks its caller this long, as the register services block for the device's
  // pacing pause, and counts in `gauge` while it does.
  void SetReadTime(std::chrono::milliseconds time, std::shared_ptr<ReadGauge> gauge) {
    std::lock_guard lock(m_mutex);
    m_read_time = time;
    m_gauge = std::move(gauge);
  }
  int FitsChecks() const { return m_fits_checks.load(); }

  void OnServerDisconnected() override {}
  void OnServerConnected() override {}
  bool IsServerDisconnected() override { return false; }
  void SetServerHandler(ServerHandlerInfo) override {}
  uint64_t AddClientHandler(ClientHandlerInfo) override { return 0; }
  void RemoveServerHandler() override {}
  void RemoveClientHandler(uint64_t) override {}
  std::vector<uint16_t> ReadRegisters(bool, uint16_t, uint16_t, Span<uint16_t>) override {
    return {};
  }
  std::vector<uint16_t> ReadRegisterValues(Span<uint16_t> addresses) override {
    std::shared_ptr<ReadGauge> gauge;
    std::chrono::milliseconds read_time{0};
    {
      std::lock_guard lock(m_mutex);
      gauge = m_gauge;
      read_time = m_read_time;
    }
    if (gauge) gauge->Enter();
    std::this_thread::sleep_for(read_time);
    if (gauge) --gauge->at_once;
    std::vector<uint16_t> values;
    {
      std::lock_guard lock(m_mutex);
      for (const uint16_t address : addresses) {
        const auto found = m_values.find(address);
        values.push_back(found == m_values.end() ? 0 : found->second);
      }
    }
    ++m_reads;
    return values;
  }
  bool SendRegisterItems(std::vector<RegisterItem> items) override {
    std::lock_guard lock(m_mutex);
    for (const RegisterItem& item : items) m_values[item.address] = item.first_value;
    m_writes.push_back(std::move(items));
    return true;
  }
  bool FitsUpdatePeriod(Span<uint16_t>, uint64_t) override {
    ++m_fits_checks;
    return true;
  }
  std::string GetRequestRates() override { return {}; }
  HandleResult HandleServerData(Span<uint8_t>, AsyncHandleResult) override {
    return HandleResult::Success;
  }
  HandleResult HandleClientData(ClientDate, Span<uint8_t>, AsyncHandleResult) override {
    return HandleResult::Success;
  }

 private:
  std::mutex m_mutex;
  std::map<uint16_t, uint16_t> m_values;            // guarded by m_mutex
  std::vector<std::vector<RegisterItem>> m_writes;  // guarded by m_mutex
  std::atomic<int> m_reads{0};
  std::atomic<int> m_fits_checks{0};
  std::chrono::milliseconds m_read_time{0};  // guarded by m_mutex
  std::shared_ptr<ReadGauge> m_gauge;        // guarded by m_mutex
};

class FakeRelay : public IDeviceRelay {
 public:
  FakeRelay(DeviceId id, std::string protocol = std::string(kCalmnestProtocol))
      : m_id(id),
        m_protocol(std::move(protocol)),
        m_dispatcher(std::make_shared<FakeDispatcher>()),
        m_connection(std::make_shared<FakeDeviceConnection>()) {}

  FakeDispatcher& Dispatcher() { return *m_dispatcher; }
  // The device connection goes away, as the relay's state shows it after a loss.
  void LoseDevice() {
    std::lock_guard lock(m_mutex);
    m_connection.reset();
  }
  void ReconnectDevice() {
    std::lock_guard lock(m_mutex);
    m_connection = std::make_shared<FakeDeviceConnection>();
  }

  void SetDevicePassword(std::vector<uint8_t>) override {}
  std::vector<uint8_t> GetDevicePassword() override { return {}; }
  bool SetDeviceConnector(std::string_view, uint16_t&, DeviceId,
                          std::shared_ptr<IExternalClient>) override {
    return true;
  }
  void AddClient(ClientConnectInfo) override {}
  Clients GetClients() override { return {}; }
  DeviceRelayState GetDeviceState() override {
    std::lock_guard lock(m_mutex);
    DeviceRelayState state;
    state.device_id = m_id;
    state.protocol = m_protocol;
    state.connector_serial = 1;
    state.dispatcher = m_dispatcher;
    state.device_connection = m_connection;
    return state;
  }
  uint32_t GetClientsCount() override { return 0; }

 private:
  DeviceId m_id;
  std::string m_protocol;
  std::shared_ptr<FakeDispatcher> m_dispatcher;
  std::mutex m_mutex;
  std::shared_ptr<IExternalClient> m_connection;  // guarded by m_mutex
};

// The hub's registry as the bridge sees it: a copy under a lock.
class FakeRegistry {
 public:
  void Add(const DeviceId& id, std::shared_ptr<IDeviceRelay> relay) {
    std::lock_guard lock(m_mutex);
    m_registry[id] = std::move(relay);
  }
  std::function<DeviceRegistry()> Function() {
    return [this] {
      std::lock_guard lock(m_mutex);
      return m_registry;
    };
  }

 private:
  std::mutex m_mutex;
  DeviceRegistry m_registry;  // guarded by m_mutex
};

}  // namespace calm_nest::test
