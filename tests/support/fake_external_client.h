#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/network/external_client.h"

namespace calm_nest::test {

// An IExternalClient whose read and write buffers the test owns. Events are delivered like the
// network plug-in delivers them: on the fake's own delivery thread, never inside a call on the
// connection. ResetCallbacks waits for a callback that is running (unless called from inside one)
// and no callback starts afterwards; on_disconnected fires at most once.
//
// Locks: m_mutex guards the buffers, flags and queue; m_callback_mutex guards the installed
// callbacks and is held while one runs. Order: m_callback_mutex before m_mutex; callbacks run with
// m_callback_mutex only.
//
// Ownership: held by shared_ptr, a callback may drop the last reference (an adapter going away with
// its connection); the delivery thread then keeps the fake until the callback is done and lets
// it go last, touching nothing of it afterwards.
class FakeExternalClient : public IExternalClient,
                           public std::enable_shared_from_this<FakeExternalClient> {
 public:
  FakeExternalClient();
  ~FakeExternalClient() override;

  // Test side: bytes from the peer (fires on_ready_read), the peer going away, and inspection.
  void PushIncoming(const std::vector<uint8_t>& bytes);
  void PeerDisconnect();
  // Fires a ready-read event without new bytes.
  void NotifyReadyRead();
  std::vector<uint8_t> Written() const;
  std::vector<std::vector<uint8_t>> Writes() const;
  // Every later Write returns `result` without writing; nullopt restores normal writes.
  void SetWriteResult(std::optional<int64_t> result);
  int CloseCount() const;
  int SetCallbacksCount() const;
  int ResetCallbacksCount() const;
  bool HasCallbacks() const;
  size_t PendingIncoming() const;
  // Waits until every queued event has been delivered.
  void WaitIdle() const;
  // The thread every callback runs on.
  std::thread::id DeliveryThread() const { return m_thread.get_id(); }

  void SetCallbacks(Callback on_ready_read, Callback on_disconnected, Callback c, Callback d,
                    Callback e) override;
  void ResetCallbacks() override;
  std::vector<uint8_t> ReadAll() override;
  size_t BytesAvailable() override;
  bool WaitForReadyRead(uint32_t timeout_ms) override;
  int64_t Write(Span<uint8_t> data) override;
  int64_t Write(const std::vector<uint8_t>& data) override;
  int64_t Write(const uint8_t* data, size_t size) override;
  bool Flush() override;
  void Close() override;
  uint64_t BytesToWrite() override;
  bool IsSecure() override;
  bool IsConnected() override;
  std::string GetPeerInfo() override;
  std::string GetIp() override;
  void PrintParameters(std::ostream& out) override;

 private:
  enum class Event { ReadyRead, Disconnected };

  void Enqueue(Event event);
  void DeliveryLoop();

  mutable std::mutex m_callback_mutex;
  Callback m_on_ready_read;    // guarded by m_callback_mutex
  Callback m_on_disconnected;  // guarded by m_callback_mutex

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<uint8_t> m_incoming;              // guarded by m_mutex
  std::vector<std::vector<uint8_t>> m_written;  // guarded by m_mutex
  std::deque<Event> m_events;                   // guarded by m_mutex
  std::optional<int64_t> m_write_result;        // guarded by m_mutex
  bool m_connected = true;                      // guarded by m_mutex
  bool m_disconnect_sent = false;               // guarded by m_mutex
  bool m_delivering = false;                    // guarded by m_mutex
  bool m_stop = false;                          // guarded by m_mutex
  int m_close_count = 0;                        // guarded by m_mutex
  int m_set_callbacks_count = 0;                // guarded by m_mutex
  int m_reset_callbacks_count = 0;              // guarded by m_mutex
  std::thread m_thread;
};

}  // namespace calm_nest::test
