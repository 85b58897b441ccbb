#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "calm_nest/bidirectional_handler.h"
#include "calm_nest/dispatcher.h"
#include "calm_nest/object.h"
#include "calm_nest/one_shot_timer.h"

namespace calm_nest::test {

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

// A dispatcher for every test that needs one: it records what a relay tells it and hands the
// recorded callbacks back to the test, which fires them as the dispatcher's time-out check and
// protocol code would; it keeps registers the test sets and the writes it is given; it reports the
// request rates the test sets.
// Like the real one it installs a receiver on every handler it is given; the real receiver calls
// the dispatcher through a plain pointer, so a handler still alive when its dispatcher goes is a
// dangling call waiting to happen: the destructor adds their number to `outliving` when given one.
// Every method is safe from any thread. m_mutex guards the records; callbacks are fired without it,
// and a read waits out its read time without it. The register calls complete on the core's pool
// (an in-process core must be bound): a read after its read time, with the registers the test set
// Fresh and the others NotDelivered, from the registers as they were when it was asked; a write at
// once, Fresh. Their completions hold nothing of the dispatcher, so it may go first.
class FakeDispatcher : public BaseObject, public IDispatcher {
 public:
  FakeDispatcher() = default;
  FakeDispatcher(std::string id, std::shared_ptr<std::atomic<int>> outliving)
      : m_id(std::move(id)), m_outliving(std::move(outliving)) {}
  ~FakeDispatcher() override {
    if (!m_outliving) return;
    for (const auto& handler : m_fed) *m_outliving += !handler.expired();
  }

  void OnServerDisconnected() override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("OnServerDisconnected");
    m_server_disconnected = true;
  }
  void OnServerConnected() override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("OnServerConnected");
    m_server_disconnected = false;
  }
  bool IsServerDisconnected() override {
    std::lock_guard lock(m_mutex);
    return m_server_disconnected;
  }
  // Like the real dispatcher, installs itself as the receiver of the handler it is given.
  void SetServerHandler(ServerHandlerInfo info) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("SetServerHandler");
    Receive(info.handler);
    m_servers.push_back(std::move(info));
  }
  uint64_t AddClientHandler(ClientHandlerInfo info) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("AddClientHandler");
    if (m_refuse_clients) return 0;
    Receive(info.handler);
    const uint64_t id = ++m_last_client_id;
    m_clients.emplace(id, std::move(info));
    return id;
  }
  void RemoveServerHandler() override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("RemoveServerHandler");
  }
  void RemoveClientHandler(uint64_t client_id) override {
    std::lock_guard lock(m_mutex);
    m_calls.push_back("RemoveClientHandler");
    m_removed.push_back(client_id);
    m_clients.erase(client_id);
  }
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
    ++*m_reads;
    return values;
  }
  void ReadRegistersAsync(std::vector<uint16_t> addresses, uint32_t,
                          RegisterCallDone done) override {
    std::shared_ptr<ReadGauge> gauge;
    std::chrono::milliseconds read_time{0};
    std::vector<RegisterReading> readings;
    {
      std::lock_guard lock(m_mutex);
      gauge = m_gauge;
      read_time = m_read_time;
      for (const uint16_t address : addresses) {
        const auto found = m_values.find(address);
        readings.push_back(found == m_values.end()
                               ? RegisterReading{address, 0, RegisterFreshness::NotDelivered}
                               : RegisterReading{address, found->second, RegisterFreshness::Fresh});
      }
    }
    if (gauge) gauge->Enter();
    RunAfter(static_cast<uint64_t>(read_time.count()),
             [gauge, reads = m_reads, done = std::move(done), readings = std::move(readings)] {
               if (gauge) --gauge->at_once;
               ++*reads;
               done(readings);
             });
  }
  void WriteRegistersAsync(std::vector<RegisterItem> items, uint32_t,
                           RegisterCallDone done) override {
    std::vector<RegisterReading> readings;
    for (const RegisterItem& item : items) {
      readings.push_back({item.address, item.first_value, RegisterFreshness::Fresh});
    }
    SendRegisterItems(std::move(items));
    GlobalExecutor::MovePostToThreadPool(
        false, [done = std::move(done), readings = std::move(readings)] { done(readings); });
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
  std::string GetRequestRates() override {
    std::lock_guard lock(m_mutex);
    return m_rates;
  }
  HandleResult HandleServerData(Span<uint8_t>, AsyncHandleResult) override {
    return HandleResult::NotSupported;
  }
  HandleResult HandleClientData(ClientDate, Span<uint8_t>, AsyncHandleResult) override {
    return HandleResult::NotSupported;
  }

  // Test side: the handlers a relay gave.
  const std::string& Id() const { return m_id; }
  void RefuseClients() {
    std::lock_guard lock(m_mutex);
    m_refuse_clients = true;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  size_t CountCalls(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    size_t count = 0;
    for (const auto& call : m_calls) count += call == name;
    return count;
  }
  // The n-th server handler given (0 is the first).
  ServerHandlerInfo Server(size_t index) const {
    std::lock_guard lock(m_mutex);
    return m_servers.at(index);
  }
  size_t ServerCount() const {
    std::lock_guard lock(m_mutex);
    return m_servers.size();
  }
  // Attached clients by id: attached and not removed.
  std::map<uint64_t, ClientHandlerInfo> Clients() const {
    std::lock_guard lock(m_mutex);
    return m_clients;
  }
  std::vector<uint64_t> Removed() const {
    std::lock_guard lock(m_mutex);
    return m_removed;
  }
  void FireServerTimeout(size_t index) const { Server(index).on_timeout(); }
  void FireServerProtocolError(size_t index) const { Server(index).on_protocol_error(); }
  void FireClientTimeout(uint64_t client_id) const {
    std::function<void(uint64_t)> callback;
    {
      std::lock_guard lock(m_mutex);
      callback = m_clients.at(client_id).on_timeout;
    }
    callback(client_id);
  }

  // Test side: registers, writes and rates.
  void SetRegister(uint16_t address, uint16_t value) {
    std::lock_guard lock(m_mutex);
    m_values[address] = value;
  }
  std::vector<std::vector<RegisterItem>> Writes() {
    std::lock_guard lock(m_mutex);
    return m_writes;
  }
  // Reads completed, blocking and asynchronous.
  int Reads() const { return m_reads->load(); }
  // Each read then takes this long (a blocking one blocks its caller), as a device takes to answer,
  // and counts in `gauge` meanwhile.
  void SetReadTime(std::chrono::milliseconds time, std::shared_ptr<ReadGauge> gauge) {
    std::lock_guard lock(m_mutex);
    m_read_time = time;
    m_gauge = std::move(gauge);
  }
  int FitsChecks() const { return m_fits_checks.load(); }
  void SetRequestRates(std::string rates) {
    std::lock_guard lock(m_mutex);
    m_rates = std::move(rates);
  }

 private:
  // Caller holds m_mutex.
  void Receive(const std::weak_ptr<IBiderectionalHandler>& handler) {
    if (auto alive = handler.lock()) {
      alive->SetForwardCallback(
          [](Span<uint8_t>, AsyncHandleResult) { return HandleResult::NotSupported; });
      m_fed.push_back(handler);
    }
  }

  const std::string m_id;
  const std::shared_ptr<std::atomic<int>> m_outliving;
  mutable std::mutex m_mutex;
  std::vector<std::weak_ptr<IBiderectionalHandler>> m_fed;  // guarded by m_mutex
  std::vector<std::string> m_calls;                         // guarded by m_mutex
  std::vector<ServerHandlerInfo> m_servers;                 // guarded by m_mutex
  std::map<uint64_t, ClientHandlerInfo> m_clients;          // guarded by m_mutex
  std::vector<uint64_t> m_removed;                          // guarded by m_mutex
  uint64_t m_last_client_id = 0;                            // guarded by m_mutex
  bool m_refuse_clients = false;                            // guarded by m_mutex
  bool m_server_disconnected = false;                       // guarded by m_mutex
  std::map<uint16_t, uint16_t> m_values;                    // guarded by m_mutex
  std::vector<std::vector<RegisterItem>> m_writes;          // guarded by m_mutex
  std::string m_rates;                                      // guarded by m_mutex
  std::chrono::milliseconds m_read_time{0};                 // guarded by m_mutex
  std::shared_ptr<ReadGauge> m_gauge;                       // guarded by m_mutex
  const std::shared_ptr<std::atomic<int>> m_reads = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> m_fits_checks{0};
};

}  // namespace calm_nest::test
