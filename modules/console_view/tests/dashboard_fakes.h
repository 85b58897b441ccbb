#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "calm_nest/i_connection_hub.h"
#include "calm_nest/i_device_relay.h"
#include "calm_nest/object.h"
#include "fake_dispatcher.h"
#include "fake_relay.h"

namespace calm_nest::console_view::test {

using calm_nest::test::FakeDispatcher;
using calm_nest::test::FakeRelay;

// A dispatcher that reports the given request rates.
inline std::shared_ptr<FakeDispatcher> RatesDispatcher(std::string rates) {
  auto dispatcher = std::make_shared<FakeDispatcher>();
  dispatcher->SetRequestRates(std::move(rates));
  return dispatcher;
}

// The hub as the dashboard sees it: hands out copies of what the test put in. Safe from the
// dashboard's timer thread; WaitAsked lets a test wait for a redraw.
class FakeHub : public BaseObject, public IConnectionHub {
 public:
  struct State {
    DeviceRegistry devices;
    std::string journal;
    History history;
    MqttStatus mqtt_status;
    uint64_t http_request_rate = 0;
    std::unordered_map<DeviceId, uint16_t> mqtt_registers;
  };

  void Set(State state) {
    std::lock_guard lock(m_mutex);
    m_state = std::move(state);
  }

  // Waits until the history has been asked for at least `times` times in all.
  bool WaitAsked(int times) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return m_history_requests >= times; });
  }

  DeviceRegistry GetDevices() override {
    std::lock_guard lock(m_mutex);
    return m_state.devices;
  }
  std::string GetJournal() override {
    std::lock_guard lock(m_mutex);
    return m_state.journal;
  }
  std::tm GetLocalTime() override { return {}; }
  History GetDeviceHistory() override {
    std::lock_guard lock(m_mutex);
    ++m_history_requests;
    m_changed.notify_all();
    return m_state.history;
  }
  MqttStatus GetMqttStatus() override {
    std::lock_guard lock(m_mutex);
    return m_state.mqtt_status;
  }
  uint64_t GetHttpRequestRate() override {
    std::lock_guard lock(m_mutex);
    return m_state.http_request_rate;
  }
  uint16_t GetMqttRegisterCount(DeviceId device_id) override {
    std::lock_guard lock(m_mutex);
    const auto it = m_state.mqtt_registers.find(device_id);
    return it == m_state.mqtt_registers.end() ? 0 : it->second;
  }
  bool ClearDevicePin(DeviceId) override { return false; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  State m_state;               // guarded by m_mutex
  int m_history_requests = 0;  // guarded by m_mutex
};

// A local calendar time from its parts (the tests run in UTC).
inline std::tm Local(int year, int month, int day, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  std::tm copy = time;
  std::mktime(&copy);  // fills in the day of the week and of the year, as the hub's times have
  return copy;
}

inline std::time_t Calendar(int year, int month, int day, int hour, int minute, int second) {
  std::tm time = Local(year, month, day, hour, minute, second);
  return std::mktime(&time);
}

inline DeviceId MakeDeviceId(uint8_t seed) {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed + i);
  return id;
}

}  // namespace calm_nest::console_view::test
