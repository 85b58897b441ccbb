/*
 * Keeps the register values a device last sent and answers reads from them while they are fresh.
 * StoreFrame splits a frame into blocks and hands each to the segment its start address falls in;
 * Lookup picks the segment the same way and joins neighbouring blocks to cover the range. Values
 * and freshness are kept apart, so a value may still be in the array after its block has expired.
 */
#include "register_cache.h"

#include "calmnest_frame.h"
#include "register_frames.h"

namespace calm_nest::calmnest_protocol {

namespace {

constexpr uint32_t kThirdSegmentStart = 25000;
constexpr uint32_t kSecondSegmentStart = 32000;

}  // namespace

void CacheSegment::Store(uint16_t start, const uint8_t* values, uint16_t count,
                         Clock::time_point now) {
  // The start must not lie below the segment's base, or this subtraction wraps. With base 32000,
  // start 32010 and 5 registers, the values take indexes 10 to 14.
  const uint32_t first = start - m_base;
  if (m_registers.size() < first + count) m_registers.resize(first + count, 0);
  for (uint32_t i = 0; i < count; ++i) m_registers[first + i] = ReadU16(values + 2 * i);

  const auto found = m_blocks.find(start);
  if (found == m_blocks.end()) {
    m_blocks.emplace(start, CacheBlock{start, count, now});
    return;
  }
  CacheBlock& block = found->second;
  if (count >= block.count) {
    block.count = count;
    block.written = now;
    return;
  }
  // A shorter rewrite: the new part is fresh, the remainder keeps the age it had.
  const CacheBlock remainder{static_cast<uint32_t>(start) + count, block.count - count,
                             block.written};
  block.count = count;
  block.written = now;
  m_blocks.emplace(remainder.start, remainder);  // an existing block at that start wins
}

std::optional<CashData> CacheSegment::Lookup(uint16_t address, uint16_t count,
                                             Clock::time_point now,
                                             std::chrono::milliseconds lifetime) {
  uint32_t run_start = 0;
  uint32_t run_end = 0;
  const uint32_t wanted_end = static_cast<uint32_t>(address) + count;
  for (auto it = m_blocks.begin(); it != m_blocks.end();) {
    const CacheBlock& block = it->second;
    // The age is cut to whole milliseconds, so with a lifetime of 500 a block aged 500.9 ms still
    // counts.
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - block.written) > lifetime) {
      it = m_blocks.erase(it);
      continue;
    }
    const uint32_t block_end = block.start + block.count;
    // Blocks that touch or overlap form one run. For 10 registers from 105, the blocks 100..109
    // and 110..119 join into a run ending at 120, which covers the wanted end 115.
    if (block.start > run_end) {
      run_start = block.start;
      run_end = block_end;
    } else if (block_end > run_end) {
      run_end = block_end;
    }
    // Blocks come in address order, so later runs start even higher and cannot contain the
    // address.
    if (address < run_start) return std::nullopt;
    if (run_end >= wanted_end) {
      return CashData{address, count, m_registers.data() + (address - m_base)};
    }
    ++it;
  }
  return std::nullopt;
}

CacheSegment& RegisterCache::SegmentFor(uint32_t address) {
  // The highest band has to be tested first, since its addresses also pass the second test.
  if (address >= kSecondSegmentStart) return m_second;
  if (address >= kThirdSegmentStart) return m_third;
  return m_first;
}

void RegisterCache::StoreFrame(Span<uint8_t> frame, Clock::time_point now) {
  if (m_lifetime.count() == 0 || frame.size < kMinRegisterDataFrame ||
      frame.data[kFunctionCodeOffset] != kRegisterDataCode) {
    return;
  }
  for (const RegisterBlock& block : ParseRegisterData(frame)) {
    SegmentFor(block.start).Store(block.start, block.values, block.count, now);
  }
}

std::optional<CashData> RegisterCache::Lookup(uint16_t address, uint16_t count,
                                              Clock::time_point now) {
  if (m_lifetime.count() == 0) return std::nullopt;
  return SegmentFor(address).Lookup(address, count, now, m_lifetime);
}

std::optional<std::vector<CashData>> RegisterCache::LookupAll(
    const std::vector<RegisterRange>& ranges, Clock::time_point now) {
  std::vector<CashData> found;
  found.reserve(ranges.size());
  for (const RegisterRange& range : ranges) {
    auto data = Lookup(range.start, range.count, now);
    // Lookups drop expired blocks but never touch the value arrays, so pointers collected for
    // earlier ranges stay valid.
    if (!data) return std::nullopt;
    found.push_back(*data);
  }
  return found;
}

void RegisterCache::Clear() {
  m_first.Clear();
  m_second.Clear();
  m_third.Clear();
}

}  // namespace calm_nest::calmnest_protocol
