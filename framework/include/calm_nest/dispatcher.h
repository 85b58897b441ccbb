#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calm_nest/bidirectional_handler.h"
#include "calm_nest/device_id.h"
#include "calm_nest/latency_histogram.h"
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
};

}  // namespace calm_nest
