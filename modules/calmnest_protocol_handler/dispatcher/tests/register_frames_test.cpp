#include "register_frames.h"

#include <gtest/gtest.h>

#include <numeric>

#include "calmnest_frame.h"

namespace calm_nest::calmnest_protocol {
namespace {

// Four different non-zero bytes, so a time copy cannot be mistaken for zero padding or pass with
// its byte order changed.
constexpr uint32_t kNow = 0x65A1B2C3;

DeviceId TestDevice() {
  DeviceId device;
  // Each byte differs from its neighbours, so a shifted or reordered device id fails the
  // comparison.
  for (size_t i = 0; i < DeviceId::kSize; ++i) device.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return device;
}

// Envelope checks shared by every frame the dispatcher builds.
void ExpectSealedFrame(const std::vector<uint8_t>& frame, size_t size, uint8_t function_code) {
  // The size is checked first because the lines below read at fixed offsets. A failed ASSERT
  // leaves only this helper; the calling test carries on.
  ASSERT_EQ(frame.size(), size);
  EXPECT_EQ(ReadU16(frame.data() + kByteDataLengthOffset), size - kLengthFieldBias);
  EXPECT_EQ(frame[kFunctionCodeOffset], function_code);
  EXPECT_EQ(DeviceId::FromBytes(frame.data() + kDeviceIdOffset), TestDevice());
  EXPECT_EQ(ProbeFrame(frame.data(), frame.size()).kind, FrameProbe::Kind::Frame);
}

struct PlanCase {
  const char* name;
  std::vector<uint16_t> addresses;
  uint32_t block_max;
  std::vector<RegisterRange> expected;
};

class PlanReadBlocksTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanReadBlocksTest, GroupsAddresses) {
  EXPECT_EQ(PlanReadBlocks(GetParam().addresses, GetParam().block_max), GetParam().expected);
}

// HighestAddress covers a block ending at 65536, which does not fit in 16 bits, so the end of a
// block has to be computed in a wider type.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanReadBlocksTest,
    testing::Values(PlanCase{"Empty", {}, 700, {}}, PlanCase{"Single", {42}, 700, {{42, 1}}},
                    PlanCase{"TwoRuns", {0, 1, 2, 100, 101}, 700, {{0, 3}, {100, 2}}},
                    PlanCase{
                        "FewGapsAllSplit", {0, 2, 4, 6}, 700, {{0, 1}, {2, 1}, {4, 1}, {6, 1}}},
                    PlanCase{"HighestAddress", {65534, 65535}, 700, {{65534, 2}}}),
    [](const testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

// Whatever the planner chooses, every address is read and no block exceeds half the budget.
TEST(PlanReadBlocksProperties, CoversEveryAddressWithinHalfTheBudget) {
  std::vector<std::vector<uint16_t>> inputs;
  // A run of 2000 addresses has no gaps to split at, so the size limit alone must divide it: with
  // a budget of 700, blocks hold at most 350 registers and at least six are needed.
  std::vector<uint16_t> consecutive(2000);
  std::iota(consecutive.begin(), consecutive.end(), 0);
  inputs.push_back(consecutive);
  std::vector<uint16_t> scattered;
  // Steps vary from 1 to 97 in a repeatable way, mixing close and distant neighbours without
  // random input.
  for (uint32_t a = 7; a < 60000; a += 1 + (a * 7919) % 97)
    scattered.push_back(static_cast<uint16_t>(a));
  inputs.push_back(scattered);
  for (const auto& addresses : inputs) {
    // A budget of 2 is the tightest case, since half of it allows just one register per block.
    for (uint32_t block_max : {2u, 20u, 700u}) {
      const auto blocks = PlanReadBlocks(addresses, block_max);
      // One cursor moves through the sorted addresses across all blocks, so the blocks must come
      // in ascending order. An address left between two blocks is caught by the lower-bound check
      // of the later block, and one left after the last block by the final count.
      size_t next = 0;
      for (const RegisterRange& block : blocks) {
        EXPECT_LE(block.count, block_max / 2);
        while (next < addresses.size() && addresses[next] < block.start + block.count) {
          EXPECT_GE(addresses[next], block.start);
          ++next;
        }
      }
      EXPECT_EQ(next, addresses.size()) << "block_max " << block_max;
    }
  }
}

// A register call's plan: near neighbours share a block up to half the frame budget, far ones do
// not, so evenly scattered registers cost a few full frames and no register is asked twice.
TEST(PlanCallReads, MergesNearNeighboursWithinHalfTheBudget) {
  constexpr uint32_t kBudget = 700;  // merge gaps up to 35 registers, blocks up to 350
  std::vector<uint16_t> scattered;
  for (uint16_t i = 0; i < 700; ++i) scattered.push_back(static_cast<uint16_t>(2 * i));
  const struct {
    const char* name;
    std::vector<uint16_t> addresses;
    std::vector<RegisterRange> expected;
  } cases[] = {
      {"none", {}, {}},
      {"one", {7}, {{7, 1}}},
      {"gap of 35 merges, 36 does not", {0, 36, 73}, {{0, 37}, {73, 1}}},
      {"far apart", {0, 349, 60000}, {{0, 1}, {349, 1}, {60000, 1}}},
      {"700 scattered", scattered, {{0, 349}, {350, 349}, {700, 349}, {1050, 349}}},
      {"top of the address space", {65534, 65535}, {{65534, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blocks = PlanCallReads(c.addresses, kBudget);
    EXPECT_EQ(blocks, c.expected);
  }
  EXPECT_EQ(BuildBatchedReads(PlanCallReads(scattered, kBudget), kBudget, DeviceId{}, 0).size(),
            2u);
}

TEST(BuildBatchedReads, ElevenSmallBlocksMakeTwoFrames) {
  std::vector<RegisterRange> blocks;
  // The blocks total 110 registers, far below the budget of 700, so it is the limit of ten items
  // that closes the first frame.
  for (uint16_t i = 0; i < 11; ++i) blocks.push_back({static_cast<uint16_t>(i * 100), 10});
  const auto frames = BuildBatchedReads(blocks, 700, TestDevice(), kNow);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) ExpectSealedFrame(frame, kBatchedReadFrameSize, kClientReadCode);
  EXPECT_EQ(frames[0][kRangeCountOffset], 10);
  EXPECT_EQ(frames[1][kRangeCountOffset], 1);
  EXPECT_EQ(ReadU32(frames[0].data()), kInternalRequestId);
  EXPECT_EQ(ReadU16(frames[0].data() + kEchoWordOffset), kInternalEchoWord);
  // Items begin at offset 33 with a two-byte start and a two-byte count; the eleventh block starts
  // at 10 * 100 = 1000.
  EXPECT_EQ(ReadU16(frames[1].data() + 33), 1000);
  EXPECT_EQ(ReadU16(frames[1].data() + 35), 10);
  // Time copies follow the single item, every four bytes up to offset 70.
  for (size_t at = 37; at <= 70; at += 4) EXPECT_EQ(ReadU32(frames[1].data() + at), kNow) << at;
  // Ten items reach offset 73: no room is left for a time copy.
  EXPECT_EQ(frames[0][73], 0);
}

// The first two blocks use 600 registers and a third would make 900, over the 700 allowed, so it
// opens a new frame although item slots remain.
TEST(BuildBatchedReads, RegisterBudgetClosesAFrame) {
  const auto frames =
      BuildBatchedReads({{0, 300}, {400, 300}, {800, 300}}, 700, TestDevice(), kNow);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][kRangeCountOffset], 2);
  EXPECT_EQ(frames[1][kRangeCountOffset], 1);
}

TEST(BuildRegisterItemFrames, ThreeItemsFillOneFrameAndMoreSpill) {
  const std::vector<RegisterItem> items{{10, 1, 2}, {20, 3, 4}, {30, 5, 6}, {40, 7, 8}};
  const auto frames = BuildRegisterItemFrames(items, TestDevice(), kNow);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) ExpectSealedFrame(frame, kMinFrameSize, kClientWriteCode);
  const auto& first = frames[0];
  EXPECT_EQ(first[kRangeCountOffset], 3);
  for (size_t i = 0; i < 3; ++i) {
    // An item takes eight bytes: address, a count of 1, then the two values. Three items therefore
    // end at offset 57, where a single time copy fits.
    const uint8_t* entry = first.data() + 33 + 8 * i;
    EXPECT_EQ(ReadU16(entry), items[i].address);
    EXPECT_EQ(ReadU16(entry + 2), 1);
    EXPECT_EQ(ReadU16(entry + 4), items[i].first_value);
    EXPECT_EQ(ReadU16(entry + 6), items[i].second_value);
  }
  EXPECT_EQ(ReadU32(first.data() + 57), kNow);
  EXPECT_EQ(first[61], 0);
  EXPECT_EQ(frames[1][kRangeCountOffset], 1);
  // With one item the time copies start at 41 and continue in steps of four to 57, the same last
  // position as in the full frame.
  EXPECT_EQ(ReadU32(frames[1].data() + 41), kNow);
  EXPECT_EQ(ReadU32(frames[1].data() + 57), kNow);
}

TEST(BuildPollFrame, ReadsTheFirst22Registers) {
  const auto frame = BuildPollFrame(TestDevice(), kNow);
  ExpectSealedFrame(frame, kMinFrameSize, kClientReadCode);
  EXPECT_EQ(ReadU32(frame.data()), 1u);
  EXPECT_EQ(frame[kEchoWordOffset], 0x01);
  EXPECT_EQ(frame[kEchoWordOffset + 1], 0x02);
  // The view takes a mutable pointer, hence the cast. Parsing the frame back checks the range in
  // the form a receiver would read it.
  EXPECT_EQ(ParseReadRanges({const_cast<uint8_t*>(frame.data()), frame.size(), false}),
            (std::vector<RegisterRange>{{0, 22}}));
  for (size_t at = 37; at <= 57; at += 4) EXPECT_EQ(ReadU32(frame.data() + at), kNow);
}

TEST(BuildDeviceAwayAnswer, CarriesTheAdmissionValues) {
  const auto frame = BuildDeviceAwayAnswer(0x11223344, 0x5566, 0x7788, TestDevice(), kNow);
  ExpectSealedFrame(frame, kMinFrameSize, kDeviceAwayCode);
  EXPECT_EQ(ReadU32(frame.data()), 0x11223344u);
  EXPECT_EQ(ReadU16(frame.data() + kEchoWordOffset), 0x5566);
  EXPECT_EQ(ReadU16(frame.data() + kAuthWordOffset), 0x7788);
  // The copies begin at 28 and the last starts at 56; one more at 60 would run past the bound of
  // 62.
  for (size_t at = 28; at + 4 <= 62; at += 4) EXPECT_EQ(ReadU32(frame.data() + at), kNow) << at;
}

TEST(BuildCachedAnswer, GrowsPastTheMinimumAndRefusesOversize) {
  std::vector<uint16_t> values(20, 0xBEEF);
  const auto frame = BuildCachedAnswer(9, 0x0102, TestDevice(), {{100, 20, values.data()}});
  // 27 bytes up to the first block, 4 for its start and count, 40 for twenty registers and 2 at
  // the end make 73, so the frame grows instead of being padded.
  ExpectSealedFrame(frame, 27 + 4 + 40 + 2, kRegisterDataCode);
  const auto blocks = ParseRegisterData({const_cast<uint8_t*>(frame.data()), frame.size(), false});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].start, 100);
  EXPECT_EQ(blocks[0].count, 20);

  std::vector<uint16_t> many(1100, 1);
  // An answer that would be too large is reported as an empty vector, so callers have to check for
  // that before sending.
  EXPECT_TRUE(BuildCachedAnswer(9, 0, TestDevice(), {{0, 1100, many.data()}}).empty());
}

struct ParseCase {
  const char* name;
  size_t frame_size;
  uint8_t declared;
  size_t expected;
};

class ParseReadRangesTest : public testing::TestWithParam<ParseCase> {};

// Ranges whose four bytes pass the end of the frame are ignored.
TEST_P(ParseReadRangesTest, TakesRangesInsideTheFrame) {
  std::vector<uint8_t> frame(GetParam().frame_size, 0);
  // The guard keeps the write inside the buffer for TooShortForCount, whose frame has no count
  // byte.
  if (frame.size() > kRangeCountOffset) frame[kRangeCountOffset] = GetParam().declared;
  EXPECT_EQ(ParseReadRanges({frame.data(), frame.size(), true}).size(), GetParam().expected);
}

// Ranges start at offset 33 and take four bytes. In 64 bytes seven end at 61, while an eighth
// would end at 65 and is dropped; a 36-byte frame is one byte short of holding its first. All 255
// declared ranges end at 1053, well inside 2048.
INSTANTIATE_TEST_SUITE_P(Cases, ParseReadRangesTest,
                         testing::Values(ParseCase{"None", 64, 0, 0}, ParseCase{"Fits", 64, 7, 7},
                                         ParseCase{"CutAtTheEnd", 64, 8, 7},
                                         ParseCase{"ShortFrame", 36, 3, 0},
                                         ParseCase{"TooShortForCount", 30, 3, 0},
                                         ParseCase{"Declared255", 2048, 255, 255}),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           return std::string(info.param.name);
                         });

// The first block fills offsets 27 to 36, so the second begins at 37 with its count at 39. Forty
// registers would need 80 bytes from 41 on, beyond the frame, and parsing ends there while keeping
// the block already read.
TEST(ParseRegisterData, StopsAtABlockThatPassesTheEnd) {
  std::vector<uint16_t> values(3, 5);
  auto frame =
      BuildCachedAnswer(1, 0, TestDevice(), {{0, 3, values.data()}, {10, 3, values.data()}});
  frame[kBlockCountOffset] = 5;              // claims more blocks than it holds
  WriteU16(frame.data() + 27 + 10 + 2, 40);  // second block's count runs past the end
  const auto blocks = ParseRegisterData({frame.data(), frame.size(), true});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].count, 3);
}

}  // namespace
}  // namespace calm_nest::calmnest_protocol
