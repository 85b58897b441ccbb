#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "calm_nest/base_dispatcher.h"
#include "calm_nest/object.h"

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
// Ownership: created by the device relay, which owns it together with the tracts.
//
// Threads: client frames arrive on the client connections' strands and device frames on the
// device connection's strand, concurrently; the IDispatcher operations may come from any thread.
//
// Locks: m_transaction_mutex guards the counter and the transaction table only, and comes before
// the base class's lock; it is never taken while the base lock is held. It is released before
// SendToServer and before a response is routed to its client. OnServerDisconnected holds it while
// it tells the pending requests' clients, so the handlers it reaches must not call back into this
// dispatcher synchronously (a Modbus handler drops ServerLost blocks without doing so).
class ModbusTcpDispatcher : public BaseObject, public BaseDispatcher, public IModbusTcpDispatcher {
 public:
  ModbusTcpDispatcher() = default;
  ~ModbusTcpDispatcher() override = default;

  void OnServerDisconnected() override;
  void RemoveClientHandler(uint64_t client_id) override;

  // Modbus devices have no register cache here: empty results.
  std::vector<uint16_t> ReadRegisters(bool halve, uint16_t first, uint16_t last,
                                      Span<uint16_t> addresses) override;
  std::vector<uint16_t> ReadRegisterValues(Span<uint16_t> addresses) override;
  bool SendRegisterItems(std::vector<RegisterItem> items) override;
  bool FitsUpdatePeriod(Span<uint16_t> addresses, uint64_t period_ms) override;
  std::string GetRequestRates() override;

  HandleResult HandleServerData(Span<uint8_t> block, AsyncHandleResult status) override;
  HandleResult HandleClientData(ClientDate client, Span<uint8_t> block,
                                AsyncHandleResult status) override;

  // Sets the device-side transaction id issued last (tests reach the wrap-around this way).
  void SetLastTransactionId(uint16_t id);
  // Requests forwarded to the device and not yet answered.
  size_t PendingCount();

 private:
  struct PendingTransaction {
    uint64_t client_id = 0;
    uint16_t client_transaction_id = 0;
  };

  bool CheckRequestHeader(Span<uint8_t> block);
  bool CheckResponseHeader(Span<uint8_t> block);
  HandleResult HandleRequest(uint16_t client_transaction_id, uint64_t client_id,
                             Span<uint8_t> block, AsyncHandleResult status);
  HandleResult HandleResponse(uint16_t transaction_id, Span<uint8_t> block,
                              AsyncHandleResult status);
  // The next id of the counter's sequence that is not waiting for an answer; none when every id
  // the counter can issue is.
  std::optional<uint16_t> IssueTransactionIdLocked();

  uint16_t m_last_transaction_id = 0;  // guarded by m_transaction_mutex
  std::unordered_map<uint16_t, PendingTransaction>
      m_transactions;  // guarded by m_transaction_mutex
  std::mutex m_transaction_mutex;
};

}  // namespace calm_nest::modbus_tcp
