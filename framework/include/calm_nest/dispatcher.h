#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calm_nest/bidirectional_handler.h"
#include "calm_nest/device_id.h"
#include "calm_nest/latency_histogram.h"
#include "calm_nest/globals.h"
#include "calm_nest/span.h"

namespace calm_nest {

// On which side of a handler a dispatcher sits.
enum class AttachSide : uint32_t {
  Forward = 0,   // callback installed with SetForwardCallback; blocks handed in by HandleBackward
  Backward = 1,  // callback installed with SetBackwardCallback; blocks handed in by HandleForward
};

// Argument of IDispatcher::SetServerHandler.
struct ServerHandlerInfo {
  DeviceId server_id;
  std::weak_ptr<IBiderectionalHandler> handler;  // innermost handler of the device chain
  AttachSide side = AttachSide::Forward;
  std::function<void()> on_timeout;         // the device has been silent longer than the time-out
  std::function<void()> on_protocol_error;  // the device's data broke the protocol
  uint16_t device_word = 0;
};

// Argument of IDispatcher::AddClientHandler.
struct ClientHandlerInfo {
  std::vector<uint8_t> client_key;
  uint32_t request_id = 0;
  uint16_t auth_word = 0;
  uint16_t echo_word = 0;
  std::weak_ptr<IBiderectionalHandler> handler;  // innermost handler of the client chain
  AttachSide side = AttachSide::Forward;
  std::function<void(uint64_t client_id)>
      on_timeout;  // the client has been silent for the time-out
};

// What a protocol dispatcher is told about the client a block came from (also reachable as
// BaseDispatcher::ClientDate): the client values of its admission record and its client id.
struct ClientDate {
  std::vector<uint8_t> client_key;
  uint32_t request_id = 0;
  uint16_t auth_word = 0;
  uint16_t echo_word = 0;
  uint64_t client_id = 0;
};

// One register write of IDispatcher::SendRegisterItems.
struct RegisterItem {
  uint16_t address = 0;
  uint16_t first_value = 0;
  uint16_t second_value = 0;
};

// Where the value of one register in a register call's answer came from. Only the first two carry a
// value; the others say why there is none.
enum class RegisterFreshness : uint8_t {
  Fresh,         // the device delivered it in answer to this call
  Cached,        // from the register cache, within the cache's life when the call found it
  TimedOut,      // the device did not deliver it before the call's time limit
  DeviceAway,    // the device is not connected, or was lost during the call
  NotDelivered,  // the device answered without it (out of its range), or the request was refused
};

inline bool HasValue(RegisterFreshness freshness) {
  return freshness == RegisterFreshness::Fresh || freshness == RegisterFreshness::Cached;
}

// One register of a register call's answer. `value` is 0 when HasValue(freshness) is false.
struct RegisterReading {
  uint16_t address = 0;
  uint16_t value = 0;
  RegisterFreshness freshness = RegisterFreshness::DeviceAway;
  friend bool operator==(const RegisterReading&, const RegisterReading&) = default;
};

// Completes a register call: one reading per address asked, in the caller's order. Runs on a core
// pool thread with no dispatcher lock held; it may call the dispatcher again. It must not block:
// the pool serves every device.
using RegisterCallDone = std::function<void(std::vector<RegisterReading> readings)>;

// Running totals of one dispatcher since its creation, for monitoring. Plain value.
struct DispatcherCounters {
  uint64_t requests_relayed = 0;  // client requests taken in
  uint64_t cache_hits = 0;        // client reads answered from the register cache
  uint64_t device_requests = 0;   // requests sent to the device, the dispatcher's own included
  uint64_t held_back = 0;         // client reads held back because the same range was on its way
  uint64_t paced = 0;             // requests that had to wait for the device's pacing
  uint64_t refused = 0;           // requests answered with a refusal instead of the device
  uint64_t abandoned = 0;         // requests dropped from the pacing queue when their client left
  // From taking a client request in to handing the device's answer to it, for the requests the
  // device answered (not those from the cache, refused or abandoned).
  LatencySnapshot latency;
};

// The inner end of all tracts of one device: one server (device) side and any number of client
// sides. The relay owns the dispatcher and all handlers; the dispatcher refers to handlers only
// weakly. The slot order is fixed so every library agrees on the virtual table. Every operation is
// safe from any thread; implementations document their locks.
class IDispatcher {
 public:
  virtual ~IDispatcher() = default;
  virtual void OnServerDisconnected() = 0;
  virtual void OnServerConnected() = 0;
  virtual bool IsServerDisconnected() = 0;
  virtual void SetServerHandler(ServerHandlerInfo info) = 0;
  // The new client id, or 0 when the handler is empty or expired.
  virtual uint64_t AddClientHandler(ClientHandlerInfo info) = 0;
  virtual void RemoveServerHandler() = 0;
  virtual void RemoveClientHandler(uint64_t client_id) = 0;
  // Register services (the device's register cache and writes).
  virtual std::vector<uint16_t> ReadRegisters(bool halve, uint16_t first, uint16_t last,
                                              Span<uint16_t> addresses) = 0;
  virtual std::vector<uint16_t> ReadRegisterValues(Span<uint16_t> addresses) = 0;
  virtual bool SendRegisterItems(std::vector<RegisterItem> items) = 0;
  virtual bool FitsUpdatePeriod(Span<uint16_t> addresses, uint64_t period_ms) = 0;
  // Request statistics as text, empty before the first window ends.
  virtual std::string GetRequestRates() = 0;
  // A block from the device chain.
  virtual HandleResult HandleServerData(Span<uint8_t> block, AsyncHandleResult status) = 0;
  // A block from one client's chain.
  virtual HandleResult HandleClientData(ClientDate client, Span<uint8_t> block,
                                        AsyncHandleResult status) = 0;
  // Totals for monitoring; a dispatcher that keeps none returns zeros.
  virtual DispatcherCounters GetCounters() { return {}; }

  // Asynchronous register services. Both return at once; `done` runs exactly once, on a core pool
  // thread with no dispatcher lock held, at the latest `timeout_ms` after the call (0: a limit
  // of the dispatcher's own). No thread waits on the device meanwhile. A dispatcher without
  // register services answers every register DeviceAway.
  //
  // Reads the registers through the dispatcher's cache, read registry and pacing, like a client's
  // read; the addresses may come in any order and repeat.
  virtual void ReadRegistersAsync(std::vector<uint16_t> addresses, uint32_t timeout_ms,
                                  RegisterCallDone done) {
    (void)timeout_ms;
    CompleteAway(std::move(addresses), std::move(done));
  }
  // Writes the items (the first value of each is stored at its address); each reading is the value
  // the device reported back for that address. Writes never wait behind reads for the pacing.
  virtual void WriteRegistersAsync(std::vector<RegisterItem> items, uint32_t timeout_ms,
                                   RegisterCallDone done) {
    (void)timeout_ms;
    std::vector<uint16_t> addresses;
    addresses.reserve(items.size());
    for (const RegisterItem& item : items) addresses.push_back(item.address);
    CompleteAway(std::move(addresses), std::move(done));
  }

 protected:
  // Runs `done` with the readings on a core pool thread (on the caller's while no pool is bound).
  static void Complete(RegisterCallDone done, std::vector<RegisterReading> readings) {
    // A Task of its own, so that a throwing post (no pool bound) leaves it intact to run here.
    Task task = [done = std::move(done), readings = std::move(readings)]() mutable {
      if (done) done(std::move(readings));
    };
    try {
      GlobalExecutor::MovePostToThreadPool(false, std::move(task));
    } catch (const std::exception&) {
      task();
    }
  }
  // Answers every address DeviceAway.
  static void CompleteAway(std::vector<uint16_t> addresses, RegisterCallDone done) {
    std::vector<RegisterReading> readings;
    readings.reserve(addresses.size());
    for (const uint16_t address : addresses) {
      readings.push_back({address, 0, RegisterFreshness::DeviceAway});
    }
    Complete(std::move(done), std::move(readings));
  }
};

}  // namespace calm_nest
