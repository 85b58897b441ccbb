/*
 * Feeds register data frames into a RegisterCache and checks which register ranges can be read
 * back, with which values and for how long. Store turns blocks into frame bytes through
 * BuildCachedAnswer, so most tests pass through both the frame builder and the cache's parser; one
 * test uses hand-written bytes to pin the layout independently. Each test gets a fresh cache and
 * passes time points derived from m_t0, so expiry is tested without sleeping.
 */
#include "register_cache.h"

#include <gtest/gtest.h>

#include "calmnest_frame.h"
#include "register_frames.h"

namespace calm_nest::calmnest_protocol {
namespace {

using namespace std::chrono_literals;
using Clock = RegisterCache::Clock;

struct Block {
  uint16_t start;
  std::vector<uint16_t> values;
};

// A register data frame (code 33) carrying the blocks.
std::vector<uint8_t> DataFrame(const std::vector<Block>& blocks) {
  std::vector<CashData> cash;
  for (const Block& block : blocks) {
    // Only a pointer to the values is handed over, so the blocks must stay alive until
    // BuildCachedAnswer has built the frame.
    cash.push_back({block.start, static_cast<uint32_t>(block.values.size()), block.values.data()});
  }
  DeviceId device;
  device.bytes[0] = 1;
  return BuildCachedAnswer(7, 0, device, cash);
}

std::vector<uint16_t> Values(uint16_t first, size_t count) {
  std::vector<uint16_t> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<uint16_t>(first + i);
  return values;
}

class RegisterCacheTest : public testing::Test {
 protected:
  // The expiry tests choose their offsets around this 500 ms lifetime; changing it means
  // recalculating them.
  RegisterCacheTest() { m_cache.SetLifetime(500ms); }

  void Store(const std::vector<Block>& blocks, Clock::time_point at) {
    auto frame = DataFrame(blocks);
    m_cache.StoreFrame({frame.data(), frame.size(), true}, at);
  }

  RegisterCache m_cache;
  Clock::time_point m_t0 = Clock::now();
};

// Registers 5 to 12 take five values from the first block and three from the second, so the result
// must run on from 105 to 112 without a break.
TEST_F(RegisterCacheTest, AdjacentBlocksCoverARangeAcrossTheirBoundary) {
  Store({{0, Values(100, 10)}, {10, Values(110, 5)}}, m_t0);
  const auto hit = m_cache.Lookup(5, 8, m_t0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->start, 5);
  EXPECT_EQ(hit->count, 8u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(hit->values[i], 105 + i);
}

// Register 10 was not sent, so a range crossing it misses, while the block that starts at 11 can
// still be read.
TEST_F(RegisterCacheTest, AHoleBetweenBlocksIsAMiss) {
  Store({{0, Values(100, 10)}, {11, Values(111, 5)}}, m_t0);
  EXPECT_FALSE(m_cache.Lookup(5, 8, m_t0));
  EXPECT_TRUE(m_cache.Lookup(11, 5, m_t0));
}

TEST_F(RegisterCacheTest, ValuesComeBackAsTheDeviceSentThem) {
  Store({{40, {0x1234, 0xFFFF, 0x0000}}}, m_t0);
  auto frame = DataFrame({{40, {0x1234, 0xFFFF, 0x0000}}});
  const auto hit = m_cache.Lookup(40, 3, m_t0);
  ASSERT_TRUE(hit);
  // Request id 7, the zero word and the device id match those used for the stored frame, so the
  // whole frames can be compared and not just their values.
  auto answer =
      BuildCachedAnswer(7, 0, DeviceId::FromBytes(frame.data() + kDeviceIdOffset), {*hit});
  EXPECT_EQ(answer, frame);
}

// Hand-written bytes both ways: a device's register data frame whose block is read as
// little-endian words, and the answer built from the cache, which carries the same bytes.
TEST_F(RegisterCacheTest, LittleEndianWordsOfADeviceFrameAreCachedAndAnsweredAsSent) {
  std::vector<uint8_t> frame(64, 0);
  const uint8_t payload[] = {
      0x21,                    // code 33: register data
      0x01,                    // one block
      0x28, 0x00, 0x03, 0x00,  // start 40, count 3
      0x34, 0x12, 0xFF, 0xFF, 0x00, 0x00,
  };
  std::copy(std::begin(payload), std::end(payload), frame.begin() + 25);
  m_cache.StoreFrame({frame.data(), frame.size(), true}, m_t0);

  const auto hit = m_cache.Lookup(40, 3, m_t0);
  ASSERT_TRUE(hit);
  ASSERT_EQ(hit->count, 3u);
  EXPECT_EQ(hit->values[0], 0x1234);
  EXPECT_EQ(hit->values[1], 0xFFFF);
  EXPECT_EQ(hit->values[2], 0x0000);

  // One block of three registers is shorter than the minimum frame, so the answer is padded to 64
  // bytes. The 12 payload bytes compared below are the code, the block count, start and count, and
  // three words.
  const auto answer = BuildCachedAnswer(7, 0, DeviceId{}, {*hit});
  ASSERT_EQ(answer.size(), 64u);
  EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 25, answer.begin() + 37),
            std::vector<uint8_t>(std::begin(payload), std::end(payload)));
  EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.begin() + 4),
            (std::vector<uint8_t>{0x07, 0x00, 0x00, 0x00}));
}

// The limit is inclusive: a block aged exactly 500 ms is still served, and at 501 ms it is not.
// The block map is inspected after that miss, when the expired block must be gone.
TEST_F(RegisterCacheTest, BlocksExpireAfterTheLifetime) {
  Store({{0, Values(0, 10)}}, m_t0);
  EXPECT_TRUE(m_cache.Lookup(0, 10, m_t0 + 500ms));
  EXPECT_FALSE(m_cache.Lookup(0, 10, m_t0 + 501ms));
  EXPECT_TRUE(m_cache.SegmentFor(0).Blocks().empty());
}

// Registers 0 to 3 get the new time, while 4 to 9 become a separate block keyed by 4 that keeps
// m_t0. At 400 ms both parts are valid and join into one hit; at 600 ms the remainder is too old,
// but the rewritten part is only 300 ms old.
TEST_F(RegisterCacheTest, ShorterRewriteLeavesAnOlderRemainderThatExpiresAlone) {
  Store({{0, Values(0, 10)}}, m_t0);
  Store({{0, Values(50, 4)}}, m_t0 + 300ms);
  const auto& blocks = m_cache.SegmentFor(0).Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks.at(4).count, 6u);
  EXPECT_EQ(blocks.at(4).written, m_t0);
  EXPECT_TRUE(m_cache.Lookup(0, 10, m_t0 + 400ms));
  EXPECT_FALSE(m_cache.Lookup(5, 2, m_t0 + 600ms));
  const auto fresh = m_cache.Lookup(0, 4, m_t0 + 600ms);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->values[0], 50);
}

// At 550 ms the first write would have expired, so this hit shows that the extended block carries
// the time of the second write, 450 ms earlier.
TEST_F(RegisterCacheTest, LongerRewriteExtendsTheBlock) {
  Store({{0, Values(0, 4)}}, m_t0);
  Store({{0, Values(0, 8)}}, m_t0 + 100ms);
  EXPECT_EQ(m_cache.SegmentFor(0).Blocks().at(0).count, 8u);
  EXPECT_TRUE(m_cache.Lookup(6, 2, m_t0 + 550ms));
}

// The addresses sit on both sides of the limits at 25000 and 32000, plus the highest 16-bit
// address, so an off-by-one in choosing a segment would show up as a miss or a wrong value.
TEST_F(RegisterCacheTest, AddressBandsHaveTheirOwnSegments) {
  Store({{24999, {1}}, {25000, {2}}, {31999, {3}}, {32000, {4}}, {65535, {5}}}, m_t0);
  for (auto [address, value] : std::vector<std::pair<uint16_t, uint16_t>>{
           {24999, 1}, {25000, 2}, {31999, 3}, {32000, 4}, {65535, 5}}) {
    const auto hit = m_cache.Lookup(address, 1, m_t0);
    ASSERT_TRUE(hit) << address;
    EXPECT_EQ(hit->values[0], value) << address;
  }
  EXPECT_EQ(&m_cache.SegmentFor(24999), &m_cache.SegmentFor(0));
  EXPECT_NE(&m_cache.SegmentFor(25000), &m_cache.SegmentFor(32000));
}

// The lookup uses the same instant as the write, when a stored block would have age zero and still
// pass an inclusive age check. Zero therefore has to prevent storing, not just shorten expiry.
TEST_F(RegisterCacheTest, ZeroLifetimeStoresNothing) {
  m_cache.SetLifetime(0ms);
  Store({{0, Values(0, 10)}}, m_t0);
  EXPECT_TRUE(m_cache.SegmentFor(0).Blocks().empty());
  EXPECT_FALSE(m_cache.Lookup(0, 1, m_t0));
}

TEST_F(RegisterCacheTest, OnlyRegisterDataFramesAreStored) {
  auto frame = DataFrame({{0, Values(0, 10)}});
  // Changing just the code leaves a block layout that would otherwise be readable, so the miss
  // comes from the function code.
  frame[kFunctionCodeOffset] = kDeviceWriteCode;
  m_cache.StoreFrame({frame.data(), frame.size(), true}, m_t0);
  EXPECT_FALSE(m_cache.Lookup(0, 1, m_t0));
}

// The second request needs register 110, one past the stored block, and that makes the whole
// lookup fail even though registers 0 to 4 are available.
TEST_F(RegisterCacheTest, LookupAllIsAllOrNothingAndClearForgets) {
  Store({{0, Values(0, 10)}, {100, Values(0, 10)}}, m_t0);
  EXPECT_TRUE(m_cache.LookupAll({{0, 5}, {100, 10}}, m_t0));
  EXPECT_FALSE(m_cache.LookupAll({{0, 5}, {100, 11}}, m_t0));
  m_cache.Clear();
  EXPECT_FALSE(m_cache.LookupAll({{0, 5}}, m_t0));
}

}  // namespace
}  // namespace calm_nest::calmnest_protocol
