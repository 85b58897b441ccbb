#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "calm_nest/device_id.h"
#include "calm_nest/network/i_rest_api.h"
#include "fake_relay.h"

namespace calm_nest::test {

// The hub's registry as the bridge sees it: a copy under a lock.
class FakeRegistry {
 public:
  void Add(const DeviceId& id, std::shared_ptr<IDeviceRelay> relay) {
    std::lock_guard lock(m_mutex);
    m_registry[id] = std::move(relay);
  }
  std::function<DeviceRegistry()> Function() {
    return [this] {
      std::lock_guard lock(m_mutex);
      return m_registry;
    };
  }

 private:
  std::mutex m_mutex;
  DeviceRegistry m_registry;  // guarded by m_mutex
};

}  // namespace calm_nest::test
