#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "calm_nest/span.h"

namespace calm_nest {

// One accepted TCP or TLS connection, offered by the network plug-in. Slot order is fixed: the
// unused slots keep their places so that every library agrees on the virtual table.
//
// Callbacks run on the network plug-in's own threads, never synchronously inside a call on the
// connection, so callers may hold their own locks while calling SetCallbacks, ResetCallbacks,
// Write, Close and ReadAll. After ResetCallbacks returns no callback of this connection runs or
// starts. on_disconnected fires exactly once per connection.
class IExternalClient {
 public:
  using Callback = std::function<void()>;

  virtual ~IExternalClient() = default;
  // 1. c, d and e are reserved; every caller passes them empty.
  virtual void SetCallbacks(Callback on_ready_read, Callback on_disconnected, Callback c,
                            Callback d, Callback e) = 0;
  // 2.
  virtual void ResetCallbacks() = 0;
  // 3. All bytes received and not yet read.
  virtual std::vector<uint8_t> ReadAll() = 0;
  // 4, 5: not called by the system.
  virtual size_t BytesAvailable() = 0;
  virtual bool WaitForReadyRead(uint32_t timeout_ms) = 0;
  // 6. > 0: accepted; <= 0: closed or over the send limit.
  virtual int64_t Write(Span<uint8_t> data) = 0;
  // 7.
  virtual int64_t Write(const std::vector<uint8_t>& data) = 0;
  // 8.
  virtual int64_t Write(const uint8_t* data, size_t size) = 0;
  // 9: not called by the system.
  virtual bool Flush() = 0;
  // 10. on_disconnected follows, from the plug-in's threads.
  virtual void Close() = 0;
  // 11, 12: not called by the system.
  virtual uint64_t BytesToWrite() = 0;
  virtual bool IsSecure() = 0;
  // 13.
  virtual bool IsConnected() = 0;
  // 14. "ip:port" of the peer.
  virtual std::string GetPeerInfo() = 0;
  // 15. The peer's IP address as text.
  virtual std::string GetIp() = 0;
  // 16. Appends the connection parameters (addresses, TLS version) to a log line.
  virtual void PrintParameters(std::ostream& out) = 0;
  // 17. The system has admitted the peer (a device or client that authenticated, a Modbus client
  // whose address is allowed): the connection stops counting against its source address's cap on
  // connections not yet authenticated. Idempotent; cheap; takes no lock of the caller's.
  virtual void MarkAuthenticated() {}
  // 18. As ReadAll, into `out` (cleared first), whose buffer the connection may keep for the next
  // bytes it receives, so that a reader that calls it for every block allocates nothing.
  virtual void ReadAllInto(std::vector<uint8_t>& out) { out = ReadAll(); }
};

}  // namespace calm_nest
