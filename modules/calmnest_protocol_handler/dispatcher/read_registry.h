#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "register_cache.h"

namespace calm_nest::calmnest_protocol {

// Remembers which register ranges were requested from the device recently, so that a read another
// request is already fetching can be held back and answered from the cache once the first answer
// arrives. Not thread-safe: the dispatcher guards it with its request lock.
class ReadRegistry {
 public:
  struct ReadRegistration {
    uint32_t request_id = 0;  // the dispatcher's request id
    uint64_t client_id = 0;
    uint64_t time_ms = 0;  // wall clock, milliseconds since 1970
    uint16_t start = 0;
    uint16_t count = 0;
    std::string device_label;
  };

  // Tells whether the request registered under a dispatcher request id is still on its way to the
  // device (waiting for pacing or for the device's answer).
  using OnItsWay = std::function<bool(uint32_t request_id)>;

  // Registers every range of the request under this client and reports whether each of them is
  // already being fetched (by any client) within the window. `ranges` must not be empty. With
  // `on_its_way`, only a registration whose request it names counts as fetching: one that was
  // answered, refused or itself held back fetches nothing, so it holds nothing back.
  bool Check(uint64_t client_id, uint32_t request_id, const std::vector<RegisterRange>& ranges,
             const std::string& device_label, uint64_t now_ms, uint64_t window_ms,
             const OnItsWay& on_its_way = nullptr);

  // The dispatcher request id this client already registered for the range, if any.
  std::optional<uint32_t> FindOwn(uint64_t client_id, const RegisterRange& range) const;

  size_t Size() const { return m_registrations.size(); }

 private:
  // One registration per exact (client, start, count): distinct ranges never share a slot.
  using Key = std::tuple<uint64_t, uint16_t, uint16_t>;
  std::map<Key, ReadRegistration> m_registrations;
};

// Paces the registers requested from one device: `rate` tokens a second up to `capacity`.
// Thread-safe; its mutex is taken alone.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(double capacity, double rate, Clock::time_point now = Clock::now())
      : m_capacity(capacity), m_rate(rate), m_tokens(capacity), m_last_refill(now) {}

  bool TryConsume(uint64_t count, Clock::time_point now = Clock::now());
  // How long until `count` tokens are there (zero when they are now); nothing when they never
  // will be: more than the capacity, or no refill at all.
  std::optional<Clock::duration> TimeUntil(uint64_t count, Clock::time_point now);
  double Capacity() const { return m_capacity; }

 private:
  void RefillLocked(Clock::time_point now);

  const double m_capacity;
  const double m_rate;
  double m_tokens;                  // guarded by m_mutex
  Clock::time_point m_last_refill;  // guarded by m_mutex
  std::mutex m_mutex;
};

}  // namespace calm_nest::calmnest_protocol
