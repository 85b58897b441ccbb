#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "connection_budget.h"

namespace calm_nest::network {

// Where a connection's endpoints are, as text taken once at accept time.
struct ConnectionEndpoints {
  std::string peer_ip;
  uint16_t peer_port = 0;
  std::string local_ip;
  uint16_t local_port = 0;
};

// A send buffer up to this size is kept for the next write; a larger one goes back to the
// allocator once its bytes are sent.
inline constexpr size_t kKeptSendBufferBytes = 64 * 1024;
// A reader's buffer handed back by ReadAllInto is kept for the next bytes up to this size; a
// larger one is freed, so a burst does not stay resident on an idle connection.
inline constexpr size_t kKeptReceiveBufferBytes = 4 * 1024;

// The per-connection limits copied from the listener's settings.
struct ConnectionLimits {
  uint64_t max_unread_bytes = 0;
  uint64_t max_unsent_bytes = 0;
};

// The transport-independent state of one accepted connection: the receive buffer, the send queue,
// the installed callbacks and the close state. StreamConnection<Stream> adds the socket and runs
// the read loop, the write loop and the close on the connection's strand.
//
// Owned by shared_ptr: by the Connection handle the users hold, and by every pending operation and
// posted task, so the core outlives the handle until its socket is closed and its work is done.
//
// Threads: the public entry points (SetCallbacks .. PrintParameters) run on any thread and never
// invoke a callback themselves; the callbacks run only from DeliverEvents, on the strand, one at a
// time. m_mutex guards every member below it that is marked so; it is never held while a callback
// runs or while the socket is used. A Write that finds the connection open and idle (nothing
// queued, no write in flight, no other direct send) marks m_direct_sending and hands the bytes to
// the transport's SendNow on the caller's thread, outside m_mutex, so the answer leaves without
// waking a network thread; writers that come meanwhile only queue their bytes, and the sending
// thread sends them too before it lets go (several writes leave in one send). SendNow never
// blocks and never runs a callback. The close marks the state and then waits, on m_changed, for a
// direct send in progress to end before the socket is closed. ResetCallbacks and SetCallbacks
// wait, outside any socket work, until a callback running on another thread has returned.
// MarkAuthenticated and the close give m_slot's place back under m_mutex or just after it; the
// budget's lock is a leaf below m_mutex.
// IMPORTANT: a callback must not wait for a lock that a caller of ResetCallbacks, SetCallbacks or
// the handle's destructor holds while making that call; it should only record or post work.
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  using Callback = std::function<void()>;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  virtual ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  void SetCallbacks(Callback on_ready_read, Callback on_disconnected);
  void ResetCallbacks();
  std::vector<uint8_t> ReadAll();
  // Swaps the received bytes into `out` and keeps `out`'s emptied buffer for the next ones, unless
  // it is larger than kKeptReceiveBufferBytes.
  void ReadAllInto(std::vector<uint8_t>& out);
  size_t BytesAvailable() const;
  bool WaitForReadyRead(std::chrono::milliseconds timeout);
  // > 0: the number of bytes queued; <= 0: closed, or over the send cap (the peer is then cut off).
  int64_t Write(const uint8_t* data, size_t size);
  // Sends what is queued (for at most kCloseLinger), then closes.
  void Close();
  // Closes at once, dropping unsent bytes.
  void Abort();
  bool IsConnected() const;
  uint64_t BytesToWrite() const;
  bool IsSecure() const { return m_secure; }
  std::string GetPeerInfo() const;
  const std::string& GetIp() const { return m_endpoints.peer_ip; }
  void PrintParameters(std::ostream& out) const;
  // The peer was admitted above the network layer: see ConnectionSlot.
  void MarkAuthenticated();

  // Called by the listener once, before Start: the connection's place in its role's budget, given
  // back when the connection closes.
  void HoldSlot(std::unique_ptr<ConnectionSlot> slot);

  // Called by the listener once, right after accepting: starts the handshake (TLS) and the read
  // loop. `on_established` runs on the strand when the connection may be handed to users.
  using EstablishedHandler = std::function<void(const std::shared_ptr<ConnectionCore>&)>;
  virtual void Start(EstablishedHandler on_established) = 0;

 protected:
  enum class State { kOpen, kClosing, kClosed };

  ConnectionCore(boost::asio::io_context& io, ConnectionEndpoints endpoints,
                 ConnectionLimits limits, bool secure);

  // Sends what the socket takes at once without blocking, on the caller's thread, without m_mutex,
  // while m_direct_sending keeps the socket open; returns the bytes taken (0 when the
  // transport does not send this way, would block, or failed: the queued path then reports it).
  virtual size_t SendNow(const uint8_t* data, size_t size) = 0;
  // Post the transport's strand work; any thread.
  virtual void PostFlush() = 0;
  virtual void PostResumeRead() = 0;
  virtual void PostGracefulClose() = 0;
  virtual void PostCloseTransport() = 0;

  // Strand-side helpers for the transport.
  // Appends received bytes; returns whether a delivery must run now (the caller then runs
  // DeliverEvents after re-arming its read).
  bool OnBytesReceived(const uint8_t* data, size_t size);
  // Room left under the unread cap; 0 marks reading paused until ReadAll.
  size_t ReadRoom();
  // Moves the queued bytes into `out`; false when there is nothing to send (the write loop then
  // ends). `close_now` is set when a graceful close is waiting for exactly that.
  bool TakePending(std::vector<uint8_t>& out, bool& close_now);
  void OnWriteDone();
  // Empties the buffer of a finished write; one larger than kKeptSendBufferBytes is freed, so a
  // peer that read slowly once does not keep its burst's memory. Strand only.
  void ReleaseSent(std::vector<uint8_t>& sent);
  // Marks the connection closed; true when it was open or closing. Delivery follows if needed.
  bool MarkClosed(bool& deliver);
  bool IsWriting() const;
  bool IsOpenForReading() const;
  void SetTlsVersion(std::string version);
  // Runs the callbacks due now; strand only.
  void DeliverEvents();
  void PostDelivery();

  Strand m_strand;
  boost::asio::io_context& m_io;
  const ConnectionEndpoints m_endpoints;
  const ConnectionLimits m_limits;
  const bool m_secure;

 private:
  struct CallbackSet {
    Callback on_ready_read;
    Callback on_disconnected;
  };

  // Takes the installed set for one invocation; nullptr when none is due.
  std::shared_ptr<const CallbackSet> BeginCallback(std::unique_lock<std::mutex>& lock);
  void EndCallback();
  void WaitForRunningCallback(std::unique_lock<std::mutex>& lock);
  void Invoke(const Callback& callback, const char* what);
  // Sends `data` on the caller's thread, then whatever other writers queued meanwhile; hands what
  // the socket does not take, or a close that waited, to the strand. m_direct_sending set.
  void SendDirect(const uint8_t* data, size_t size);
  // Grows m_pending for `more` bytes within the unsent cap; m_mutex held.
  void ReserveWithinCap(size_t more);

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::shared_ptr<const CallbackSet> m_callbacks;  // guarded by m_mutex
  std::vector<uint8_t> m_received;                 // guarded by m_mutex
  std::vector<uint8_t> m_pending;                  // guarded by m_mutex; accepted, not yet sent
  uint64_t m_in_flight_bytes = 0;                  // guarded by m_mutex
  bool m_writing = false;         // guarded by m_mutex; a flush is posted or a write is running
  bool m_direct_sending = false;  // guarded by m_mutex; a thread is in SendDirect
  std::vector<uint8_t> m_direct_batch;     // owned by the thread in SendDirect
  bool m_read_paused = false;              // guarded by m_mutex; no read pending because of the cap
  State m_state = State::kOpen;            // guarded by m_mutex
  bool m_delivery_posted = false;          // guarded by m_mutex
  bool m_disconnect_delivered = false;     // guarded by m_mutex
  bool m_callback_running = false;         // guarded by m_mutex
  std::thread::id m_callback_thread;       // guarded by m_mutex
  bool m_counted = true;                   // guarded by m_mutex; holds a slot of the connection cap
  std::unique_ptr<ConnectionSlot> m_slot;  // guarded by m_mutex; released when closed
  std::string m_tls_version;               // guarded by m_mutex
};

}  // namespace calm_nest::network
