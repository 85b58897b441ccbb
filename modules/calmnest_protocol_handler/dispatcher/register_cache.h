#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "calm_nest/span.h"

namespace calm_nest::calmnest_protocol {

// One block of fresh register values answered from the cache. `values` points into the cache's own
// array and stays valid only until the cache is written again; callers copy under the same lock.
struct CashData {
  uint16_t start = 0;
  uint32_t count = 0;
  const uint16_t* values = nullptr;
};

// A requested register range.
struct RegisterRange {
  uint16_t start = 0;
  uint16_t count = 0;
  friend bool operator==(const RegisterRange&, const RegisterRange&) = default;
};

// What the device last reported for one band of register addresses: a value array indexed by
// address - base, and an index of blocks saying which part of it was fresh when.
class CacheSegment {
 public:
  using Clock = std::chrono::steady_clock;

  struct CacheBlock {
    uint32_t start = 0;
    uint32_t count = 0;
    Clock::time_point written;
  };

  explicit CacheSegment(uint32_t base) : m_base(base) {}

  void Store(uint16_t start, const uint8_t* values, uint16_t count, Clock::time_point now);
  std::optional<CashData> Lookup(uint16_t address, uint16_t count, Clock::time_point now,
                                 std::chrono::milliseconds lifetime);
  void Clear() { m_blocks.clear(); }
  const std::map<uint32_t, CacheBlock>& Blocks() const { return m_blocks; }

 private:
  uint32_t m_base;
  std::vector<uint16_t> m_registers;
  std::map<uint32_t, CacheBlock> m_blocks;  // by start address
};

// The register cache of one device, filled from the register data frames the device sends.
// Not thread-safe: the dispatcher guards it with its request lock.
class RegisterCache {
 public:
  using Clock = CacheSegment::Clock;

  // A lifetime of 0 switches the cache off: nothing is stored or found.
  void SetLifetime(std::chrono::milliseconds lifetime) { m_lifetime = lifetime; }
  std::chrono::milliseconds Lifetime() const { return m_lifetime; }

  // Takes the register data of a frame (function code 33); other frames are ignored.
  void StoreFrame(Span<uint8_t> frame, Clock::time_point now = Clock::now());
  std::optional<CashData> Lookup(uint16_t address, uint16_t count,
                                 Clock::time_point now = Clock::now());
  // All or nothing: every range must be fresh.
  std::optional<std::vector<CashData>> LookupAll(const std::vector<RegisterRange>& ranges,
                                                 Clock::time_point now = Clock::now());
  // Forgets which values are fresh; the arrays stay.
  void Clear();

  CacheSegment& SegmentFor(uint32_t address);

 private:
  std::chrono::milliseconds m_lifetime{0};
  CacheSegment m_first{0};       // 0..24999
  CacheSegment m_second{32000};  // 32000..65535
  CacheSegment m_third{25000};   // 25000..31999
};

}  // namespace calm_nest::calmnest_protocol
