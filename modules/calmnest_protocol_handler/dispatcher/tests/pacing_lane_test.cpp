#include "pacing_lane.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calm_nest::calmnest_protocol {
namespace {

using namespace std::chrono_literals;

// The bucket refills one full read a second, so each step of the clock pays exactly one.
constexpr uint32_t kCapacity = 700;
constexpr uint32_t kRate = kCapacity;
constexpr auto kRefillStep = 1s;
constexpr size_t kRoomyQueue = 100;
// Empties the bucket at the start, so what follows queues.
constexpr uint64_t kOpener = 99;
constexpr uint32_t kSmallRead = 10;

PacedRequest Request(uint64_t client_id, uint32_t id, uint32_t registers) {
  PacedRequest request;
  request.id = id;
  request.client.client_id = client_id;
  request.register_total = registers;
  return request;
}

class PacingLaneTest : public testing::Test {
 protected:
  explicit PacingLaneTest(size_t queue_max = kRoomyQueue)
      : m_lane(kCapacity, kRate, queue_max, m_now) {
    EXPECT_EQ(m_lane.Admit(kOpener, kCapacity, m_now), PacingLane::Verdict::SendNow);
  }

  // Admits and queues; returns the id of the request it displaced, 0 when none.
  uint32_t Queue(uint64_t client_id, uint32_t id, uint32_t registers) {
    EXPECT_EQ(m_lane.Admit(client_id, registers, m_now), PacingLane::Verdict::Queue) << id;
    const auto displaced = m_lane.Push(Request(client_id, id, registers));
    return displaced ? displaced->id : 0;
  }

  // Lets the clock run until nothing waits; the ids in the order they were taken.
  std::vector<uint32_t> Drain() {
    std::vector<uint32_t> order;
    while (m_lane.Waiting() > 0) {
      m_now += kRefillStep;
      for (const PacedRequest& request : m_lane.TakeReady(m_now)) order.push_back(request.id);
    }
    return order;
  }

  PacingLane::Clock::time_point m_now{std::chrono::hours(1)};
  PacingLane m_lane;
};

struct TurnCase {
  std::string name;
  // (client, request id, registers) in arrival order.
  std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> arrivals;
  std::vector<uint32_t> sent;
};

class PacingLaneTurns : public PacingLaneTest, public testing::WithParamInterface<TurnCase> {};

TEST_P(PacingLaneTurns, ClientsWithWaitingRequestsTakeTurns) {
  for (const auto& [client, id, registers] : GetParam().arrivals) Queue(client, id, registers);
  EXPECT_EQ(Drain(), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacingLaneTurns,
    testing::Values(
        // The one that came first keeps no precedence once another client waits.
        TurnCase{"full_reads_alternate",
                 {{1, 11, 700}, {1, 12, 700}, {1, 13, 700}, {2, 21, 700}, {2, 22, 700}},
                 {11, 21, 12, 22, 13}},
        // A turn is worth a full bucket: small reads share one, a large read has one of its own.
        TurnCase{"small_reads_share_a_turn",
                 {{1, 11, 700}, {1, 12, 700}, {2, 21, 300}, {2, 22, 300}, {2, 23, 300}},
                 {11, 21, 22, 12, 23}},
        // Each client's own requests keep their order, whatever their size.
        TurnCase{"own_order_kept",
                 {{1, 11, 700}, {1, 12, 10}, {2, 21, 10}, {3, 31, 700}},
                 {11, 21, 31, 12}}),
    [](const testing::TestParamInfo<TurnCase>& info) { return info.param.name; });

class PacingLaneFullQueue : public PacingLaneTest {
 protected:
  static constexpr size_t kQueueMax = 4;
  PacingLaneFullQueue() : PacingLaneTest(kQueueMax) {}
};

// With the queue full, the client holding the most gives up its newest request, down to an even
// split; a client that holds the largest share itself is refused.
TEST_F(PacingLaneFullQueue, TheLargestShareIsRefusedBeforeTheNewcomer) {
  for (uint32_t id = 11; id < 11 + kQueueMax; ++id) Queue(1, id, 10);
  EXPECT_EQ(m_lane.Admit(1, 10, m_now), PacingLane::Verdict::QueueFull);
  EXPECT_EQ(Queue(2, 21, 10), 14u);
  EXPECT_EQ(m_lane.Admit(1, 10, m_now), PacingLane::Verdict::QueueFull);
  EXPECT_EQ(Queue(3, 31, 10), 13u);
  // 2, 1 and 1 waiting: taking from client 1 would only swap the shares of clients 1 and 2.
  EXPECT_EQ(m_lane.Admit(2, 10, m_now), PacingLane::Verdict::QueueFull);
  EXPECT_EQ(Queue(4, 41, 10), 12u);
  EXPECT_EQ(m_lane.Admit(5, 10, m_now), PacingLane::Verdict::QueueFull);
  EXPECT_EQ(m_lane.Waiting(), kQueueMax);
  EXPECT_EQ(Drain(), (std::vector<uint32_t>{11, 21, 31, 41}));
}

TEST_F(PacingLaneTest, AClientThatLeavesTakesItsRequestsAndItsTurnWithIt) {
  for (uint32_t id = 11; id < 14; ++id) Queue(1, id, 700);
  Queue(2, 21, kSmallRead);
  Queue(3, 31, kSmallRead);
  const std::vector<PacedRequest> gone = m_lane.TakeClient(1);
  ASSERT_EQ(gone.size(), 3u);
  EXPECT_EQ(gone.front().id, 11u);
  EXPECT_TRUE(m_lane.TakeClient(1).empty());
  EXPECT_FALSE(m_lane.TakeRequest(1, 12).has_value());
  ASSERT_EQ(m_lane.Waiting(), 2u);

  // What the bucket refills in the time of one small read pays for the next client's read.
  m_now += std::chrono::ceil<PacingLane::Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(kSmallRead) / kRate));
  const std::vector<PacedRequest> ready = m_lane.TakeReady(m_now);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready.front().id, 21u);

  EXPECT_EQ(m_lane.TakeRequest(3, 31)->id, 31u);
  EXPECT_EQ(m_lane.Waiting(), 0u);
  EXPECT_FALSE(m_lane.WaitForHead(m_now).has_value());
}

}  // namespace
}  // namespace calm_nest::calmnest_protocol
