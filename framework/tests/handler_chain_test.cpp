/*
 * Checks how a handler passes blocks to its two neighbours. Each side, forward and backward, has
 * one receiver at a time, either a linked handler or a callback, and the one set last wins. The
 * tests wire the middle handler, send a block through it and compare the returned result with what
 * the recording neighbours saw. A side whose receiver is empty or already destroyed answers
 * NoReceiver.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "calm_nest/base_bidirectional_handler.h"
#include "recording_handler.h"

namespace calm_nest {
namespace {

using test::RecordingHandler;

class HandlerLinks : public ::testing::Test {
 protected:
  std::vector<uint8_t> m_bytes{1, 2, 3};
  // Views m_bytes without copying and marks it writable; the fixture owns the storage, so the span
  // stays valid for the whole test.
  Span<uint8_t> Block() { return {m_bytes.data(), m_bytes.size(), true}; }

  std::shared_ptr<RecordingHandler> m_middle = std::make_shared<RecordingHandler>();
  std::shared_ptr<RecordingHandler> m_forward = std::make_shared<RecordingHandler>();
  std::shared_ptr<RecordingHandler> m_backward = std::make_shared<RecordingHandler>();
};

TEST_F(HandlerLinks, NoReceiverOnEitherSideWhenNothingIsWired) {
  EXPECT_EQ(m_middle->SendForward(Block(), AsyncHandleResult::Ok), HandleResult::NoReceiver);
  EXPECT_EQ(m_middle->SendBackward(Block(), AsyncHandleResult::Ok), HandleResult::NoReceiver);
}

TEST_F(HandlerLinks, NeighboursReceiveBlocksWithStatusAndReturnTheirResult) {
  m_middle->SetForwardHandler(m_forward);
  m_middle->SetBackwardHandler(m_backward);
  // Only the forward side is given a result to return; the backward neighbour has none set and
  // answers Success below.
  m_forward->SetResults({HandleResult::ProtocolError});

  EXPECT_EQ(m_middle->SendForward(Block(), AsyncHandleResult::ServerLost),
            HandleResult::ProtocolError);
  EXPECT_EQ(m_middle->SendBackward(Block(), AsyncHandleResult::Ok), HandleResult::Success);

  ASSERT_EQ(m_forward->Forward().size(), 1u);
  EXPECT_EQ(m_forward->Forward()[0].bytes, m_bytes);
  EXPECT_EQ(m_forward->Forward()[0].status, AsyncHandleResult::ServerLost);
  ASSERT_EQ(m_backward->Backward().size(), 1u);
  EXPECT_TRUE(m_forward->Backward().empty());
}

TEST_F(HandlerLinks, CallbackReplacesLinkAndLinkReplacesCallback) {
  int calls = 0;
  HandlerCallback callback = [&calls](Span<uint8_t>, AsyncHandleResult) {
    ++calls;
    return HandleResult::WriteError;
  };

  m_middle->SetForwardHandler(m_forward);
  // The callback must take the link's place, not run beside it: m_forward stays empty while calls
  // rises to 1.
  m_middle->SetForwardCallback(callback);
  EXPECT_EQ(m_middle->SendForward(Block(), AsyncHandleResult::Ok), HandleResult::WriteError);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(m_forward->Forward().empty());

  // Linking the same handler again must push the callback out, so calls stays at 1 and m_forward
  // gets its first block.
  m_middle->SetForwardHandler(m_forward);
  EXPECT_EQ(m_middle->SendForward(Block(), AsyncHandleResult::Ok), HandleResult::Success);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m_forward->Forward().size(), 1u);

  m_middle->SetBackwardHandler(m_backward);
  m_middle->SetBackwardCallback(callback);
  EXPECT_EQ(m_middle->SendBackward(Block(), AsyncHandleResult::Ok), HandleResult::WriteError);
  EXPECT_TRUE(m_backward->Backward().empty());
  m_middle->SetBackwardHandler(m_backward);
  EXPECT_EQ(m_middle->SendBackward(Block(), AsyncHandleResult::Ok), HandleResult::Success);
  EXPECT_EQ(calls, 2);
}

TEST_F(HandlerLinks, DestroyedNeighbourYieldsNoReceiver) {
  m_middle->SetForwardHandler(m_forward);
  m_middle->SetBackwardHandler(m_backward);
  // These are the last owning pointers, because a link does not keep its neighbour alive. A link
  // that owned it would still deliver the block here.
  m_forward.reset();
  m_backward.reset();
  EXPECT_EQ(m_middle->SendForward(Block(), AsyncHandleResult::Ok), HandleResult::NoReceiver);
  EXPECT_EQ(m_middle->SendBackward(Block(), AsyncHandleResult::Ok), HandleResult::NoReceiver);
}

TEST_F(HandlerLinks, EmptyCallbackOrLinkLeavesTheSideWithoutReceiver) {
  m_middle->SetForwardHandler(m_forward);
  // A null callback still replaces the link set just before; the side does not fall back to
  // m_forward.
  m_middle->SetForwardCallback(nullptr);
  EXPECT_EQ(m_middle->SendForward(Block(), AsyncHandleResult::Ok), HandleResult::NoReceiver);
  m_middle->SetBackwardCallback(
      [](Span<uint8_t>, AsyncHandleResult) { return HandleResult::Success; });
  m_middle->SetBackwardHandler(std::weak_ptr<IBiderectionalHandler>());
  EXPECT_EQ(m_middle->SendBackward(Block(), AsyncHandleResult::Ok), HandleResult::NoReceiver);
}

// The numbers also show up outside the enum, for example in log texts that print HandleResult = 4
// for ProtocolError, so reordering the enumerators would change them.
TEST(HandleResultValues, MatchTheWireNumbers) {
  EXPECT_EQ(static_cast<uint32_t>(HandleResult::Success), 0u);
  EXPECT_EQ(static_cast<uint32_t>(HandleResult::NoReceiver), 1u);
  EXPECT_EQ(static_cast<uint32_t>(HandleResult::NotSupported), 3u);
  EXPECT_EQ(static_cast<uint32_t>(HandleResult::ProtocolError), 4u);
  EXPECT_EQ(static_cast<uint32_t>(HandleResult::WriteError), 6u);
  EXPECT_EQ(static_cast<uint32_t>(AsyncHandleResult::Ok), 0u);
  EXPECT_EQ(static_cast<uint32_t>(AsyncHandleResult::ServerLost), 1u);
}

}  // namespace
}  // namespace calm_nest
