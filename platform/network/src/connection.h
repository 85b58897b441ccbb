#pragma once

#include <memory>

#include "calm_nest/network/external_client.h"
#include "connection_core.h"

namespace calm_nest::network {

// The IExternalClient handed to users: a thin owner of the connection's core. Users hold it by
// shared_ptr; releasing the last reference withdraws the callbacks (waiting for one that is
// running on another thread) and closes the connection after its queued bytes are sent.
// Every entry point may be called from any thread; none throws and none runs a callback.
class Connection final : public IExternalClient {
 public:
  explicit Connection(std::shared_ptr<ConnectionCore> core);
  ~Connection() override;

  void SetCallbacks(Callback on_ready_read, Callback on_disconnected, Callback c, Callback d,
                    Callback e) override;
  void ResetCallbacks() override;
  std::vector<uint8_t> ReadAll() override;
  void ReadAllInto(std::vector<uint8_t>& out) override;
  size_t BytesAvailable() override;
  bool WaitForReadyRead(uint32_t timeout_ms) override;
  int64_t Write(Span<uint8_t> data) override;
  int64_t Write(const std::vector<uint8_t>& data) override;
  int64_t Write(const uint8_t* data, size_t size) override;
  // Writes are sent in the background; true while the connection is open.
  bool Flush() override;
  void Close() override;
  uint64_t BytesToWrite() override;
  bool IsSecure() override;
  bool IsConnected() override;
  std::string GetPeerInfo() override;
  std::string GetIp() override;
  void PrintParameters(std::ostream& out) override;
  void MarkAuthenticated() override;

 private:
  const std::shared_ptr<ConnectionCore> m_core;
};

}  // namespace calm_nest::network
