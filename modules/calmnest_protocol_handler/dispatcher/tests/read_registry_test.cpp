#include "read_registry.h"

#include <gtest/gtest.h>

namespace calm_nest::calmnest_protocol {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kWindow = 200;
const std::string kLabel = "ID: [1, 2]";

TEST(ReadRegistryTest, SecondReaderOfARangeWithinTheWindowIsHeldBack) {
  ReadRegistry registry;
  EXPECT_FALSE(registry.Check(1, 2001, {{0, 10}}, kLabel, 1000, kWindow));
  EXPECT_TRUE(registry.Check(2, 2002, {{0, 10}}, kLabel, 1050, kWindow));
  // Retries inherit the first registration's time, so they stop being held once it expires.
  EXPECT_TRUE(registry.Check(2, 2002, {{0, 10}}, kLabel, 1199, kWindow));
  EXPECT_FALSE(registry.Check(2, 2002, {{0, 10}}, kLabel, 1200, kWindow));
}

// Only a registration whose request is still on its way holds a read back; the others stay
// registered (a retry still finds its own id).
TEST(ReadRegistryTest, OnlyARequestStillOnItsWayHoldsAReadBack) {
  ReadRegistry registry;
  const auto on_its_way = [](uint32_t request_id) { return request_id == 2002; };
  registry.Check(1, 2001, {{0, 10}}, kLabel, 1000, kWindow, on_its_way);
  EXPECT_FALSE(registry.Check(2, 2002, {{0, 10}}, kLabel, 1010, kWindow, on_its_way));
  EXPECT_TRUE(registry.Check(3, 2003, {{0, 10}}, kLabel, 1020, kWindow, on_its_way));
  EXPECT_EQ(registry.FindOwn(1, {0, 10}), 2001u);
}

TEST(ReadRegistryTest, EveryRangeMustBePending) {
  ReadRegistry registry;
  registry.Check(1, 2001, {{0, 10}}, kLabel, 1000, kWindow);
  EXPECT_FALSE(registry.Check(2, 2002, {{0, 10}, {50, 5}}, kLabel, 1010, kWindow));
  EXPECT_TRUE(registry.Check(3, 2003, {{0, 10}, {50, 5}}, kLabel, 1020, kWindow));
}

TEST(ReadRegistryTest, RangesMatchOnlyExactlyAndOnTheSameDevice) {
  ReadRegistry registry;
  registry.Check(1, 2001, {{0, 10}}, kLabel, 1000, kWindow);
  EXPECT_FALSE(registry.Check(2, 2002, {{0, 9}}, kLabel, 1010, kWindow));
  EXPECT_FALSE(registry.Check(3, 2003, {{0, 10}}, "ID: [9, 9]", 1010, kWindow));
}

TEST(ReadRegistryTest, RegistrationsFromTheFutureOrTheSameMillisecondAreDropped) {
  ReadRegistry registry;
  registry.Check(1, 2001, {{0, 10}}, kLabel, 1000, kWindow);
  EXPECT_FALSE(registry.Check(2, 2002, {{0, 10}}, kLabel, 1000, kWindow));
  ReadRegistry clock_went_back;
  clock_went_back.Check(1, 2001, {{0, 10}}, kLabel, 5000, kWindow);
  EXPECT_FALSE(clock_went_back.Check(2, 2002, {{0, 10}}, kLabel, 4000, kWindow));
}

TEST(ReadRegistryTest, FindOwnReturnsTheClientsRegisteredRequest) {
  ReadRegistry registry;
  registry.Check(7, 2005, {{100, 4}}, kLabel, 1000, kWindow);
  EXPECT_EQ(registry.FindOwn(7, {100, 4}), 2005u);
  EXPECT_FALSE(registry.FindOwn(8, {100, 4}));
  EXPECT_FALSE(registry.FindOwn(7, {100, 5}));
}

// (0, 250) and (281, 39) of one client are different ranges; both must register, so an identical
// read of either by another client is held back.
TEST(ReadRegistryTest, DistinctRangesOfOneClientBothRegister) {
  ReadRegistry registry;
  EXPECT_FALSE(registry.Check(1, 2001, {{0, 250}}, kLabel, 1000, kWindow));
  EXPECT_FALSE(registry.Check(1, 2002, {{281, 39}}, kLabel, 1010, kWindow));
  EXPECT_EQ(registry.Size(), 2u);
  EXPECT_EQ(registry.FindOwn(1, {0, 250}), 2001u);
  EXPECT_EQ(registry.FindOwn(1, {281, 39}), 2002u);
  EXPECT_TRUE(registry.Check(2, 2003, {{281, 39}}, kLabel, 1020, kWindow));
  EXPECT_TRUE(registry.Check(3, 2004, {{0, 250}}, kLabel, 1020, kWindow));
}

TEST(TokenBucketTest, FullBucketPassesItsCapacityThenRefillsAtTheRate) {
  const auto t0 = TokenBucket::Clock::now();
  TokenBucket bucket(700, 4000, t0);
  EXPECT_FALSE(bucket.TryConsume(701, t0));
  EXPECT_TRUE(bucket.TryConsume(700, t0));
  EXPECT_FALSE(bucket.TryConsume(1, t0));
  EXPECT_TRUE(bucket.TryConsume(40, t0 + 10ms));
  EXPECT_FALSE(bucket.TryConsume(1, t0 + 10ms));
  // Refill is capped at the capacity.
  EXPECT_FALSE(bucket.TryConsume(701, t0 + 10s));
  EXPECT_TRUE(bucket.TryConsume(700, t0 + 10s));
  EXPECT_TRUE(bucket.TryConsume(0, t0 + 10s));
}

}  // namespace
}  // namespace calm_nest::calmnest_protocol
