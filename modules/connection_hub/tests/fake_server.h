#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "calm_nest/network/i_external_server.h"
#include "calm_nest/object.h"

namespace calm_nest::test {

// A listener that never opens a socket: it refuses the ports in its refused set, remembers every
// server that started (with its port and kind) and lets the test announce waiting connections,
// handed out by the next TakeNewClients. The announcement runs on the test's thread, like a
// network thread would run it. The static tables are reset by Reset at the start of each test;
// s_mutex guards them. A server's own members are touched by its gate's Start/Stop and by the test.
class FakeServer : public BaseObject, public IExternalServer {
 public:
  static constexpr uint32_t kRefusedPort = 1;

  explicit FakeServer(bool ssl = false) : m_ssl(ssl) { ++s_alive; }
  ~FakeServer() override {
    --s_alive;
    std::lock_guard lock(s_mutex);
    for (auto& started : s_started) {
      if (started == this) started = nullptr;
    }
  }

  static void Reset() {
    std::lock_guard lock(s_mutex);
    s_started.clear();
    s_on_start = nullptr;
  }
  // Runs inside every later successful Start, on the starting thread, after the server counts as
  // started: a test's way to act while its owner is still starting.
  static void OnStart(std::function<void(FakeServer&)> hook) {
    std::lock_guard lock(s_mutex);
    s_on_start = std::move(hook);
  }
  static int Alive() { return s_alive; }
  // Servers started since Reset that still exist, oldest first.
  static std::vector<FakeServer*> Started() {
    std::lock_guard lock(s_mutex);
    std::vector<FakeServer*> started;
    for (FakeServer* server : s_started) {
      if (server) started.push_back(server);
    }
    return started;
  }
  // The live server started on `port`, if any.
  static FakeServer* OnPort(uint32_t port) {
    for (FakeServer* server : Started()) {
      if (server->Port() == port) return server;
    }
    return nullptr;
  }

  bool Start(uint32_t port, std::function<void()> on_new_clients) override {
    if (port == kRefusedPort) return false;
    m_port = port;
    m_on_new_clients = std::move(on_new_clients);
    m_started = true;
    std::function<void(FakeServer&)> hook;
    {
      std::lock_guard lock(s_mutex);
      s_started.push_back(this);
      hook = s_on_start;
    }
    if (hook) hook(*this);
    return true;
  }
  void Stop() override { m_started = false; }
  bool IsStarted() override { return m_started; }
  std::vector<std::shared_ptr<IExternalClient>> TakeNewClients() override {
    std::lock_guard lock(m_waiting_mutex);
    return std::exchange(m_waiting, {});
  }

  void Announce(std::vector<std::shared_ptr<IExternalClient>> connections) {
    {
      std::lock_guard lock(m_waiting_mutex);
      m_waiting = std::move(connections);
    }
    m_on_new_clients();
  }
  // Queues connections without announcing them, for a notification the test makes itself.
  void Queue(std::vector<std::shared_ptr<IExternalClient>> connections) {
    std::lock_guard lock(m_waiting_mutex);
    for (auto& connection : connections) m_waiting.push_back(std::move(connection));
  }
  const std::function<void()>& Notification() const { return m_on_new_clients; }
  size_t Waiting() {
    std::lock_guard lock(m_waiting_mutex);
    return m_waiting.size();
  }
  void Announce(size_t count) { Announce(std::vector<std::shared_ptr<IExternalClient>>(count)); }

  uint32_t Port() const { return m_port; }
  bool IsSsl() const { return m_ssl; }
  void SetRole(ListenerRole role) override { m_role = role; }
  ListenerRole Role() const { return m_role; }

 private:
  static inline std::atomic<int> s_alive{0};
  static inline std::mutex s_mutex;
  static inline std::vector<FakeServer*> s_started;           // guarded by s_mutex
  static inline std::function<void(FakeServer&)> s_on_start;  // guarded by s_mutex

  const bool m_ssl;
  ListenerRole m_role = ListenerRole::kUnassigned;
  uint32_t m_port = 0;
  std::function<void()> m_on_new_clients;
  std::atomic<bool> m_started{false};
  std::mutex m_waiting_mutex;
  std::vector<std::shared_ptr<IExternalClient>> m_waiting;  // guarded by m_waiting_mutex
};

}  // namespace calm_nest::test
