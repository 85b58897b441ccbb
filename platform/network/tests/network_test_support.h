/*
 * Helpers for tests that run a listener inside the test process. An Acceptor turns the server's
 * notifications into a blocking Next, and an Owner takes a connection from there, installs
 * callbacks and records what they deliver. Both are filled from callbacks and read by the test
 * thread, so their state sits behind a mutex, and a condition variable wakes the waiting test. The
 * callbacks hold plain pointers to these helpers, which must therefore outlive their use.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "calm_nest/network/external_client.h"
#include "external_server.h"
#include "in_process_core.h"
#include "network_settings.h"

namespace calm_nest::network::test {

using calm_nest::test::InProcessCore;
using calm_nest::test::WaitUntil;

// An upper limit for waits: they return as soon as their condition holds, so only a failing test
// spends the ten seconds.
inline constexpr std::chrono::milliseconds kWait{10000};

// Settings for a listener on the loopback interface with the default caps.
inline NetworkSettings LoopbackSettings() {
  NetworkSettings settings;
  settings.bind_address = "127.0.0.1";
  return settings;
}

// Takes connections from a started server as its on_new_clients reports them.
class Acceptor {
 public:
  explicit Acceptor(std::shared_ptr<ExternalServer> server) : m_server(std::move(server)) {}

  // Only counts and wakes; the connections themselves are fetched in Next on the test's thread.
  // The Acceptor must live until the server no longer calls this function.
  std::function<void()> Notifier() {
    return [this] {
      std::lock_guard lock(m_mutex);
      ++m_notifications;
      m_changed.notify_all();
    };
  }

  // The next accepted connection, in the order TakeNewClients handed them over.
  std::shared_ptr<IExternalClient> Next(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(m_mutex);
    // The predicate runs before the first wait, so connections reported earlier are found too. One
    // pass may fetch several; the surplus stays in m_waiting for later calls.
    const bool got = m_changed.wait_for(lock, timeout, [&] {
      for (auto& client : m_server->TakeNewClients()) m_waiting.push_back(std::move(client));
      return !m_waiting.empty();
    });
    if (!got) return nullptr;
    auto client = std::move(m_waiting.front());
    m_waiting.pop_front();
    return client;
  }

  int Notifications() {
    std::lock_guard lock(m_mutex);
    return m_notifications;
  }

 private:
  std::shared_ptr<ExternalServer> m_server;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::shared_ptr<IExternalClient>> m_waiting;  // guarded by m_mutex
  int m_notifications = 0;                                 // guarded by m_mutex
};

// A connection owner like the system's: installs both callbacks, reads everything on each
// ready-read, counts disconnections. Detaches itself on destruction.
class Owner {
 public:
  explicit Owner(std::shared_ptr<IExternalClient> client, bool read = true)
      : m_client(std::move(client)), m_read(read) {}
  ~Owner() {
    // The callbacks capture this, so they have to be gone before the members are destroyed. After
    // Release the pointer is null and nothing is left to detach.
    if (m_client) m_client->ResetCallbacks();
  }

  void Attach() {
    m_client->SetCallbacks([this] { OnReadyRead(); }, [this] { OnDisconnected(); }, {}, {}, {});
  }

  // Counts all bytes received since Attach, not just new ones: after 15 bytes, waiting for 6 more
  // means asking for 21.
  bool WaitBytes(size_t size, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_received.size() >= size; });
  }
  bool WaitDisconnects(int count, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_disconnects >= count; });
  }
  bool WaitReadyReads(int count, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_ready_reads >= count; });
  }
  std::vector<uint8_t> Received() {
    std::lock_guard lock(m_mutex);
    return m_received;
  }
  int Disconnects() {
    std::lock_guard lock(m_mutex);
    return m_disconnects;
  }
  int ReadyReads() {
    std::lock_guard lock(m_mutex);
    return m_ready_reads;
  }
  IExternalClient& Client() { return *m_client; }
  // Detaches before giving the connection away. Attach and Client must not be used afterwards, but
  // the recorded bytes and counts remain readable.
  std::shared_ptr<IExternalClient> Release() {
    m_client->ResetCallbacks();
    return std::move(m_client);
  }

 private:
  void OnReadyRead() {
    std::vector<uint8_t> bytes;
    // Without reading, the bytes stay in the connection and count towards its unread cap. The read
    // happens before m_mutex is taken, so no call into the connection is made under that lock.
    if (m_read) bytes = m_client->ReadAll();
    std::lock_guard lock(m_mutex);
    ++m_ready_reads;
    m_received.insert(m_received.end(), bytes.begin(), bytes.end());
    m_changed.notify_all();
  }
  void OnDisconnected() {
    std::lock_guard lock(m_mutex);
    ++m_disconnects;
    m_changed.notify_all();
  }

  std::shared_ptr<IExternalClient> m_client;
  const bool m_read;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<uint8_t> m_received;  // guarded by m_mutex
  int m_ready_reads = 0;            // guarded by m_mutex
  int m_disconnects = 0;            // guarded by m_mutex
};

// Repeatable test bytes: the same size and seed give the same content, so both ends can be
// compared without sending a reference copy. With seed 0 the state starts at 1, becomes 1015568748
// and yields 60 as the first byte. Unsigned overflow wraps by definition.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed = 0) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

inline std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace calm_nest::network::test
