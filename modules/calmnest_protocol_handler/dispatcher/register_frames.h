#pragma once

#include <cstdint>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/dispatcher.h"
#include "calm_nest/span.h"
#include "register_cache.h"

namespace calm_nest::calmnest_protocol {

// Payloads of the register frames, inside the Calmnest envelope (integers little-endian):
//
//  read request (137 from a client, 37 to the device):
//    26..31 kept as sent | 32 range count n | 33+4i start u16 | 35+4i count u16 | ... | CRC
//
//  register data (33, from the device or built from the cache):
//    26 block count m | 27.. { start u16 | count c u16 | c values u16 } x m | ... | CRC
//
//  register items (135 from a client or a caller, 35 to the device):
//    32 item count k | 33+8i address u16 | 1 u16 | first value u16 | second value u16 | ... | CRC
inline constexpr uint8_t kClientReadCode = 137;
inline constexpr uint8_t kDeviceReadCode = 37;
inline constexpr uint8_t kClientWriteCode = 135;
inline constexpr uint8_t kDeviceWriteCode = 35;
inline constexpr uint8_t kRegisterDataCode = 33;
inline constexpr uint8_t kDeviceAwayCode = 102;

inline constexpr size_t kRangeCountOffset = 32;
inline constexpr size_t kRangesOffset = 33;
inline constexpr size_t kRangeSize = 4;
// A read must be longer than this to carry ranges.
inline constexpr size_t kMinReadWithRanges = 36;
inline constexpr size_t kBlockCountOffset = 26;
inline constexpr size_t kBlocksOffset = 27;
inline constexpr size_t kMinRegisterDataFrame = 31;
inline constexpr size_t kAuthWordOffset = 26;

// Every internal frame (poll, batched read, register items) is sent under these values.
inline constexpr uint32_t kInternalRequestId = 1;
inline constexpr uint16_t kInternalEchoWord = 0x0201;

inline constexpr size_t kBatchedReadFrameSize = 76;
inline constexpr size_t kMaxItemsPerBatchedRead = 10;
inline constexpr size_t kMaxRegisterItemsPerFrame = 3;
inline constexpr size_t kRegisterItemSize = 8;
inline constexpr uint16_t kPollStart = 0;
inline constexpr uint16_t kPollCount = 22;

// A decoded register data block; `values` points into the frame.
struct RegisterBlock {
  uint16_t start = 0;
  uint16_t count = 0;
  const uint8_t* values = nullptr;
};

// Ranges of a read request whose four bytes lie inside the frame.
std::vector<RegisterRange> ParseReadRanges(Span<uint8_t> frame);
// Blocks of a register data frame whose whole extent lies inside the frame.
std::vector<RegisterBlock> ParseRegisterData(Span<uint8_t> frame);

// Groups ascending, distinct addresses into few read blocks of at most block_max_size / 2
// registers each, splitting at the largest gaps first. block_max_size must be at least 2.
std::vector<RegisterRange> PlanReadBlocks(const std::vector<uint16_t>& addresses,
                                          uint32_t block_max_size);

// The blocks a register call asks the device for: ascending, distinct addresses, neighbours with
// fewer than frame_budget / 20 unwanted registers between them share a block, and no block is
// longer than frame_budget / 2. Evenly scattered addresses thus cost few frames of ten blocks at
// most, and far-apart ones no registers nobody asked for.
std::vector<RegisterRange> PlanCallReads(const std::vector<uint16_t>& addresses,
                                         uint32_t frame_budget);

// 76-byte batched reads (code 137) holding at most ten blocks and block_max_size registers each.
std::vector<std::vector<uint8_t>> BuildBatchedReads(const std::vector<RegisterRange>& blocks,
                                                    uint32_t block_max_size, const DeviceId& device,
                                                    uint32_t now_seconds);
// 64-byte register item frames (code 135) of at most three items each.
std::vector<std::vector<uint8_t>> BuildRegisterItemFrames(const std::vector<RegisterItem>& items,
                                                          const DeviceId& device,
                                                          uint32_t now_seconds);
// The periodic poll: a read of registers 0..21.
std::vector<uint8_t> BuildPollFrame(const DeviceId& device, uint32_t now_seconds);
// A register data answer (code 33) built from cached blocks. Empty when it would not fit into the
// largest frame a peer accepts.
std::vector<uint8_t> BuildCachedAnswer(uint32_t request_id, uint16_t echo_word,
                                       const DeviceId& device, const std::vector<CashData>& blocks);
// The 64-byte answer (code 102) to a client whose device is away, from its admission values.
std::vector<uint8_t> BuildDeviceAwayAnswer(uint32_t request_id, uint16_t echo_word,
                                           uint16_t auth_word, const DeviceId& device,
                                           uint32_t now_seconds);

}  // namespace calm_nest::calmnest_protocol
