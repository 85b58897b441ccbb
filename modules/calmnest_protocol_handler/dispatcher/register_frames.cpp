#include "register_frames.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "calmnest_frame.h"

namespace calm_nest::calmnest_protocol {

namespace {

constexpr size_t kTimeCopySize = 4;
// The two limits are the highest offsets at which a copy may start, not where it ends: a copy
// starting at 70 fills bytes 70 to 73.
constexpr size_t kBatchedReadLastTimeCopy = 70;
constexpr size_t kItemFrameLastTimeCopy = 58;
constexpr size_t kPollTimeCopies = 6;
constexpr size_t kDeviceAwayTimeCopies = 9;
constexpr size_t kDeviceAwayTimeOffset = 28;
// Split gaps allowed per planning pass.
constexpr int64_t kGapsPerPass = 9;

// A zeroed frame carrying the envelope fields; the caller fills the payload and seals it.
std::vector<uint8_t> NewFrame(size_t size, uint32_t request_id, uint16_t echo_word,
                              const DeviceId& device, uint8_t function_code) {
  std::vector<uint8_t> frame(size, 0);
  WriteU32(frame.data() + kRequestIdOffset, request_id);
  // The length field is derived from the full frame size, so the size has to be final before the
  // frame is created.
  WriteU16(frame.data() + kByteDataLengthOffset, static_cast<uint16_t>(size - kLengthFieldBias));
  WriteU16(frame.data() + kEchoWordOffset, echo_word);
  std::memcpy(frame.data() + kDeviceIdOffset, device.bytes.data(), DeviceId::kSize);
  frame[kFunctionCodeOffset] = function_code;
  return frame;
}

// Copies of the time, one every four bytes from `from` while a copy starts at or before `last`.
void WriteTimeCopies(std::vector<uint8_t>& frame, size_t from, size_t last, uint32_t seconds) {
  // Writes nothing when the payload already reaches past the last allowed start. The caller must
  // keep the last copy inside the frame; there is no bounds check here.
  for (size_t at = from; at <= last; at += kTimeCopySize) WriteU32(frame.data() + at, seconds);
}

}  // namespace

// The declared count comes from the frame and may exceed what was received, so each range is
// checked against the frame size. A truncated frame gives the ranges that arrived whole, a frame
// too short for the count gives none.
std::vector<RegisterRange> ParseReadRanges(Span<uint8_t> frame) {
  std::vector<RegisterRange> ranges;
  if (frame.size <= kRangeCountOffset) return ranges;
  const size_t declared = frame.data[kRangeCountOffset];
  for (size_t i = 0; i < declared; ++i) {
    const size_t at = kRangesOffset + kRangeSize * i;
    if (at + kRangeSize > frame.size) break;
    ranges.push_back({ReadU16(frame.data + at), ReadU16(frame.data + at + 2)});
  }
  return ranges;
}

// Block sizes vary, so each block's position depends on the count of the one before: 3 registers
// take 4 + 6 = 10 bytes. A block that overruns the frame therefore ends the parsing. The returned
// value pointers point into the frame, which must outlive them.
std::vector<RegisterBlock> ParseRegisterData(Span<uint8_t> frame) {
  std::vector<RegisterBlock> blocks;
  if (frame.size <= kBlockCountOffset) return blocks;
  const size_t declared = frame.data[kBlockCountOffset];
  size_t at = kBlocksOffset;
  for (size_t i = 0; i < declared; ++i) {
    if (at + 4 > frame.size) break;
    const uint16_t start = ReadU16(frame.data + at);
    const uint16_t count = ReadU16(frame.data + at + 2);
    const size_t end = at + 4 + 2 * static_cast<size_t>(count);
    if (end > frame.size) break;
    blocks.push_back({start, count, frame.data + at + 4});
    at = end;
  }
  return blocks;
}

// Addresses must be ascending and without repeats. Each pass cuts the list at its widest gaps and
// at forced midpoints, then checks the result; a later pass may cut more gaps and use a larger
// total. Narrow gaps may be read across, so a block can contain registers nobody asked for. With
// 1, 2, 3, 10, 11 and a limit of 700 the first pass returns 1..3 and 10..11.
std::vector<RegisterRange> PlanReadBlocks(const std::vector<uint16_t>& addresses,
                                          uint32_t block_max_size) {
  if (addresses.empty()) return {};
  const uint32_t half = block_max_size / 2;

  // Gap i lies between addresses[i - 1] and addresses[i]; largest first, ties in address order.
  std::vector<size_t> gaps;
  for (size_t i = 1; i < addresses.size(); ++i) {
    if (static_cast<uint32_t>(addresses[i - 1]) + 1 != addresses[i]) gaps.push_back(i);
  }
  std::stable_sort(gaps.begin(), gaps.end(), [&](size_t a, size_t b) {
    return addresses[a] - addresses[a - 1] > addresses[b] - addresses[b - 1];
  });

  std::set<uint32_t> forced;
  std::vector<RegisterRange> blocks;
  std::vector<bool> splits_here(addresses.size());
  for (int64_t pass = 0;; ++pass) {
    // Forced cuts use up part of the pass's allowance of gaps: in the second pass, 18 less 3
    // forced cuts leaves 15. When nothing is left, or there are fewer gaps than allowed, every gap
    // is cut.
    const int64_t m = kGapsPerPass * (pass + 1) - static_cast<int64_t>(forced.size());
    const size_t split_count =
        (m <= 0 || static_cast<size_t>(m) >= gaps.size()) ? gaps.size() : static_cast<size_t>(m);
    std::fill(splits_here.begin(), splits_here.end(), false);
    for (size_t g = 0; g < split_count; ++g) splits_here[gaps[g]] = true;

    blocks.clear();
    uint32_t start = addresses[0];
    for (size_t i = 1; i < addresses.size(); ++i) {
      // A forced midpoint cuts only if it is one of the wanted addresses; one that falls inside a
      // gap has no effect here.
      if (splits_here[i] || forced.count(addresses[i]) != 0) {
        blocks.push_back(
            {static_cast<uint16_t>(start), static_cast<uint16_t>(addresses[i - 1] - start + 1)});
        start = addresses[i];
      }
    }
    blocks.push_back(
        {static_cast<uint16_t>(start), static_cast<uint16_t>(addresses.back() - start + 1)});

    uint64_t total = 0;
    bool oversize = false;
    for (const RegisterRange& block : blocks) {
      total += block.count;
      if (block.count > half) {
        oversize = true;
        // Halving repeats over the passes. With a limit of 700, hence 350 per block, 2000
        // consecutive registers become blocks of 1000, then 500, then 250, and the fourth pass
        // returns eight of them.
        forced.insert(block.start + block.count / 2u);
      }
    }
    // The total includes unwanted registers read across gaps. The first pass accepts up to one
    // full budget, the second two, and so on, so a list too large for one budget still ends.
    if (!oversize && total <= static_cast<uint64_t>(pass + 1) * block_max_size) return blocks;
  }
}

std::vector<RegisterRange> PlanCallReads(const std::vector<uint16_t>& addresses,
                                         uint32_t frame_budget) {
  const uint32_t longest = std::max<uint32_t>(1, frame_budget / 2);
  // A gap this short costs the pacing less than the item slot a block of its own would take.
  const uint32_t merge_gap = frame_budget / (2 * kMaxItemsPerBatchedRead);
  std::vector<RegisterRange> blocks;
  for (const uint16_t address : addresses) {
    if (!blocks.empty()) {
      RegisterRange& last = blocks.back();
      const uint32_t end = static_cast<uint32_t>(last.start) + last.count;
      const uint32_t length = static_cast<uint32_t>(address) - last.start + 1;
      if (address >= end && address - end <= merge_gap && length <= longest) {
        last.count = static_cast<uint16_t>(length);
        continue;
      }
    }
    blocks.push_back({address, 1});
  }
  return blocks;
}

// Packs blocks in their given order, starting a new frame when the item limit or the register
// budget would be exceeded. With a budget of 700, blocks of 300, 300 and 200 give one frame with
// 600 registers and one with 200.
std::vector<std::vector<uint8_t>> BuildBatchedReads(const std::vector<RegisterRange>& blocks,
                                                    uint32_t block_max_size, const DeviceId& device,
                                                    uint32_t now_seconds) {
  std::vector<std::vector<uint8_t>> frames;
  size_t next = 0;
  while (next < blocks.size()) {
    auto frame = NewFrame(kBatchedReadFrameSize, kInternalRequestId, kInternalEchoWord, device,
                          kClientReadCode);
    size_t items = 0;
    uint64_t registers = 0;
    // A block larger than the budget still travels, alone, so that planning never stalls here.
    while (next < blocks.size() && items < kMaxItemsPerBatchedRead &&
           (items == 0 || registers + blocks[next].count <= block_max_size)) {
      uint8_t* item = frame.data() + kRangesOffset + kRangeSize * items;
      WriteU16(item, blocks[next].start);
      WriteU16(item + 2, blocks[next].count);
      registers += blocks[next].count;
      ++items;
      ++next;
    }
    frame[kRangeCountOffset] = static_cast<uint8_t>(items);
    // The time copies start right after the last range, so their number shrinks as the frame
    // carries more ranges.
    WriteTimeCopies(frame, kRangesOffset + kRangeSize * items, kBatchedReadLastTimeCopy,
                    now_seconds);
    SealFrame(frame.data(), frame.size());
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Splits the items over as many frames as needed, the last one holding the rest; no items give no
// frames. Each entry holds the address, a 1 and the two values, two bytes each.
std::vector<std::vector<uint8_t>> BuildRegisterItemFrames(const std::vector<RegisterItem>& items,
                                                          const DeviceId& device,
                                                          uint32_t now_seconds) {
  std::vector<std::vector<uint8_t>> frames;
  for (size_t first = 0; first < items.size(); first += kMaxRegisterItemsPerFrame) {
    const size_t count = std::min(kMaxRegisterItemsPerFrame, items.size() - first);
    auto frame =
        NewFrame(kMinFrameSize, kInternalRequestId, kInternalEchoWord, device, kClientWriteCode);
    frame[kRangeCountOffset] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) {
      uint8_t* entry = frame.data() + kRangesOffset + kRegisterItemSize * i;
      WriteU16(entry, items[first + i].address);
      WriteU16(entry + 2, 1);
      WriteU16(entry + 4, items[first + i].first_value);
      WriteU16(entry + 6, items[first + i].second_value);
    }
    WriteTimeCopies(frame, kRangesOffset + kRegisterItemSize * count, kItemFrameLastTimeCopy,
                    now_seconds);
    SealFrame(frame.data(), frame.size());
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<uint8_t> BuildPollFrame(const DeviceId& device, uint32_t now_seconds) {
  auto frame =
      NewFrame(kMinFrameSize, kInternalRequestId, kInternalEchoWord, device, kClientReadCode);
  frame[kRangeCountOffset] = 1;
  WriteU16(frame.data() + kRangesOffset, kPollStart);
  WriteU16(frame.data() + kRangesOffset + 2, kPollCount);
  const size_t first_copy = kRangesOffset + kRangeSize;
  // The limit is the start of the last copy, five steps after the first, which makes exactly six
  // copies.
  WriteTimeCopies(frame, first_copy, first_copy + kTimeCopySize * (kPollTimeCopies - 1),
                  now_seconds);
  SealFrame(frame.data(), frame.size());
  return frame;
}

// Gives an empty vector when the answer would exceed the largest frame that may be sent, so the
// caller must check for that. The blocks point into the cache's arrays, so the cache must not be
// written until this returns.
std::vector<uint8_t> BuildCachedAnswer(uint32_t request_id, uint16_t echo_word,
                                       const DeviceId& device,
                                       const std::vector<CashData>& blocks) {
  size_t size = kBlocksOffset;
  // Each block needs 4 bytes for start and count plus 2 per register, so blocks of 3 and 10
  // registers add 10 + 24 = 34 bytes.
  for (const CashData& block : blocks) size += 4 + 2 * static_cast<size_t>(block.count);
  size = std::max(size + kChecksumSize, kMinFrameSize);
  if (size > kMaxSentFrameSize) return {};

  auto frame = NewFrame(size, request_id, echo_word, device, kRegisterDataCode);
  frame[kBlockCountOffset] = static_cast<uint8_t>(blocks.size());
  uint8_t* at = frame.data() + kBlocksOffset;
  for (const CashData& block : blocks) {
    WriteU16(at, block.start);
    WriteU16(at + 2, static_cast<uint16_t>(block.count));
    at += 4;
    for (uint32_t i = 0; i < block.count; ++i, at += 2) WriteU16(at, block.values[i]);
  }
  SealFrame(frame.data(), frame.size());
  return frame;
}

std::vector<uint8_t> BuildDeviceAwayAnswer(uint32_t request_id, uint16_t echo_word,
                                           uint16_t auth_word, const DeviceId& device,
                                           uint32_t now_seconds) {
  auto frame = NewFrame(kMinFrameSize, request_id, echo_word, device, kDeviceAwayCode);
  WriteU16(frame.data() + kAuthWordOffset, auth_word);
  // The last copy runs into the checksum, which overwrites its upper half.
  for (size_t i = 0; i < kDeviceAwayTimeCopies; ++i) {
    const size_t at = kDeviceAwayTimeOffset + kTimeCopySize * i;
    uint8_t bytes[kTimeCopySize];
    WriteU32(bytes, now_seconds);
    // The ninth copy starts at 28 + 4 * 8 = 60. Going through a small buffer lets the copy be cut
    // at the end of the frame, where WriteU32 would always write all four bytes.
    std::memcpy(frame.data() + at, bytes, std::min(kTimeCopySize, frame.size() - at));
  }
  // Must follow the time copies, or the last of them would overwrite part of the checksum.
  SealFrame(frame.data(), frame.size());
  return frame;
}

}  // namespace calm_nest::calmnest_protocol
