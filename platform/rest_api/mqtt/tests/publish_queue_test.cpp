/*
 * Checks the order, the size limit and the drop count of a bounded queue of outgoing messages.
 * Each test fills a queue of its own through Push and reads topics back through Take, which
 * removes what it returns. The last flag of a message decides whether it gives way first when the
 * queue is full, so the tests mix both kinds.
 */
#include "publish_queue.h"

#include <gtest/gtest.h>

namespace calm_nest::rest_api::test {
namespace {

// Apart from the default payload, differs from Control only in the last flag, the one that the
// eviction tests depend on.
OutgoingMessage State(const std::string& topic, const std::string& payload = "{}") {
  return {topic, payload, true, true};
}
OutgoingMessage Control(const std::string& topic, const std::string& payload = "online") {
  return {topic, payload, true, false};
}

std::vector<std::string> Topics(std::vector<OutgoingMessage> messages) {
  std::vector<std::string> topics;
  for (const auto& m : messages) topics.push_back(m.topic);
  return topics;
}

TEST(PublishQueueTest, KeepsOrderAndTakesInBatches) {
  PublishQueue queue(10);
  queue.Push(Control("a"));
  queue.Push(State("b"));
  queue.Push(Control("c"));
  EXPECT_EQ(Topics(queue.Take(2)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Topics(queue.Take(5)), (std::vector<std::string>{"c"}));
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(queue.Dropped(), 0u);
}

// The first s1 is superseded unsent and so counts as dropped: three pushes, two messages taken,
// one drop.
TEST(PublishQueueTest, NewerMessageForAQueuedTopicReplacesItAtTheBack) {
  PublishQueue queue(10);
  queue.Push(State("s1", "{\"0\":1}"));
  queue.Push(Control("avail"));
  queue.Push(State("s1", "{\"0\":2}"));
  const auto taken = queue.Take(10);
  ASSERT_EQ(Topics(taken), (std::vector<std::string>{"avail", "s1"}));
  EXPECT_EQ(taken[1].payload, "{\"0\":2}");
  EXPECT_EQ(queue.Dropped(), 1u);
}

TEST(PublishQueueTest, FullQueueDropsTheOldestStateFirst) {
  PublishQueue queue(3);
  queue.Push(Control("c1"));
  queue.Push(State("s1"));
  queue.Push(State("s2"));
  queue.Push(Control("c2"));  // s1 goes
  EXPECT_EQ(queue.Dropped(), 1u);
  queue.Push(State("s3"));  // s2 goes
  EXPECT_EQ(Topics(queue.Take(10)), (std::vector<std::string>{"c1", "c2", "s3"}));
  EXPECT_EQ(queue.Dropped(), 2u);
}

TEST(PublishQueueTest, FullOfControlMessagesRefusesStateAndDropsTheOldestControl) {
  PublishQueue queue(2);
  queue.Push(Control("c1"));
  queue.Push(Control("c2"));
  queue.Push(State("s1"));  // refused
  EXPECT_EQ(Topics(queue.Take(10)), (std::vector<std::string>{"c1", "c2"}));
  // Take has emptied the queue, so this c1 is a new entry and not a replacement. The two drops
  // counted at the end are the refused s1 and the c1 pushed out by c3.
  queue.Push(Control("c1"));
  queue.Push(Control("c2"));
  queue.Push(Control("c3"));  // c1 goes
  EXPECT_EQ(Topics(queue.Take(10)), (std::vector<std::string>{"c2", "c3"}));
  EXPECT_EQ(queue.Dropped(), 2u);
}

TEST(PublishQueueTest, StaysBoundedUnderAFlood) {
  PublishQueue queue(100);
  for (int i = 0; i < 100000; ++i) queue.Push(State("s" + std::to_string(i)));
  // Messages 0 to 99999 pass through 100 places, which leaves 99900 to 99999 with s99900 at the
  // front.
  EXPECT_EQ(queue.Size(), 100u);
  EXPECT_EQ(queue.Dropped(), 100000u - 100u);
  // The newest survive.
  EXPECT_EQ(queue.Take(1).front().topic, "s99900");
}

}  // namespace
}  // namespace calm_nest::rest_api::test
