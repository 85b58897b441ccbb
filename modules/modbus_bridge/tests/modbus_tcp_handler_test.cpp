#include "modbus_tcp_handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "manual_services.h"
#include "modbus_test_frames.h"
#include "recording_handler.h"

namespace calm_nest::modbus_tcp {
namespace {

using test::Bytes;
using test::ExceptionResponse;
using test::Frame;
using test::HoldingResponse;
using test::Join;
using test::ReadHolding;

// Both prefixes end in the space that separates the qualified name from the message. CutLines
// strips kCutName by its size, so the expected lines in the cases hold the message alone.
const std::string kCutName = "calm_nest::modbus_tcp::ModbusTcpHandler::GetCompletedBlock ";
const std::string kFeedName = "calm_nest::modbus_tcp::ModbusTcpHandler::HandleForward ";
const std::string kBadProtocol = "Либо неверный протокол, либо кривые данные";
// Ends in "= " because the cases append the declared length as decimal text, for example "300" or
// "511".
const std::string kTooLong =
    "Кривые данные. Заявлено что придёт больше допустимого. byte_data_length = ";
const std::string kTooShort =
    "Кривые данные. Заявленная длина меньше минимальной. byte_data_length = ";

// `count` must not exceed the size of `bytes`. Head(b, n) and Tail(b, n) with the same n split b
// without loss or overlap, which is how the cases cut a frame across inputs.
Bytes Head(const Bytes& bytes, size_t count) { return Bytes(bytes.begin(), bytes.begin() + count); }
Bytes Tail(const Bytes& bytes, size_t from) { return Bytes(bytes.begin() + from, bytes.end()); }

// Not derived from ::testing::Test itself, so that the same wiring can be combined with Test and
// with TestWithParam of different parameter types.
class HandlerFixture {
 protected:
  HandlerFixture() {
    m_handler->SetForwardHandler(m_inner);
    m_handler->SetBackwardHandler(m_outer);
  }
  // Takes the bytes by value, so a handler given `writable` can only alter this copy and the
  // shared constants stay intact. The copy is gone after the call, so a partial frame can complete
  // later only from bytes the handler has stored itself.
  HandleResult Push(Bytes bytes, bool writable = false) {
    return m_handler->HandleForward({bytes.data(), bytes.size(), writable}, AsyncHandleResult::Ok);
  }
  std::vector<Bytes> Received() const {
    std::vector<Bytes> frames;
    for (const auto& block : m_inner->Forward()) frames.push_back(block.bytes);
    return frames;
  }
  // Lines logged while cutting frames: one for the bad header that loses the stream.
  std::vector<std::string> CutLines() const {
    std::vector<std::string> lines;
    for (const auto& line : m_services.Logs()) {
      // rfind with position 0 can match only at the start, so this is a prefix test; lines from
      // HandleForward itself are left out.
      if (line.text.rfind(kCutName, 0) == 0) lines.push_back(line.text.substr(kCutName.size()));
    }
    return lines;
  }

  calm_nest::test::ManualServices m_services;
  std::shared_ptr<calm_nest::test::RecordingHandler> m_inner =
      std::make_shared<calm_nest::test::RecordingHandler>();
  std::shared_ptr<calm_nest::test::RecordingHandler> m_outer =
      std::make_shared<calm_nest::test::RecordingHandler>();
  std::shared_ptr<ModbusTcpHandler> m_handler = std::make_shared<ModbusTcpHandler>();
};

// --- Framing: inputs fed one after the other, the frames each input hands forward. ---

// Once a header is bad the stream is lost: every later input is refused unread.
constexpr size_t kNeverLost = SIZE_MAX;

struct FramingCase {
  const char* name;
  std::vector<Bytes> inputs;
  std::vector<std::vector<Bytes>> frames_per_input;
  uint64_t buffered_after;
  // Every DEBUG line logged while cutting, in order (the part after the qualified name).
  std::vector<std::string> cut_lines;
  // The input at which the stream is lost, or kNeverLost.
  size_t lost_at = kNeverLost;
};

// gtest finds this overload by argument-dependent lookup and prints the case name in failure
// messages.
void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

const std::string kClosing = ". Соединение закрывается";

const Bytes kRequest = ReadHolding(0x0102, 0x0010, 2);                      // 12 bytes
const Bytes kOther = ReadHolding(0x0103, 0x0020, 4);                        // 12 bytes
const Bytes kEleven = HoldingResponse(0x0005, {0x1234});                    // 11 bytes
const Bytes kException = ExceptionResponse(0x0009);                         // 9 bytes
const Bytes kReadCoils = Frame(0x000A, 1, {test::kReadCoils, 0x01, 0x05});  // 10 bytes
// Length 299 (unit id + 298 PDU bytes): the longest frame, 305 bytes.
const Bytes kLongest = Frame(0x0007, 1, Bytes(298, 0xAB));
// Length 300: one byte too many.
const Bytes kTooLongFrame = Frame(0x0007, 1, Bytes(299, 0xAB));
// Protocol id 1 with a 0xFF payload, in which no position looks like a header.
const Bytes kWrongProtocol = Frame(0x0001, 0xFF, Bytes(5, 0xFF), 0x0001);
const Bytes kForgingWrite = test::ForgingWrite();
const Bytes kBadRead = test::ForgingRead();
// More valid reads behind kBadRead than the forged frame it starts would take in.
constexpr size_t kReadsBehindBadRead = 25;

std::vector<Bytes> ValidReadsBehind() {
  std::vector<Bytes> reads{kBadRead};
  for (size_t i = 0; i < kReadsBehindBadRead; ++i) {
    reads.push_back(ReadHolding(static_cast<uint16_t>(0x0100 + i), 0));
  }
  return reads;
}

std::vector<FramingCase> FramingCases() {
  const std::vector<Bytes> bad_read_then_reads = ValidReadsBehind();
  return {
      {"ElevenByteFrameCompletesWithItsLastByte",
       {Head(kEleven, 10), Tail(kEleven, 10)},
       {{}, {kEleven}},
       0,
       {}},
      {"TwelveByteRequestInOnePiece", {kRequest}, {{kRequest}}, 0, {}},
      {"TwoRequestsInOneInputInOrder", {Join({kRequest, kOther})}, {{kRequest, kOther}}, 0, {}},
      {"TwoAndAHalfFramesThenTheRest",
       {Join({kRequest, kOther, Head(kEleven, 5)}), Tail(kEleven, 5)},
       {{kRequest, kOther}, {kEleven}},
       0,
       {}},
      {"HeaderWaitsForTheFrameItDeclares",
       {Head(kRequest, 7), Head(Tail(kRequest, 7), 4), Tail(kRequest, 11)},
       {{}, {}, {kRequest}},
       0,
       {}},
      {"NineByteExceptionResponseOnAnIdleConnection", {kException}, {{kException}}, 0, {}},
      {"TenByteReadCoilsResponseOnAnIdleConnection", {kReadCoils}, {{kReadCoils}}, 0, {}},
      {"ExceptionResponseSplitAfterItsHeader",
       {Head(kException, 7), Tail(kException, 7)},
       {{}, {kException}},
       0,
       {}},
      {"Length299IsAcceptedOnceComplete",
       {Head(kLongest, 304), Tail(kLongest, 304)},
       {{}, {kLongest}},
       0,
       {}},
      {"Length300LosesTheStream",
       {Join({kTooLongFrame, kRequest})},
       {{}},
       0,
       {kTooLong + "300" + kClosing},
       0},
      {"ProtocolIdOneLosesTheStream",
       {Join({kWrongProtocol, kRequest})},
       {{}},
       0,
       {kBadProtocol + kClosing},
       0},
      {"FramesBeforeABadHeaderGoOnAndNothingAfterIt",
       {Join({kRequest, kWrongProtocol, kOther}), kException},
       {{kRequest}, {}},
       0,
       {kBadProtocol + kClosing},
       0},
      {"ALostStreamStaysLost",
       {kWrongProtocol, kRequest, kOther},
       {{}, {}, {}},
       0,
       {kBadProtocol + kClosing},
       0},
      {"LengthOneLosesTheStream",
       {Join({Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xFF}, kRequest})},
       {{}},
       0,
       {kTooShort + "1" + kClosing},
       0},
      {"LengthZeroLosesTheStream",
       {Join({Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}, ReadHolding(0xFF02, 0)})},
       {{}},
       0,
       {kTooShort + "0" + kClosing},
       0},
      {"WriteUnderProtocolIdOneForgesNoWriteOfItsValues",
       {kForgingWrite, kRequest},
       {{}, {}},
       0,
       {kBadProtocol + kClosing},
       0},
      {"ReadsBehindABadReadAreNotForgedIntoAFrame",
       bad_read_then_reads,
       std::vector<std::vector<Bytes>>(bad_read_then_reads.size()),
       0,
       {kBadProtocol + kClosing},
       0},
  };
}

class Framing : public HandlerFixture, public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, HandsOnExactlyTheExpectedFrames) {
  const FramingCase& c = GetParam();
  ASSERT_EQ(c.inputs.size(), c.frames_per_input.size());
  std::vector<Bytes> expected;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const HandleResult wanted = c.lost_at != kNeverLost && i >= c.lost_at ? HandleResult::StreamLost
                                                                          : HandleResult::Success;
    EXPECT_EQ(Push(c.inputs[i]), wanted) << "input " << i;
    expected.insert(expected.end(), c.frames_per_input[i].begin(), c.frames_per_input[i].end());
    EXPECT_EQ(Received(), expected) << "after input " << i;
  }
  EXPECT_EQ(m_handler->BufferedSize(), c.buffered_after);
  EXPECT_EQ(m_handler->StreamLost(), c.lost_at != kNeverLost);
  EXPECT_EQ(CutLines(), c.cut_lines);
  for (const auto& line : m_services.Logs()) EXPECT_EQ(line.level, kLogDebug) << line.text;
  for (const auto& block : m_inner->Forward()) EXPECT_EQ(block.status, AsyncHandleResult::Ok);
}

TEST_P(Framing, SingleBytesGiveTheSameFramesAsWholeInputs) {
  const FramingCase& c = GetParam();
  std::vector<Bytes> expected;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    for (uint8_t byte : c.inputs[i]) Push(Bytes{byte});
    expected.insert(expected.end(), c.frames_per_input[i].begin(), c.frames_per_input[i].end());
  }
  EXPECT_EQ(Received(), expected);
  EXPECT_EQ(m_handler->BufferedSize(), c.buffered_after);
  EXPECT_EQ(m_handler->StreamLost(), c.lost_at != kNeverLost);
  EXPECT_EQ(CutLines(), c.cut_lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, Framing, ::testing::ValuesIn(FramingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Behaviour around the framing. ---

class ModbusHandlerTest : public HandlerFixture, public ::testing::Test {};

TEST_F(ModbusHandlerTest, GetCompletedBlockReturnsTheFrontFrameWithTheInputsFlag) {
  Bytes input = Join({kRequest, kOther});
  for (bool writable : {false, true}) {
    const Span<uint8_t> frame =
        m_handler->GetCompletedBlock({input.data(), input.size(), writable});
    EXPECT_EQ(frame.data, input.data());
    EXPECT_EQ(frame.size, kRequest.size());
    EXPECT_EQ(frame.writable, writable);
  }
  EXPECT_TRUE(m_handler->GetCompletedBlock({input.data(), 6, true}).empty());
  // A frame behind a bad header is never looked for.
  Bytes behind = Join({kWrongProtocol, kRequest});
  EXPECT_TRUE(m_handler->GetCompletedBlock({behind.data(), behind.size(), true}).empty());
}

TEST_F(ModbusHandlerTest, RefusedFirstFrameDropsTheRestOfThatInputOnly) {
  // Scripts the answer to the first frame only; the second Push below relies on the later frame
  // being accepted.
  m_inner->SetResults({HandleResult::NoReceiver});
  const Bytes third = ReadHolding(0x0104, 0x0030);
  EXPECT_EQ(Push(Join({kRequest, kOther, third, Head(kEleven, 8)})), HandleResult::NoReceiver);
  EXPECT_EQ(Received(), std::vector<Bytes>{kRequest});
  EXPECT_EQ(m_services.CountLogs(kFeedName + "Не удалось отправить данные, HandleResult = 1"), 1u);
  EXPECT_EQ(m_handler->BufferedSize(), 8u);
  // The partial frame survives the refusal and completes with the next input.
  EXPECT_EQ(Push(Tail(kEleven, 8)), HandleResult::Success);
  EXPECT_EQ(Received(), (std::vector<Bytes>{kRequest, kEleven}));
}

TEST_F(ModbusHandlerTest, WithoutAForwardReceiverTheFrameIsRefused) {
  auto lonely = std::make_shared<ModbusTcpHandler>();
  Bytes input = kRequest;
  EXPECT_EQ(lonely->HandleForward({input.data(), input.size(), true}, AsyncHandleResult::Ok),
            HandleResult::NoReceiver);
  // The refused frame counts as consumed and does not stay buffered for another try.
  EXPECT_EQ(lonely->BufferedSize(), 0u);
}

TEST_F(ModbusHandlerTest, FramesCutFromTheBufferAreReadOnlyAndInputIsNeverTouched) {
  m_handler->SetForwardCallback([](Span<uint8_t> frame, AsyncHandleResult) {
    // Turns 0x01 into 0xFE for kRequest, so a wrong writable flag on a read-only input would show
    // up as a changed input.
    if (frame.writable) frame.data[0] ^= 0xFF;
    return HandleResult::Success;
  });
  Bytes read_only = kRequest;
  m_handler->HandleForward({read_only.data(), read_only.size(), false}, AsyncHandleResult::Ok);
  EXPECT_EQ(read_only, kRequest);

  // From a writable input with nothing buffered, the frame is the caller's bytes, writable.
  Bytes writable = kRequest;
  m_handler->HandleForward({writable.data(), writable.size(), true}, AsyncHandleResult::Ok);
  EXPECT_NE(writable, kRequest);

  std::vector<bool> flags;
  m_handler->SetForwardCallback([&flags](Span<uint8_t> frame, AsyncHandleResult) {
    flags.push_back(frame.writable);
    return HandleResult::Success;
  });
  // Five bytes do not even fill the header, so the frame is put together in the handler's buffer.
  // It comes out read-only although both inputs were writable, and the single entry in `flags`
  // also shows that the callback ran once.
  Bytes head = Head(kRequest, 5), tail = Tail(kRequest, 5);
  m_handler->HandleForward({head.data(), head.size(), true}, AsyncHandleResult::Ok);
  m_handler->HandleForward({tail.data(), tail.size(), true}, AsyncHandleResult::Ok);
  EXPECT_EQ(flags, std::vector<bool>{false});
}

TEST_F(ModbusHandlerTest, GarbageLosesTheStreamAndIsNotKept) {
  const Bytes garbage(100, 0xFF);
  EXPECT_EQ(Push(garbage), HandleResult::StreamLost);
  EXPECT_EQ(m_handler->BufferedSize(), 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Push(garbage), HandleResult::StreamLost);
  EXPECT_EQ(Push(kRequest), HandleResult::StreamLost);
  EXPECT_EQ(m_handler->BufferedSize(), 0u);
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(CutLines(), std::vector<std::string>{kBadProtocol + kClosing});
}

TEST_F(ModbusHandlerTest, BadHeaderBehindARefusedFrameStillLosesTheStream) {
  m_inner->SetResults({HandleResult::NoReceiver});
  EXPECT_EQ(Push(Join({kRequest, kOther, kWrongProtocol})), HandleResult::StreamLost);
  EXPECT_EQ(Received(), std::vector<Bytes>{kRequest});
  EXPECT_EQ(m_handler->BufferedSize(), 0u);
}

struct BackwardCase {
  const char* name;
  AsyncHandleResult status;
  bool writable;
  // Whether the block must reach the outer end; HandleBackward returns Success either way.
  bool passed;
};

void PrintTo(const BackwardCase& c, std::ostream* out) { *out << c.name; }

class Backward : public HandlerFixture, public ::testing::TestWithParam<BackwardCase> {};

TEST_P(Backward, OkPassesUnchangedAndServerLostIsDropped) {
  const BackwardCase& c = GetParam();
  // The ServerLost case carries no bytes, only the status.
  Bytes block = c.status == AsyncHandleResult::Ok ? kException : Bytes{};
  EXPECT_EQ(m_handler->HandleBackward({block.data(), block.size(), c.writable}, c.status),
            HandleResult::Success);
  const auto sent = m_outer->Backward();
  if (!c.passed) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, kException);
  EXPECT_EQ(sent[0].status, AsyncHandleResult::Ok);
  EXPECT_EQ(sent[0].writable, c.writable);
  EXPECT_TRUE(m_inner->Forward().empty());
}

// Ok runs with both values of `writable` because the flag has to arrive as it was given.
INSTANTIATE_TEST_SUITE_P(
    Cases, Backward,
    ::testing::Values(BackwardCase{"OkWritable", AsyncHandleResult::Ok, true, true},
                      BackwardCase{"OkReadOnly", AsyncHandleResult::Ok, false, true},
                      BackwardCase{"ServerLost", AsyncHandleResult::ServerLost, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusHandlerTest, BackwardWithoutReceiverReportsIt) {
  auto lonely = std::make_shared<ModbusTcpHandler>();
  Bytes block = kException;
  EXPECT_EQ(lonely->HandleBackward({block.data(), block.size(), true}, AsyncHandleResult::Ok),
            HandleResult::NoReceiver);
}

}  // namespace
}  // namespace calm_nest::modbus_tcp
