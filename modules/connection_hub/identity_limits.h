#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "calm_nest/device_id.h"

namespace calm_nest::connection_hub {

// How many new device ids each source address may still register: a token bucket per address
// that holds a minute's budget and refills evenly over the minute.
//
// Not thread-safe: the hub calls it under its lock. Times come from the caller, so tests can step
// them. Memory: one entry per address that registered a new id within the last minute, at most
// kMaxAddresses; while the table is full, addresses not in it are refused.
class NewDeviceBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxAddresses = 65536;

  // 0 switches the budget off.
  void SetPerMinute(uint32_t per_minute) { m_per_minute = per_minute; }
  // Spends one new id of `ip`'s budget; false when it is spent.
  bool TryTake(const std::string& ip, Clock::time_point now);
  // Drops the addresses whose budget is whole again.
  void Prune(Clock::time_point now);
  size_t Addresses() const { return m_buckets.size(); }

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };
  // Refills `bucket` up to `now`.
  void Refill(Bucket& bucket, Clock::time_point now) const;

  uint32_t m_per_minute = 60;
  std::unordered_map<std::string, Bucket> m_buckets;
};

// Slows down password guessing on the client ports: wrong passwords for one device from one
// address in a row get a growing delay before their answer. The first one is answered at once
// (a typo), the second after kFirstDelay, each further one after twice the previous, up to
// kMaxDelay. A right password, or kForgetAfter without a wrong one, starts the count again.
//
// Not thread-safe: the hub calls it under its lock. Times come from the caller. Memory: at most
// kMaxEntries (device, address) pairs; while the table is full, a pair not in it gets kMaxDelay.
class WrongPasswordBrake {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{4000};
  static constexpr std::chrono::minutes kForgetAfter{10};
  static constexpr size_t kMaxEntries = 65536;

  struct Verdict {
    uint32_t failures = 0;  // wrong passwords in a row, this one included; 0 when not counted
    std::chrono::milliseconds delay{0};
  };

  Verdict Fail(const DeviceId& device, const std::string& ip, Clock::time_point now);
  void Succeed(const DeviceId& device, const std::string& ip);
  // Drops the pairs without a wrong password for kForgetAfter.
  void Prune(Clock::time_point now);
  size_t Entries() const { return m_entries.size(); }

 private:
  struct Entry {
    uint32_t failures = 0;
    Clock::time_point last;
  };
  static std::string Key(const DeviceId& device, const std::string& ip);

  std::unordered_map<std::string, Entry> m_entries;
};

}  // namespace calm_nest::connection_hub
