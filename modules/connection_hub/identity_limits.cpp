/*
 * Decides, from in-memory tables, whether an address may register another device id and how long
 * the answer to a wrong password should be held back. Both classes only compute a verdict and
 * never wait themselves. Each looks up or creates an entry, brings it up to the caller's time and
 * then charges it; a full table is pruned once before a newcomer is turned away.
 */
#include "identity_limits.h"

#include <algorithm>

namespace calm_nest::connection_hub {

namespace {

constexpr double kSecondsPerMinute = 60.0;

}  // namespace

void NewDeviceBudget::Refill(Bucket& bucket, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
  // A time at or before the last refill changes nothing, so tokens are never taken away by it.
  if (elapsed <= 0) return;
  // At 60 per minute, half a second adds 0.5 token; the cap stops a long idle time from saving up
  // more than one minute's budget.
  bucket.tokens =
      std::min<double>(m_per_minute, bucket.tokens + elapsed * m_per_minute / kSecondsPerMinute);
  bucket.updated = now;
}

bool NewDeviceBudget::TryTake(const std::string& ip, Clock::time_point now) {
  if (m_per_minute == 0) return true;
  auto found = m_buckets.find(ip);
  if (found == m_buckets.end()) {
    if (m_buckets.size() >= kMaxAddresses) Prune(now);
    if (m_buckets.size() >= kMaxAddresses) return false;
    found = m_buckets.emplace(ip, Bucket{static_cast<double>(m_per_minute), now}).first;
  }
  Bucket& bucket = found->second;
  Refill(bucket, now);
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

void NewDeviceBudget::Prune(Clock::time_point now) {
  for (auto it = m_buckets.begin(); it != m_buckets.end();) {
    Refill(it->second, now);
    // A full bucket behaves exactly like a missing one, so erasing it loses nothing.
    if (it->second.tokens >= m_per_minute) {
      it = m_buckets.erase(it);
    } else {
      ++it;
    }
  }
}

std::string WrongPasswordBrake::Key(const DeviceId& device, const std::string& ip) {
  // The id goes in as raw bytes, so the key is for lookup only and not for printing.
  return std::string(device.bytes.begin(), device.bytes.end()) + ip;
}

WrongPasswordBrake::Verdict WrongPasswordBrake::Fail(const DeviceId& device, const std::string& ip,
                                                     Clock::time_point now) {
  const std::string key = Key(device, ip);
  auto found = m_entries.find(key);
  if (found == m_entries.end()) {
    if (m_entries.size() >= kMaxEntries) Prune(now);
    if (m_entries.size() >= kMaxEntries) return {0, kMaxDelay};
    found = m_entries.emplace(key, Entry{0, now}).first;
  }
  Entry& entry = found->second;
  if (now - entry.last >= kForgetAfter) entry.failures = 0;
  entry.last = now;
  ++entry.failures;
  if (entry.failures < 2) return {entry.failures, std::chrono::milliseconds(0)};
  std::chrono::milliseconds delay = kFirstDelay;
  // Failures 2 to 6 give 250, 500, 1000, 2000 and 4000 ms. Stopping at kMaxDelay keeps a long run
  // of failures from overflowing the delay.
  for (uint32_t i = 2; i < entry.failures && delay < kMaxDelay; ++i) delay *= 2;
  return {entry.failures, std::min(delay, kMaxDelay)};
}

void WrongPasswordBrake::Succeed(const DeviceId& device, const std::string& ip) {
  m_entries.erase(Key(device, ip));
}

void WrongPasswordBrake::Prune(Clock::time_point now) {
  // Same limit as in Fail, which would restart the count of such an entry anyway.
  std::erase_if(m_entries,
                [now](const auto& item) { return now - item.second.last >= kForgetAfter; });
}

}  // namespace calm_nest::connection_hub
