/*
 * Plays the peer and the delivery thread of a connection for tests. Incoming bytes, extra
 * ready-read signals and disconnects become queued events, and one thread takes them in order and
 * runs the matching callback, while writes are recorded for the test to inspect. State changes are
 * made under m_mutex before the event is queued, so a callback already sees the new bytes or the
 * closed state. A test that asserts on a callback's effects calls WaitIdle first.
 */
#include "fake_external_client.h"

#include <utility>

namespace calm_nest::test {

// The thread starts while construction is finishing; m_thread is the last member declared, so the
// mutexes, queue and flags it uses already exist.
FakeExternalClient::FakeExternalClient() : m_thread([this] { DeliveryLoop(); }) {}

FakeExternalClient::~FakeExternalClient() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_changed.notify_all();
  // A thread cannot join itself, which is the case when the delivery thread dropped the last
  // reference. On another thread, join makes sure the loop has left before the members are
  // destroyed.
  if (m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
  } else {
    m_thread.join();
  }
}

void FakeExternalClient::Enqueue(Event event) {
  {
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
  }
  m_changed.notify_all();
}

void FakeExternalClient::DeliveryLoop() {
  std::unique_lock lock(m_mutex);
  while (true) {
    m_changed.wait(lock, [this] { return m_stop || !m_events.empty(); });
    // Stopping wins over queued events: whatever is still in the queue at destruction is dropped.
    if (m_stop) return;
    const Event event = m_events.front();
    m_events.pop_front();
    m_delivering = true;
    // m_mutex is released before the callback so that the callback can use Write, ReadAll or
    // Close, which take that mutex themselves.
    lock.unlock();
    std::shared_ptr<FakeExternalClient> keep = weak_from_this().lock();
    {
      // A copy runs, so a callback may reset the callbacks without destroying itself.
      std::lock_guard callback_lock(m_callback_mutex);
      const Callback callback = event == Event::ReadyRead ? m_on_ready_read : m_on_disconnected;
      if (callback) callback();
    }
    lock.lock();
    m_delivering = false;
    m_changed.notify_all();
    // keep is empty when no shared_ptr owns the fake, for instance because its destructor has
    // begun; there is then no reference to give up.
    if (!keep) continue;
    lock.unlock();
    const std::weak_ptr<FakeExternalClient> alive = keep;
    // The last reference may go here, on this thread: the destructor then detaches this thread.
    keep.reset();
    if (alive.expired()) return;
    lock.lock();
  }
}

void FakeExternalClient::PushIncoming(const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard lock(m_mutex);
    m_incoming.insert(m_incoming.end(), bytes.begin(), bytes.end());
  }
  Enqueue(Event::ReadyRead);
}

void FakeExternalClient::NotifyReadyRead() { Enqueue(Event::ReadyRead); }

void FakeExternalClient::PeerDisconnect() {
  {
    std::lock_guard lock(m_mutex);
    m_connected = false;
    // PeerDisconnect and Close share this flag, so whichever comes first queues the single
    // Disconnected event.
    if (m_disconnect_sent) return;
    m_disconnect_sent = true;
  }
  Enqueue(Event::Disconnected);
}

std::vector<uint8_t> FakeExternalClient::Written() const {
  std::lock_guard lock(m_mutex);
  std::vector<uint8_t> all;
  for (const auto& write : m_written) all.insert(all.end(), write.begin(), write.end());
  return all;
}

std::vector<std::vector<uint8_t>> FakeExternalClient::Writes() const {
  std::lock_guard lock(m_mutex);
  return m_written;
}

void FakeExternalClient::SetWriteResult(std::optional<int64_t> result) {
  std::lock_guard lock(m_mutex);
  m_write_result = result;
}

int FakeExternalClient::CloseCount() const {
  std::lock_guard lock(m_mutex);
  return m_close_count;
}

int FakeExternalClient::SetCallbacksCount() const {
  std::lock_guard lock(m_mutex);
  return m_set_callbacks_count;
}

int FakeExternalClient::ResetCallbacksCount() const {
  std::lock_guard lock(m_mutex);
  return m_reset_callbacks_count;
}

bool FakeExternalClient::HasCallbacks() const {
  std::lock_guard lock(m_callback_mutex);
  return static_cast<bool>(m_on_ready_read) || static_cast<bool>(m_on_disconnected);
}

size_t FakeExternalClient::PendingIncoming() const {
  std::lock_guard lock(m_mutex);
  return m_incoming.size();
}

void FakeExternalClient::WaitIdle() const {
  std::unique_lock lock(m_mutex);
  // m_delivering covers the time when an event has left the queue but its callback still runs. A
  // call from inside a callback would wait on itself, as the flag drops only after the callback
  // returns.
  m_changed.wait(lock, [this] { return m_stop || (m_events.empty() && !m_delivering); });
}

void FakeExternalClient::SetCallbacks(Callback on_ready_read, Callback on_disconnected, Callback,
                                      Callback, Callback) {
  // Waits for a running callback to finish; called from inside one, it would lock a mutex its own
  // thread already holds.
  std::lock_guard callback_lock(m_callback_mutex);
  m_on_ready_read = std::move(on_ready_read);
  m_on_disconnected = std::move(on_disconnected);
  std::lock_guard lock(m_mutex);
  ++m_set_callbacks_count;
}

void FakeExternalClient::ResetCallbacks() {
  {
    std::lock_guard lock(m_mutex);
    ++m_reset_callbacks_count;
  }
  if (m_thread.get_id() == std::this_thread::get_id()) {
    // Inside a running callback: the callback mutex is already held by this thread.
    m_on_ready_read = nullptr;
    m_on_disconnected = nullptr;
    return;
  }
  std::lock_guard callback_lock(m_callback_mutex);
  m_on_ready_read = nullptr;
  m_on_disconnected = nullptr;
}

std::vector<uint8_t> FakeExternalClient::ReadAll() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_incoming, {});
}

size_t FakeExternalClient::BytesAvailable() {
  std::lock_guard lock(m_mutex);
  return m_incoming.size();
}

bool FakeExternalClient::WaitForReadyRead(uint32_t) { return false; }

int64_t FakeExternalClient::Write(Span<uint8_t> data) { return Write(data.data, data.size); }

int64_t FakeExternalClient::Write(const std::vector<uint8_t>& data) {
  return Write(data.data(), data.size());
}

int64_t FakeExternalClient::Write(const uint8_t* data, size_t size) {
  std::lock_guard lock(m_mutex);
  if (!m_connected) return -1;
  // A forced result applies only while connected, and the bytes are not recorded: after
  // SetWriteResult(0), Write reports 0 and Written() stays as it was.
  if (m_write_result) return *m_write_result;
  m_written.emplace_back(data, data + size);
  return static_cast<int64_t>(size);
}

bool FakeExternalClient::Flush() { return true; }

void FakeExternalClient::Close() {
  {
    std::lock_guard lock(m_mutex);
    ++m_close_count;
    m_connected = false;
    if (m_disconnect_sent) return;
    m_disconnect_sent = true;
  }
  Enqueue(Event::Disconnected);
}

uint64_t FakeExternalClient::BytesToWrite() { return 0; }

bool FakeExternalClient::IsSecure() { return false; }

bool FakeExternalClient::IsConnected() {
  std::lock_guard lock(m_mutex);
  return m_connected;
}

std::string FakeExternalClient::GetPeerInfo() { return "127.0.0.1:40000"; }

std::string FakeExternalClient::GetIp() { return "127.0.0.1"; }

void FakeExternalClient::PrintParameters(std::ostream& out) { out << "fake 127.0.0.1:40000"; }

}  // namespace calm_nest::test
