/*
 * Runs three line handlers through one set of tests: bytes coming in are cut into frames and
 * passed to the inner side, and outgoing blocks are sealed and passed to the outer side. Recording
 * handlers stand on both sides, so a test pushes bytes and compares what came out, what is still
 * buffered and what was logged. The handlers have to behave alike and differ only in the class
 * name in their log lines.
 */
#include "calmnest_protocol_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "calmnest_protocol_client_handler.h"
#include "calmnest_protocol_device_handler.h"
#include "calmnest_test_frames.h"
#include "manual_services.h"
#include "recording_handler.h"

namespace calm_nest::calmnest_protocol {
namespace {

using test::Bytes;
using test::Join;
using test::MakeFrame;

struct Variant {
  const char* class_name;
  // A function and not an object, so that each test starts with a new handler and an empty buffer.
  std::function<std::shared_ptr<CalmnestProtocolHandler>()> make;
};

const Variant kVariants[] = {
    {"CalmnestProtocolHandler", [] { return std::make_shared<CalmnestProtocolHandler>(); }},
    {"CalmnestProtocolClientHandler",
     [] { return std::make_shared<CalmnestProtocolClientHandler>(); }},
    {"CalmnestProtocolDeviceHandler",
     [] { return std::make_shared<CalmnestProtocolDeviceHandler>(); }},
};

void PrintTo(const Variant& c, std::ostream* out) { *out << c.class_name; }

// Every case runs against all three line handlers: same behaviour, own names in the log.
class LineHandler : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    m_handler = GetParam().make();
    // Incoming frames go to m_inner, outgoing ones to m_outer.
    m_handler->SetForwardHandler(m_inner);
    m_handler->SetBackwardHandler(m_outer);
  }
  // The bytes are taken by value, so a handler that writes into its input changes this copy and
  // not the caller's data.
  HandleResult Push(Bytes bytes, bool writable = false) {
    return m_handler->HandleForward({bytes.data(), bytes.size(), writable}, AsyncHandleResult::Ok);
  }
  std::vector<Bytes> Received() const {
    std::vector<Bytes> frames;
    for (const auto& block : m_inner->Forward()) frames.push_back(block.bytes);
    return frames;
  }
  // Builds the prefix of a log line with its trailing space, so message text can be appended
  // directly.
  std::string Name(const std::string& method) const {
    return std::string("calm_nest::calmnest_protocol::") + GetParam().class_name + "::" + method +
           " ";
  }

  calm_nest::test::ManualServices m_services;
  std::shared_ptr<calm_nest::test::RecordingHandler> m_inner =
      std::make_shared<calm_nest::test::RecordingHandler>();
  std::shared_ptr<calm_nest::test::RecordingHandler> m_outer =
      std::make_shared<calm_nest::test::RecordingHandler>();
  std::shared_ptr<CalmnestProtocolHandler> m_handler;
};

TEST_P(LineHandler, TwoAndAHalfFramesThenTheRest) {
  const Bytes a = MakeFrame(64, 33, 1), b = MakeFrame(100, 33, 2), c = MakeFrame(300, 33, 3);
  // The input holds 64 + 100 + 150 bytes. The first two frames leave at once, and half of the
  // 300-byte frame stays buffered until the next push.
  EXPECT_EQ(Push(Join({a, b, Bytes(c.begin(), c.begin() + 150)})), HandleResult::Success);
  EXPECT_EQ(Received(), (std::vector<Bytes>{a, b}));
  EXPECT_EQ(m_handler->BufferedSize(), 150u);
  EXPECT_EQ(Push(Bytes(c.begin() + 150, c.end())), HandleResult::Success);
  EXPECT_EQ(Received(), (std::vector<Bytes>{a, b, c}));
  EXPECT_EQ(m_handler->BufferedSize(), 0u);
  for (const auto& block : m_inner->Forward()) EXPECT_EQ(block.status, AsyncHandleResult::Ok);
}

// The 63-byte frame is held until the first byte of its successor makes 64. The order still comes
// out the same, and the last frame, at 70 bytes, needs no successor.
TEST_P(LineHandler, ByteByByteGivesTheSameFrames) {
  const Bytes input = Join(
      {MakeFrame(64, 33, 1), MakeFrame(63, 33, 2), MakeFrame(2054, 33, 3), MakeFrame(70, 35, 4)});
  for (uint8_t byte : input) Push(Bytes{byte});
  EXPECT_EQ(Received(), (std::vector<Bytes>{MakeFrame(64, 33, 1), MakeFrame(63, 33, 2),
                                            MakeFrame(2054, 33, 3), MakeFrame(70, 35, 4)}));
  EXPECT_EQ(m_handler->BufferedSize(), 0u);
  EXPECT_TRUE(m_services.Logs().empty());
}

TEST_P(LineHandler, ShortFrameWaitsForSixtyFourBytes) {
  const Bytes short_frame = MakeFrame(63);
  Push(short_frame);
  EXPECT_TRUE(Received().empty());
  Push(Bytes{0x55});
  EXPECT_EQ(Received(), (std::vector<Bytes>{short_frame}));
  // The byte that released the frame is not part of it and stays as the start of the next one.
  EXPECT_EQ(m_handler->BufferedSize(), 1u);
}

TEST_P(LineHandler, RefusedFirstFrameDropsTheRestOfThatInput) {
  m_inner->SetResults({HandleResult::ProtocolError});
  const Bytes tail(10, 0x01);
  EXPECT_EQ(Push(Join({MakeFrame(64, 33, 1), MakeFrame(64, 33, 2), MakeFrame(64, 33, 3), tail})),
            HandleResult::ProtocolError);
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_EQ(
      m_services.CountLogs(Name("HandleForward") + "Не удалось отправить данные, HandleResult = 4"),
      1u);
  // Frames two and three were complete and are dropped with the refused one. The 10-byte tail is
  // not a frame yet, so it is kept.
  EXPECT_EQ(m_handler->BufferedSize(), tail.size());
}

TEST_P(LineHandler, BadChecksumThenGoodFrameInOneInput) {
  test::FrameLayout bad;
  bad.size = 80;
  bad.corrupt_checksum = true;
  const Bytes good = MakeFrame(64, 33, 7);
  // The damaged frame is stepped over by its full 80 bytes, which puts the reader exactly at the
  // start of the good one. The push still succeeds.
  EXPECT_EQ(Push(Join({MakeFrame(bad), good})), HandleResult::Success);
  EXPECT_EQ(Received(), (std::vector<Bytes>{good}));
  EXPECT_EQ(m_services.CountLogs(Name("GetCompletedBlock") +
                                 "Не сошлась контрольная сумма. Размер блока данных: 80"),
            1u);
  EXPECT_EQ(m_handler->BufferedSize(), 0u);
  for (const auto& line : m_services.Logs()) EXPECT_EQ(line.level, kLogError);
}

TEST_P(LineHandler, BadChecksumAloneIsExaminedAgainWithTheNextInput) {
  test::FrameLayout bad;
  bad.size = 80;
  bad.corrupt_checksum = true;
  Push(MakeFrame(bad));
  // With nothing behind it, the damaged frame stays in the buffer.
  EXPECT_EQ(m_handler->BufferedSize(), 80u);
  const Bytes good = MakeFrame(64, 33, 9);
  Push(good);
  // The second log line comes from examining the same 80 bytes again on the next push, after which
  // they are dropped.
  EXPECT_EQ(m_services.CountLogs("Не сошлась контрольная сумма. Размер блока данных: 80"), 2u);
  EXPECT_EQ(Received(), (std::vector<Bytes>{good}));
  EXPECT_EQ(m_handler->BufferedSize(), 0u);
}

TEST_P(LineHandler, OversizeDeclarationResynchronisesByOneBytePerPosition) {
  // Position 0 declares 2049; every later garbage position declares more than 2048 too.
  const Bytes garbage{0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x08, 0xFF, 0xFF, 0xFF, 0xFF};
  // From garbage position 6 on, both length bytes come from this frame, so its first bytes affect
  // how many positions are rejected.
  const Bytes good = MakeFrame(64, 33, 0x0A0B0C0D);
  Push(Join({garbage, good}));
  EXPECT_EQ(Received(), (std::vector<Bytes>{good}));
  // One line for each of the 10 garbage bytes shows that the reader moves a single byte at a time
  // and cannot jump over the good frame.
  EXPECT_EQ(m_services.CountLogs(Name("GetCompletedBlock") +
                                 "Кривые данные. Заявлено что придёт больше допустимого. "
                                 "byte_data_length = "),
            garbage.size());
  EXPECT_EQ(m_services.CountLogs("byte_data_length = 2049"), 1u);
  for (const auto& line : m_services.Logs()) EXPECT_EQ(line.level, kLogDebug);
  EXPECT_EQ(m_handler->BufferedSize(), 0u);
}

TEST_P(LineHandler, ReadOnlyInputIsLeftAloneAndFramesArriveWritable) {
  const Bytes frame = MakeFrame(64);
  Bytes input = frame;
  m_handler->SetForwardCallback([](Span<uint8_t> block, AsyncHandleResult) {
    EXPECT_TRUE(block.writable);
    // Flipping a byte shows whose memory the block is in: read-only input must have been copied,
    // while writable input changes under the caller.
    block.data[0] ^= 0xFF;
    return HandleResult::Success;
  });
  m_handler->HandleForward({input.data(), input.size(), false}, AsyncHandleResult::Ok);
  EXPECT_EQ(input, frame);
  // A writable input is cut in place.
  m_handler->HandleForward({input.data(), input.size(), true}, AsyncHandleResult::Ok);
  EXPECT_NE(input, frame);
}

TEST_P(LineHandler, HostileGarbageKeepsTheBufferBoundedAndValidFramesStillPass) {
  // Headers promising 2048 bytes that never come, each interrupted by junk.
  Bytes header(64, 0x00);
  // Each header promises a frame of 2048 + 6 = 2054 bytes, but a round delivers 128. The 200
  // rounds bring 25600 bytes, far more than the buffer may hold.
  WriteU16(header.data() + kByteDataLengthOffset, 2048);
  for (int i = 0; i < 200; ++i) {
    Push(Join({header, Bytes(64, 0x00)}));
    ASSERT_LE(m_handler->BufferedSize(), kMaxReceivedFrameSize);
  }
  EXPECT_GE(m_services.CountLogs(Name("HandleForward") + "Отброшены байты"), 1u);
  // Discarding bytes is not a failed delivery and must not be logged as one.
  EXPECT_EQ(m_services.CountLogs("Не удалось"), 0u);
  // Whatever is pending, a run of frames gets through once the promise is filled.
  Push(Bytes(kMaxReceivedFrameSize, 0x00));
  const Bytes good = MakeFrame(128, 33, 0x0A0B0C0D);
  // The first copy may be used up while the handler finds its place again, so only the last frame
  // received is compared.
  Push(Join({good, good}));
  const auto received = Received();
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), good);
}

TEST_P(LineHandler, ClearBufferForgetsThePartialFrame) {
  const Bytes frame = MakeFrame(100);
  Push(Bytes(frame.begin(), frame.begin() + 70));
  m_handler->ClearBuffer();
  EXPECT_EQ(m_handler->BufferedSize(), 0u);
  // The remaining 30 bytes would complete the frame had the first 70 been kept.
  Push(Bytes(frame.begin() + 70, frame.end()));
  EXPECT_TRUE(Received().empty());
}

// sent and logged are separate because a block can also be dropped silently.
struct BackwardCase {
  const char* name;
  size_t size;
  bool writable;
  AsyncHandleResult status;
  bool sent;
  bool logged;
};

class LineHandlerBackward : public LineHandler {};

// Outgoing blocks from 64 to 2048 bytes pass, and 63 and 2049 are dropped with an error. A status
// of ServerLost drops a block of valid size without logging anything.
const BackwardCase kBackwardCases[] = {
    {"ReadOnly64", 64, false, AsyncHandleResult::Ok, true, false},
    {"Writable2048", 2048, true, AsyncHandleResult::Ok, true, false},
    {"Too small", 63, false, AsyncHandleResult::Ok, false, true},
    {"Too large", 2049, true, AsyncHandleResult::Ok, false, true},
    {"ServerLost", 64, false, AsyncHandleResult::ServerLost, false, false},
};

TEST_P(LineHandlerBackward, SealsOrDropsOutgoingFrames) {
  for (const auto& c : kBackwardCases) {
    SCOPED_TRACE(c.name);
    // A new receiver for each case, so its record holds just that case's block.
    m_outer = std::make_shared<calm_nest::test::RecordingHandler>();
    m_handler->SetBackwardHandler(m_outer);
    // The log grows across the loop, so each case is judged by the difference.
    const size_t logs_before = m_services.Logs().size();
    Bytes block(c.size);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    const Bytes original = block;

    // A dropped block also returns Success, so the caller cannot tell from the result that nothing
    // was sent.
    EXPECT_EQ(m_handler->HandleBackward({block.data(), block.size(), c.writable}, c.status),
              HandleResult::Success);
    const auto sent = m_outer->Backward();
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      Bytes expected = original;
      SealFrame(expected.data(), expected.size());
      EXPECT_EQ(sent[0].bytes, expected);
      EXPECT_EQ(sent[0].status, AsyncHandleResult::Ok);
      // A writable block is sealed in place, so the caller sees the checksum in its last two
      // bytes. A read-only block is sealed in a copy and keeps its contents.
      EXPECT_EQ(block, c.writable ? expected : original);
    }
    EXPECT_EQ(m_services.Logs().size() - logs_before, c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(m_services.Logs().back().text,
                Name("HandleBackward") +
                    "Неверное количество данных в блоке, невозможно отправить данные. Размер = " +
                    std::to_string(c.size));
      EXPECT_EQ(m_services.Logs().back().level, kLogError);
    }
  }
}

TEST_P(LineHandlerBackward, ResultOfTheOuterSideIsReturned) {
  m_outer->SetResults({HandleResult::WriteError});
  Bytes block(64, 0);
  EXPECT_EQ(m_handler->HandleBackward({block.data(), block.size(), true}, AsyncHandleResult::Ok),
            HandleResult::WriteError);
  // With no outer side set, the result is NoReceiver and not the Success of a dropped block.
  m_handler->SetBackwardHandler({});
  EXPECT_EQ(m_handler->HandleBackward({block.data(), block.size(), true}, AsyncHandleResult::Ok),
            HandleResult::NoReceiver);
}

// GoogleTest allows only letters, digits and underscores in these names, which the class names
// satisfy.
auto VariantName = [](const ::testing::TestParamInfo<Variant>& info) {
  return std::string(info.param.class_name);
};

INSTANTIATE_TEST_SUITE_P(AllLineHandlers, LineHandler, ::testing::ValuesIn(kVariants), VariantName);
// The derived suite needs its own instantiation. It reuses the fixture but does not run the
// LineHandler tests again.
INSTANTIATE_TEST_SUITE_P(AllLineHandlers, LineHandlerBackward, ::testing::ValuesIn(kVariants),
                         VariantName);

}  // namespace
}  // namespace calm_nest::calmnest_protocol
