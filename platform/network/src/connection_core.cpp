/*
 * Holds the half of a connection that does not depend on its transport. Received bytes wait in
 * m_received until a reader swaps them out; bytes to send leave on the writer's thread when the
 * connection is idle, and otherwise go through m_pending to the thread already sending or to the
 * strand's write loop. The state only moves forward, from open through closing to closed. The
 * transport's virtual hooks and the callbacks are called with m_mutex released. m_changed serves
 * all the waits (for bytes, for a callback to return, for a direct send to end), so whoever
 * changes one of these notifies everybody.
 */
#include "connection_core.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>

#include "calm_nest/log.h"
#include "io_runtime.h"
#include "memory_return.h"

namespace calm_nest::network {

ConnectionCore::ConnectionCore(boost::asio::io_context& io, ConnectionEndpoints endpoints,
                               ConnectionLimits limits, bool secure)
    : m_strand(boost::asio::make_strand(io)),
      m_io(io),
      m_endpoints(std::move(endpoints)),
      m_limits(limits),
      m_secure(secure) {}

ConnectionCore::~ConnectionCore() {
  // MarkClosed clears m_counted, so this covers a core destroyed without it, and the runtime's
  // count drops once per connection.
  if (m_counted) IoRuntime::Instance().RemoveConnection();
}

// Does not wait when the running callback is on this very thread: a callback that calls
// SetCallbacks or ResetCallbacks would otherwise wait for its own return.
void ConnectionCore::WaitForRunningCallback(std::unique_lock<std::mutex>& lock) {
  const std::thread::id self = std::this_thread::get_id();
  m_changed.wait(lock, [&] { return !m_callback_running || m_callback_thread == self; });
}

void ConnectionCore::SetCallbacks(Callback on_ready_read, Callback on_disconnected) {
  auto set = std::make_shared<const CallbackSet>(
      CallbackSet{std::move(on_ready_read), std::move(on_disconnected)});
  std::unique_lock lock(m_mutex);
  WaitForRunningCallback(lock);
  m_callbacks = std::move(set);
  // Bytes or a close that came while no callbacks were installed are owed to the new set. If a
  // delivery is already posted, it will find this set, so a second one is not needed.
  const bool due = !m_received.empty() || (m_state == State::kClosed && !m_disconnect_delivered);
  if (!due || m_delivery_posted) return;
  m_delivery_posted = true;
  lock.unlock();
  PostDelivery();
}

void ConnectionCore::ResetCallbacks() {
  std::shared_ptr<const CallbackSet> released;
  std::unique_lock lock(m_mutex);
  // Taken out before the wait, so no further callback can start meanwhile. The local keeps the old
  // set until the lock is released, so what the callbacks captured is not destroyed under m_mutex
  // by this thread.
  released = std::move(m_callbacks);
  WaitForRunningCallback(lock);
  lock.unlock();
}

std::vector<uint8_t> ConnectionCore::ReadAll() {
  std::vector<uint8_t> out;
  ReadAllInto(out);
  return out;
}

void ConnectionCore::ReadAllInto(std::vector<uint8_t>& out) {
  out.clear();
  if (out.capacity() > kKeptReceiveBufferBytes) std::vector<uint8_t>().swap(out);
  bool resume = false;
  {
    std::lock_guard lock(m_mutex);
    out.swap(m_received);
    // A read loop paused by ReadRoom has no read pending that could wake it, so emptying the
    // buffer must restart it. Clearing the flag under the lock lets just one of several readers
    // post the resume.
    if (m_read_paused && m_state == State::kOpen) {
      m_read_paused = false;
      resume = true;
    }
  }
  if (resume) PostResumeRead();
}

size_t ConnectionCore::BytesAvailable() const {
  std::lock_guard lock(m_mutex);
  return m_received.size();
}

// Unread bytes outlive the close: a closed connection that still holds some returns true, and
// false means a timeout or a close with nothing left to read.
bool ConnectionCore::WaitForReadyRead(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [this] {
    return !m_received.empty() || m_state == State::kClosed;
  }) && !m_received.empty();
}

int64_t ConnectionCore::Write(const uint8_t* data, size_t size) {
  if (size == 0 || data == nullptr) return 0;
  bool post_flush = false;
  bool over_cap = false;
  bool direct = false;
  uint64_t queued = 0;
  {
    std::lock_guard lock(m_mutex);
    if (m_state != State::kOpen) return -1;
    queued = m_pending.size() + m_in_flight_bytes;
    // The inner min keeps the subtraction from wrapping below zero. With a cap of 1000 and 900
    // bytes queued, 100 more are accepted and 101 cut the peer off.
    if (size > m_limits.max_unsent_bytes - std::min(queued, m_limits.max_unsent_bytes)) {
      over_cap = true;
      m_state = State::kClosing;
    } else if (queued == 0 && !m_writing && !m_direct_sending) {
      // An idle connection sends on this thread.
      m_direct_sending = true;
      // Counted before the lock is released, so that writers arriving during the send measure the
      // cap against these bytes too.
      m_in_flight_bytes = size;
      direct = true;
    } else {
      // Behind a send in progress: the thread sending takes these bytes along when it is done.
      ReserveWithinCap(size);
      m_pending.insert(m_pending.end(), data, data + size);
      if (!m_writing && !m_direct_sending) {
        // Set before the flush is posted, so that the next writer only queues and two write loops
        // do not run at once.
        m_writing = true;
        post_flush = true;
      }
    }
  }
  if (direct) {
    // The full size is returned even if the socket takes less, since SendDirect leaves the rest in
    // m_pending: the result means accepted, not sent.
    SendDirect(data, size);
    return static_cast<int64_t>(size);
  }
  if (over_cap) {
    CALM_LOG(kLogWarning, "peer " + GetPeerInfo() + " does not read: " + std::to_string(queued) +
                              " bytes unsent, " + std::to_string(size) + " more refused (cap " +
                              std::to_string(m_limits.max_unsent_bytes) + "); disconnecting");
    PostCloseTransport();
    return -1;
  }
  if (post_flush) PostFlush();
  return static_cast<int64_t>(size);
}

void ConnectionCore::SendDirect(const uint8_t* data, size_t size) {
  const uint8_t* next = data;
  size_t left = size;
  bool post_flush = false;
  while (true) {
    const size_t sent = SendNow(next, left);
    std::lock_guard lock(m_mutex);
    // Under one lock the bytes stop being in flight and any rest joins m_pending, so BytesToWrite
    // does not miss them. If 60 of 100 bytes were taken while another writer queued 20, m_pending
    // becomes the remaining 40 followed by those 20.
    m_in_flight_bytes = 0;
    if (m_state == State::kClosed) {
      m_pending.clear();
    } else if (sent < left) {
      // What the socket did not take goes ahead of what other writers queued meanwhile.
      m_pending.insert(m_pending.begin(), next + sent, next + left);
    } else if (!m_pending.empty()) {
      // The swap gives m_pending the emptied batch buffer, so the two take turns without
      // allocating each time. Only this thread touches m_direct_batch, which lets the next send
      // read it without the lock.
      m_direct_batch.clear();
      m_direct_batch.swap(m_pending);
      m_in_flight_bytes = m_direct_batch.size();
      next = m_direct_batch.data();
      left = m_direct_batch.size();
      continue;
    }
    if (m_direct_batch.capacity() > kKeptSendBufferBytes)
      std::vector<uint8_t>().swap(m_direct_batch);
    // Lets a MarkClosed waiting for this send go on, after which the socket may be closed; this
    // thread must not send on it again.
    m_direct_sending = false;
    m_changed.notify_all();
    // The rest, or a graceful close that waited for this send, is the strand's.
    if (m_state != State::kClosed && (!m_pending.empty() || m_state == State::kClosing)) {
      // Needed even when nothing is queued: the flush is what lets TakePending report close_now to
      // a close that is waiting.
      m_writing = true;
      post_flush = true;
    }
    break;
  }
  if (post_flush) PostFlush();
}

void ConnectionCore::Close() {
  {
    std::lock_guard lock(m_mutex);
    if (m_state != State::kOpen) return;
    // From here Write refuses new bytes, while those already queued still go out.
    m_state = State::kClosing;
  }
  PostGracefulClose();
}

void ConnectionCore::Abort() {
  {
    std::lock_guard lock(m_mutex);
    // Unlike Close, this also acts on a connection that is already closing, so it can cut a
    // graceful close short.
    if (m_state == State::kClosed) return;
    m_state = State::kClosing;
  }
  PostCloseTransport();
}

bool ConnectionCore::IsConnected() const {
  std::lock_guard lock(m_mutex);
  return m_state == State::kOpen;
}

uint64_t ConnectionCore::BytesToWrite() const {
  std::lock_guard lock(m_mutex);
  return m_pending.size() + m_in_flight_bytes;
}

std::string ConnectionCore::GetPeerInfo() const {
  return m_endpoints.peer_ip + ":" + std::to_string(m_endpoints.peer_port);
}

void ConnectionCore::PrintParameters(std::ostream& out) const {
  out << "remote " << GetPeerInfo() << ", local " << m_endpoints.local_ip << ":"
      << m_endpoints.local_port;
  if (m_secure) {
    std::lock_guard lock(m_mutex);
    out << ", " << (m_tls_version.empty() ? std::string("TLS") : m_tls_version);
  } else {
    out << ", plain TCP";
  }
}

void ConnectionCore::ReserveWithinCap(size_t more) {
  const size_t needed = m_pending.size() + more;
  if (needed <= m_pending.capacity()) return;
  // Doubling as the vector would, but never past what the cap leaves beside the write in flight,
  // so that a peer that does not read costs its cap and not the next power of two above it.
  const uint64_t room =
      m_limits.max_unsent_bytes - std::min(m_in_flight_bytes, m_limits.max_unsent_bytes);
  // With a cap of 100000, 30000 in flight and 40000 pending in a full buffer, 1000 more bytes need
  // 41000; doubling gives 80000, the room is 70000, so 70000 is reserved. The outer max keeps the
  // result from falling below what is needed.
  const uint64_t doubled = std::max<uint64_t>(needed, uint64_t{2} * m_pending.capacity());
  m_pending.reserve(static_cast<size_t>(std::max<uint64_t>(needed, std::min(doubled, room))));
}

void ConnectionCore::ReleaseSent(std::vector<uint8_t>& sent) {
  sent.clear();
  if (sent.capacity() <= kKeptSendBufferBytes) return;
  const size_t freed = sent.capacity();
  std::vector<uint8_t>().swap(sent);
  MemoryReturn::Instance().Released(freed, m_io);
}

bool ConnectionCore::OnBytesReceived(const uint8_t* data, size_t size) {
  std::lock_guard lock(m_mutex);
  const bool was_empty = m_received.empty();
  m_received.insert(m_received.end(), data, data + size);
  m_changed.notify_all();
  // Only the step from empty to filled asks for a delivery. A callback that leaves the bytes
  // unread is not called for later ones until somebody has emptied the buffer.
  if (!was_empty || m_delivery_posted || !m_callbacks) return false;
  m_delivery_posted = true;
  return true;
}

size_t ConnectionCore::ReadRoom() {
  std::lock_guard lock(m_mutex);
  if (m_state == State::kClosed) return 0;
  const uint64_t held = m_received.size();
  if (held >= m_limits.max_unread_bytes) {
    // Set under the same lock as the size check: ReadAllInto either empties the buffer before the
    // check or sees the flag and resumes, so the read loop cannot stall between the two.
    m_read_paused = true;
    return 0;
  }
  return static_cast<size_t>(m_limits.max_unread_bytes - held);
}

bool ConnectionCore::TakePending(std::vector<uint8_t>& out, bool& close_now) {
  std::lock_guard lock(m_mutex);
  close_now = false;
  if (m_pending.empty() || m_state == State::kClosed) {
    // Finding the queue empty and ending the write loop are one locked step, so a Write that comes
    // right after sees an idle connection and its bytes are not stranded.
    m_writing = false;
    close_now = m_state == State::kClosing;
    return false;
  }
  out.clear();
  out.swap(m_pending);
  m_in_flight_bytes = out.size();
  return true;
}

void ConnectionCore::OnWriteDone() {
  std::lock_guard lock(m_mutex);
  m_in_flight_bytes = 0;
}

bool ConnectionCore::IsWriting() const {
  std::lock_guard lock(m_mutex);
  return m_writing || m_direct_sending;
}

bool ConnectionCore::IsOpenForReading() const {
  std::lock_guard lock(m_mutex);
  return m_state == State::kOpen;
}

void ConnectionCore::MarkAuthenticated() {
  std::lock_guard lock(m_mutex);
  if (m_slot) m_slot->MarkAuthenticated();
}

void ConnectionCore::HoldSlot(std::unique_ptr<ConnectionSlot> slot) {
  std::lock_guard lock(m_mutex);
  m_slot = std::move(slot);
}

bool ConnectionCore::MarkClosed(bool& deliver) {
  bool counted = false;
  size_t freed = 0;
  std::unique_ptr<ConnectionSlot> slot;  // given back after the lock
  {
    std::unique_lock lock(m_mutex);
    deliver = false;
    if (m_state == State::kClosed) return false;
    // Set before the wait, which releases m_mutex: Write now refuses bytes, and a running
    // SendDirect sees the state at its next look, drops the queue and ends instead of taking
    // another batch.
    m_state = State::kClosed;
    // The socket is closed after this returns: a send in progress on another thread ends first.
    m_changed.wait(lock, [this] { return !m_direct_sending; });
    freed = m_pending.capacity();
    std::vector<uint8_t>().swap(m_pending);
    m_in_flight_bytes = 0;
    m_read_paused = false;
    counted = m_counted;
    m_counted = false;
    slot = std::move(m_slot);
    m_changed.notify_all();
    // A delivery already posted will see kClosed by itself. m_received is left alone, so
    // DeliverEvents can report the last bytes before the disconnect.
    if (m_callbacks && !m_delivery_posted && !m_disconnect_delivered) {
      m_delivery_posted = true;
      deliver = true;
    }
  }
  if (counted) IoRuntime::Instance().RemoveConnection();
  if (freed > kKeptSendBufferBytes) MemoryReturn::Instance().Released(freed, m_io);
  return true;
}

void ConnectionCore::SetTlsVersion(std::string version) {
  std::lock_guard lock(m_mutex);
  m_tls_version = std::move(version);
}

void ConnectionCore::PostDelivery() {
  boost::asio::post(m_strand, [self = shared_from_this()] { self->DeliverEvents(); });
}

// The lock parameter shows that the caller holds m_mutex. Each call must be paired with
// EndCallback, or other threads in WaitForRunningCallback would wait for ever.
std::shared_ptr<const ConnectionCore::CallbackSet> ConnectionCore::BeginCallback(
    std::unique_lock<std::mutex>&) {
  m_callback_running = true;
  m_callback_thread = std::this_thread::get_id();
  return m_callbacks;
}

void ConnectionCore::EndCallback() {
  std::lock_guard lock(m_mutex);
  m_callback_running = false;
  m_changed.notify_all();
}

// Exceptions stop here, so that DeliverEvents goes on to EndCallback and the waiting threads are
// released.
void ConnectionCore::Invoke(const Callback& callback, const char* what) {
  try {
    callback();
  } catch (const std::exception& error) {
    CALM_LOG(kLogError,
             std::string(what) + " callback of " + GetPeerInfo() + " threw: " + error.what());
  } catch (...) {
    CALM_LOG(kLogError, std::string(what) + " callback of " + GetPeerInfo() + " threw");
  }
}

void ConnectionCore::DeliverEvents() {
  std::shared_ptr<const CallbackSet> set;
  {
    std::unique_lock lock(m_mutex);
    // Cleared before the callback runs, so that bytes arriving after it has emptied the buffer can
    // ask for another delivery.
    m_delivery_posted = false;
    if (m_callbacks && m_callbacks->on_ready_read && !m_received.empty()) {
      set = BeginCallback(lock);
    }
  }
  if (set) {
    Invoke(set->on_ready_read, "on_ready_read");
    // Dropped before EndCallback wakes the waiters, so this thread no longer holds the captured
    // objects when ResetCallbacks returns.
    set.reset();
    EndCallback();
  }
  {
    std::unique_lock lock(m_mutex);
    if (m_callbacks && m_state == State::kClosed && !m_disconnect_delivered) {
      // Marked even if the set has no on_disconnected; a set installed later is then not told of
      // this close.
      m_disconnect_delivered = true;
      if (m_callbacks->on_disconnected) set = BeginCallback(lock);
    }
  }
  if (set) {
    Invoke(set->on_disconnected, "on_disconnected");
    set.reset();
    EndCallback();
  }
}

}  // namespace calm_nest::network
