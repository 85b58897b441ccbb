#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "calm_nest/base_dispatcher.h"
#include "calm_nest/modbus_exception.h"
#include "calm_nest/object.h"
#include "modbus_gateway_settings.h"

namespace calm_nest::modbus_tcp {

// Marks the Modbus TCP dispatcher.
class IModbusTcpDispatcher {
 public:
  virtual ~IModbusTcpDispatcher() = default;
};

// The dispatcher of a Modbus TCP device: several clients share the one device connection. Each
// client numbers its requests with its own transaction ids, which may collide with another
// client's, so every request goes to the device under a transaction id of the dispatcher's own
// and the answer goes back to its client under the client's id. No caching, no pacing, no
// inactivity time-out: one request in, one request out.
//
// As a gateway it answers for the device when the device cannot: exception 0x0A (path unavailable)
// for a request while no device is attached, 0x0B (target failed to respond) for one the device
// has not answered within the response time-out or that was pending when the device left, and 0x06
// (busy) when every transaction id is waiting. A transaction that timed out stays in the table as
// retired until its late answer arrives, which is then dropped; a retired id may be issued again
// once the counter comes round to it. GATEWAY_EXCEPTIONS = 0 keeps the client uninformed.
//
// Ownership: created by the device relay, which owns it together with the tracts. The time-out
// timer holds it weakly.
//
// Threads: client frames arrive on the client connections' strands and device frames on the
// device connection's strand, concurrently; the IDispatcher operations may come from any thread;
// the time-out check runs on the core's timer pool.
//
// Locks: m_transaction_mutex guards the counter, the transaction table, the expiry queue and the
// timer flag only, and comes before the base class's lock; it is never taken while the base lock
// is held. Nothing is sent while it is held: requests, answers and exceptions go out after it is
// released.
class ModbusTcpDispatcher : public BaseObject,
                            public BaseDispatcher,
                            public IModbusTcpDispatcher,
                            public std::enable_shared_from_this<ModbusTcpDispatcher> {
 public:
  ModbusTcpDispatcher();
  ~ModbusTcpDispatcher() override;

  void OnServerDisconnected() override;
  void RemoveClientHandler(uint64_t client_id) override;

  // Modbus devices have no register cache here: empty results.
  std::vector<uint16_t> ReadRegisters(bool halve, uint16_t first, uint16_t last,
                                      Span<uint16_t> addresses) override;
  std::vector<uint16_t> ReadRegisterValues(Span<uint16_t> addresses) override;
  bool SendRegisterItems(std::vector<RegisterItem> items) override;
  bool FitsUpdatePeriod(Span<uint16_t> addresses, uint64_t period_ms) override;
  std::string GetRequestRates() override;
  DispatcherCounters GetCounters() override;

  HandleResult HandleServerData(Span<uint8_t> block, AsyncHandleResult status) override;
  HandleResult HandleClientData(ClientDate client, Span<uint8_t> block,
                                AsyncHandleResult status) override;

  // Sets the device-side transaction id issued last (tests reach the wrap-around this way).
  void SetLastTransactionId(uint16_t id);
  // Requests forwarded to the device and not yet answered (retired ones not counted).
  size_t PendingCount();
  // Replaces the settings read from settings.ini at creation (tests).
  void SetGatewaySettings(const ModbusGatewaySettings& settings);
  // Replaces the steady clock of the response time-out; call before any traffic (tests only).
  void SetResponseClock(std::function<std::chrono::steady_clock::time_point()> now);
  // Answers every request overdue by now with 0x0B (the time-out timer's task).
  void CheckResponseTimeouts();

 private:
  using SteadyClock = std::chrono::steady_clock;

  struct PendingTransaction {
    uint64_t client_id = 0;
    uint16_t client_transaction_id = 0;
    uint8_t unit_id = 0;
    uint8_t function_code = 0;
    uint64_t serial = 0;   // tells a reissued id from the request the expiry queue remembers
    bool retired = false;  // timed out: only waits for its late answer, to drop it
    SteadyClock::time_point taken_at{};  // when the dispatcher took the request in
  };
  struct Expiry {
    SteadyClock::time_point deadline;
    uint16_t transaction_id = 0;
    uint64_t serial = 0;
  };
  // A client to answer with an exception, once the lock is released.
  struct GatewayAnswer {
    uint64_t client_id = 0;
    ModbusRequestHead head;
    uint8_t code = 0;
    uint64_t serial = 0;  // answers go out in the order the requests came
  };

  void SendExceptions(const std::vector<GatewayAnswer>& answers);
  void ArmTimeoutTimer(SteadyClock::duration delay);

  bool CheckRequestHeader(Span<uint8_t> block);
  bool CheckResponseHeader(Span<uint8_t> block);
  HandleResult HandleRequest(uint16_t client_transaction_id, uint64_t client_id,
                             Span<uint8_t> block, AsyncHandleResult status);
  HandleResult HandleResponse(uint16_t transaction_id, Span<uint8_t> block,
                              AsyncHandleResult status);
  // The next id of the counter's sequence that is not waiting for an answer; none when every id
  // the counter can issue is.
  std::optional<uint16_t> IssueTransactionIdLocked();

  ModbusGatewaySettings m_settings;  // guarded by m_transaction_mutex
  std::function<SteadyClock::time_point()> m_now;
  uint16_t m_last_transaction_id = 0;  // guarded by m_transaction_mutex
  std::unordered_map<uint16_t, PendingTransaction>
      m_transactions;             // guarded by m_transaction_mutex
  std::deque<Expiry> m_expiries;  // in deadline order; guarded by m_transaction_mutex
  uint64_t m_last_serial = 0;     // guarded by m_transaction_mutex
  bool m_timer_armed = false;     // guarded by m_transaction_mutex
  size_t m_retired = 0;           // retired entries in the table; guarded by m_transaction_mutex
  std::mutex m_transaction_mutex;

  std::atomic<uint64_t> m_requests_relayed{0};
  LatencyHistogram m_latency;  // lock-free; observed where an answer meets its transaction
  std::atomic<uint64_t> m_device_requests{0};
  std::atomic<uint64_t> m_refused{0};
};

}  // namespace calm_nest::modbus_tcp
