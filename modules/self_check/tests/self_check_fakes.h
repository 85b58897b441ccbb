#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "calm_nest/network/i_external_server.h"
#include "calm_nest/network/i_http_server.h"
#include "calm_nest/object.h"

namespace calm_nest::self_check::test {

// A listener the test feeds by hand: Arrive queues connections and runs the notification on the
// calling thread, as the network plug-in runs it on one of its own.
class FakeExternalServer : public BaseObject, public IExternalServer {
 public:
  explicit FakeExternalServer(bool start_result = true) : m_start_result(start_result) {}

  bool Start(uint32_t port, std::function<void()> on_new_clients) override {
    std::lock_guard lock(m_mutex);
    m_ports.push_back(port);
    m_on_new_clients = std::move(on_new_clients);
    m_started = m_start_result;
    return m_start_result;
  }
  void Stop() override {
    std::lock_guard lock(m_mutex);
    m_started = false;
    m_stopped = true;
    m_on_new_clients = nullptr;
  }
  bool IsStarted() override {
    std::lock_guard lock(m_mutex);
    return m_started;
  }
  std::vector<std::shared_ptr<IExternalClient>> TakeNewClients() override {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_waiting, {});
  }

  void Arrive(std::vector<std::shared_ptr<IExternalClient>> clients) {
    std::function<void()> notify;
    {
      std::lock_guard lock(m_mutex);
      for (auto& client : clients) m_waiting.push_back(std::move(client));
      notify = m_on_new_clients;
    }
    if (notify) notify();
  }
  std::function<void()> Notification() {
    std::lock_guard lock(m_mutex);
    return m_on_new_clients;
  }
  std::vector<uint32_t> Ports() {
    std::lock_guard lock(m_mutex);
    return m_ports;
  }
  bool Stopped() {
    std::lock_guard lock(m_mutex);
    return m_stopped;
  }

 private:
  const bool m_start_result;
  std::mutex m_mutex;
  std::function<void()> m_on_new_clients;                   // guarded by m_mutex
  std::vector<std::shared_ptr<IExternalClient>> m_waiting;  // guarded by m_mutex
  std::vector<uint32_t> m_ports;                            // guarded by m_mutex
  bool m_started = false;                                   // guarded by m_mutex
  bool m_stopped = false;                                   // guarded by m_mutex
};

// An HTTP server that records what the tester asks of it.
class FakeHttpServer : public BaseObject, public IHttpServer {
 public:
  explicit FakeHttpServer(bool start_result = true) : m_start_result(start_result) {}

  bool Start(uint32_t port) override {
    std::lock_guard lock(m_mutex);
    m_ports.push_back(port);
    return m_start_result;
  }
  bool Stop() override {
    std::lock_guard lock(m_mutex);
    ++m_stops;
    return true;
  }
  bool IsStarted() override { return false; }
  void AddHandler(std::string_view path, HttpHandler handler) override {
    std::lock_guard lock(m_mutex);
    m_paths.emplace_back(path);
    m_handler = std::move(handler);
  }

  std::vector<uint32_t> Ports() {
    std::lock_guard lock(m_mutex);
    return m_ports;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(m_mutex);
    return m_paths;
  }
  int Stops() {
    std::lock_guard lock(m_mutex);
    return m_stops;
  }

 private:
  const bool m_start_result;
  std::mutex m_mutex;
  std::vector<uint32_t> m_ports;     // guarded by m_mutex
  std::vector<std::string> m_paths;  // guarded by m_mutex
  HttpHandler m_handler;             // guarded by m_mutex
  int m_stops = 0;                   // guarded by m_mutex
};

// One request as the HTTP server hands it to a handler.
class FakeHttpRequest : public IHttpRequest {
 public:
  FakeHttpRequest(std::string path, std::string query, std::string body)
      : m_path(std::move(path)), m_query(std::move(query)), m_body(std::move(body)) {}

  std::string_view GetMethod() override { return "POST"; }
  const std::string& GetBody() override { return m_body; }
  std::string_view GetTarget() override { return m_path; }
  std::string_view GetPath() override { return m_path; }
  std::string_view GetQuery() override { return m_query; }

 private:
  const std::string m_path;
  const std::string m_query;
  const std::string m_body;
};

}  // namespace calm_nest::self_check::test
