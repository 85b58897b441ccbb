/*
 * Lets a test run a broker as a child process and watch its traffic from outside the code under
 * test. The broker writes its config once, then can be stopped and started again on the same port,
 * so clients reconnect to the same address. The recorder's callbacks run on the library's thread,
 * append to a shared list under a mutex and signal a condition variable; the waiting methods sleep
 * on it until their condition holds or time runs out. Wait for the subscription before causing
 * traffic that must be seen live.
 */
#pragma once

// Real MQTT peers for the bridge's tests: a mosquitto broker started by the test on a free
// loopback port with its own config file, and a subscriber that records what the broker delivers.
#include <gtest/gtest.h>
#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace calm_nest::test {

// An upper bound, not a delay: the waits return as soon as their condition holds, so a generous
// value costs time only in failing tests.
inline constexpr std::chrono::seconds kMqttWait{15};
inline constexpr const char* kMosquittoPath = "/usr/sbin/mosquitto";
inline constexpr const char* kMosquittoPasswdPath = "/usr/bin/mosquitto_passwd";

// A mosquitto broker of the test's own, stopped by its pid. Retained messages live in memory only,
// so a restart starts empty.
class MosquittoBroker {
 public:
  struct Credentials {
    std::string username;
    std::string password;
  };

  explicit MosquittoBroker(std::optional<Credentials> credentials = std::nullopt)
      : m_port(FreeLoopbackPort()) {
    // Logging to stdout lets the child process wrapper collect the broker's log for failure
    // messages.
    std::string config = "listener " + std::to_string(m_port) +
                         " 127.0.0.1\npersistence false\nlog_dest stdout\nlog_type all\n"
                         // As root the broker would change to the `mosquitto` user otherwise.
                         "user root\n"
                         // A recorder slowed by a sanitizer must not have messages dropped.
                         "max_queued_messages 0\n";
    if (credentials) {
      const std::string file = (m_dir.Path() / "passwords").string();
      const std::string command = std::string(kMosquittoPasswdPath) + " -c -b " + file + " " +
                                  credentials->username + " " + credentials->password +
                                  " >/dev/null 2>&1";
      // The broker reads hashed entries, so its own tool creates the file, and this must be done
      // before the broker starts.
      EXPECT_EQ(std::system(command.c_str()), 0);
      config += "allow_anonymous false\npassword_file " + file + "\n";
    } else {
      config += "allow_anonymous true\n";
    }
    m_dir.Write("mosquitto.conf", config);
    Start();
  }

  ~MosquittoBroker() { Stop(); }

  // Call Stop first when restarting: it saves the old process's output, which would be lost if the
  // pointer were simply replaced. Failure is an EXPECT because the constructor calls this too, and
  // ASSERT cannot be used there.
  void Start() {
    m_process = std::make_unique<ChildProcess>(
        kMosquittoPath, std::vector<std::string>{"-c", (m_dir.Path() / "mosquitto.conf").string()},
        m_dir.Path().string());
    EXPECT_TRUE(WaitUntilListening()) << "mosquitto did not start:\n"
                                      << m_process->Stdout() << m_process->Stderr();
  }

  // Can be called repeatedly, and the destructor relies on that after a test has stopped the
  // broker itself. SIGTERM gets 10 seconds before SIGKILL follows.
  void Stop() {
    if (!m_process) return;
    if (m_process->Running()) {
      m_process->Signal(SIGTERM);
      if (!m_process->Wait(std::chrono::seconds(10))) m_process->Signal(SIGKILL);
      m_process->Wait(std::chrono::seconds(10));
    }
    // The output goes away with the process object, so it is added to m_log first; over restarts
    // the log thus grows in order.
    m_log += m_process->Stdout() + m_process->Stderr();
    m_process.reset();
  }

  uint16_t Port() const { return m_port; }
  std::string Log() const { return m_log + (m_process ? m_process->Stdout() : std::string()); }

 private:
  // A TCP connect to the port proves the broker listens; its log may be buffered.
  bool WaitUntilListening() const {
    const auto deadline = std::chrono::steady_clock::now() + kMqttWait;
    // Also ends when the broker exits early, for example on a bad config, instead of using up the
    // full wait.
    while (std::chrono::steady_clock::now() < deadline && m_process->Running()) {
      struct mosquitto* probe = mosquitto_new(nullptr, true, nullptr);
      const int rc = mosquitto_connect(probe, "127.0.0.1", m_port, 5);
      mosquitto_destroy(probe);
      if (rc == MOSQ_ERR_SUCCESS) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Declared before m_process so that it is destroyed after it: the directory holds the config and
  // password files the broker uses.
  TempDir m_dir;
  uint16_t m_port;
  std::unique_ptr<ChildProcess> m_process;
  std::string m_log;
};

// Subscribes to everything on a broker and records every message, on the MQTT library's own
// thread; reconnects and subscribes again after a broker restart.
class MqttRecorder {
 public:
  // `retained` is true when the broker delivers a stored message because of a new subscription;
  // the same message seen live arrives with false.
  struct Message {
    std::string topic;
    std::string payload;
    bool retained;
  };

  explicit MqttRecorder(uint16_t port,
                        std::optional<std::pair<std::string, std::string>> login = std::nullopt) {
    mosquitto_lib_init();
    // A null id with a clean session means the broker remembers nothing about this client between
    // connections. `this` is the user data that the captureless callbacks get back as `self`.
    m_mosq = mosquitto_new(nullptr, true, this);
    if (login) mosquitto_username_pw_set(m_mosq, login->first.c_str(), login->second.c_str());
    mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
    mosquitto_connect_callback_set(m_mosq, [](struct mosquitto* mosq, void* self, int rc) {
      // Subscribing here rather than once after connecting is what restores the subscription on
      // every reconnect. "#" does not match topics that start with $, so the broker's own $SYS
      // values stay out of the record.
      if (rc == 0) mosquitto_subscribe(mosq, nullptr, "#", 1);
      auto* recorder = static_cast<MqttRecorder*>(self);
      std::lock_guard lock(recorder->m_mutex);
      recorder->m_connected = rc == 0;
      recorder->m_changed.notify_all();
    });
    mosquitto_subscribe_callback_set(m_mosq,
                                     [](struct mosquitto*, void* self, int, int, const int*) {
                                       auto* recorder = static_cast<MqttRecorder*>(self);
                                       std::lock_guard lock(recorder->m_mutex);
                                       ++recorder->m_subscriptions;
                                       recorder->m_changed.notify_all();
                                     });
    mosquitto_message_callback_set(
        m_mosq, [](struct mosquitto*, void* self, const struct mosquitto_message* message) {
          auto* recorder = static_cast<MqttRecorder*>(self);
          std::lock_guard lock(recorder->m_mutex);
          // Copied because the library frees the message after the callback; the length is passed
          // since a payload need not end in a zero byte.
          recorder->m_messages.push_back({message->topic,
                                          std::string(static_cast<const char*>(message->payload),
                                                      static_cast<size_t>(message->payloadlen)),
                                          message->retain});
          recorder->m_changed.notify_all();
        });
    // Comes after the callbacks are set, so the first connect cannot be missed. The connection is
    // completed on the thread started by the next call.
    mosquitto_connect_async(m_mosq, "127.0.0.1", port, 5);
    mosquitto_loop_start(m_mosq);
  }

  ~MqttRecorder() {
    // The order matters: the network thread must be gone before the handle is destroyed, and
    // before the mutex and list its callbacks use.
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, true);
    mosquitto_destroy(m_mosq);
  }

  // Subscribed since the latest (re)connect.
  bool WaitSubscribed(size_t subscriptions = 1) {
    // The counter grows with each acknowledged subscription and is not reset on reconnect, so
    // after the first broker restart a test must ask for 2.
    return WaitFor([&] { return m_subscriptions >= subscriptions; });
  }

  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    // Sent with QoS 1. The recorder is subscribed to "#" itself, so its own messages come back and
    // are recorded and counted too.
    mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
  }

  // Waits until the latest message on `topic` has `payload`.
  bool WaitLatest(const std::string& topic, const std::string& payload,
                  std::chrono::milliseconds timeout = kMqttWait) {
    // An empty optional never equals a payload, so a silent topic keeps waiting. A matching
    // message already recorded succeeds at once; to wait for a repeat of the same payload, use
    // WaitCount.
    return WaitFor([&] { return LatestLocked(topic) == payload; }, timeout);
  }
  bool WaitCount(const std::string& topic, size_t count,
                 std::chrono::milliseconds timeout = kMqttWait) {
    // Counts from the recorder's creation, not from this call.
    return WaitFor([&] { return CountLocked(topic) >= count; }, timeout);
  }

  std::optional<std::string> Latest(const std::string& topic) {
    std::lock_guard lock(m_mutex);
    return LatestLocked(topic);
  }
  size_t Count(const std::string& topic) {
    std::lock_guard lock(m_mutex);
    return CountLocked(topic);
  }
  std::vector<Message> Messages() {
    // Returns a copy, so callers can go through it without the lock while new messages arrive.
    std::lock_guard lock(m_mutex);
    return m_messages;
  }
  std::string Dump() {
    std::string text;
    for (const Message& m : Messages()) text += m.topic + " " + m.payload + "\n";
    return text;
  }

 private:
  // The condition runs with m_mutex held, so it must use the `Locked` helpers: Latest or Count
  // would lock the same non-recursive mutex again. It is tested before the first sleep, so an
  // event that came earlier is not missed.
  bool WaitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kMqttWait) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, condition);
  }
  std::optional<std::string> LatestLocked(const std::string& topic) const {
    // Searches from the newest message back, so the first match is the latest one.
    for (auto it = m_messages.rbegin(); it != m_messages.rend(); ++it) {
      if (it->topic == topic) return it->payload;
    }
    return std::nullopt;
  }
  size_t CountLocked(const std::string& topic) const {
    size_t count = 0;
    for (const Message& m : m_messages) count += m.topic == topic;
    return count;
  }

  struct mosquitto* m_mosq = nullptr;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_connected = false;         // guarded by m_mutex
  size_t m_subscriptions = 0;       // guarded by m_mutex
  std::vector<Message> m_messages;  // guarded by m_mutex
};

}  // namespace calm_nest::test
