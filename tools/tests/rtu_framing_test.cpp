/*
 * Checks the conversion between Modbus TCP frames, which carry an MBAP header, and Modbus RTU
 * frames on a serial line. Together the tests follow one exchange: a request is cut from the TCP
 * stream and turned into an RTU frame, the answer is cut from the line by length or silence, then
 * checked and turned back into an MBAP frame. The checksum and the line timing come first because
 * the other steps rest on them. Most tests are tables of cases whose name or content is printed on
 * failure.
 */
#include "calmnest_tool_lib/rtu_framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace calm_nest::tools {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::microseconds;

// Expected CRCs are the ones printed in published Modbus RTU examples, low byte first.
TEST(RtuFraming, CrcMatchesKnownModbusFrames) {
  struct Case {
    Bytes body;
    uint8_t low;
    uint8_t high;
  };
  const std::vector<Case> cases{
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xC5, 0xCD},
      {{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x76, 0x87},
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x84, 0x0A},
      {{0x01, 0x06, 0x00, 0x01, 0x00, 0x03}, 0x98, 0x0B},
      {{0x01, 0x04, 0x00, 0x00, 0x00, 0x01}, 0x31, 0xCA},
      {{0x01, 0x05, 0x00, 0x00, 0xFF, 0x00}, 0x8C, 0x3A},
      {{0x01, 0x03, 0x02, 0x00, 0x01}, 0x79, 0x84},
      {{0x01, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}, 0x92, 0x30},
      {{0x01, 0x83, 0x02}, 0xC0, 0xF1},
  };
  for (const auto& c : cases) {
    // The low byte goes out first on the line, so the first frame's bytes C5 CD stand for the
    // value 0xCDC5.
    const uint16_t crc = ModbusCrc16(c.body.data(), c.body.size());
    EXPECT_EQ(crc & 0xFF, c.low) << testing::PrintToString(c.body);
    EXPECT_EQ(crc >> 8, c.high) << testing::PrintToString(c.body);
  }
}

TEST(RtuFraming, LineTimingFollowsTheCharacterLength) {
  struct Case {
    SerialLineSettings line;
    int64_t character_us;
    int64_t gap_us;
  };
  // A character is a start bit, the data bits, a parity bit if there is one, and the stop bits:
  // 8E1 makes 1 + 8 + 1 + 1 = 11.
  const std::vector<Case> cases{
      // 11 bits: 1145.8 us a character, 3.5 of them 4010.4 us (both rounded up).
      {{"", 9600, Parity::Even, 8, 1}, 1146, 4011},
      {{"", 9600, Parity::None, 8, 2}, 1146, 4011},
      // 12 bits.
      {{"", 9600, Parity::Odd, 8, 2}, 1250, 4375},
      // 10 bits at 19200: still 3.5 characters.
      {{"", 19200, Parity::None, 8, 1}, 521, 1823},
      // Above 19200 the gap is a fixed 1.75 ms.
      {{"", 38400, Parity::Even, 8, 1}, 287, 1750},
      {{"", 115200, Parity::None, 8, 1}, 87, 1750},
  };
  for (const auto& c : cases) {
    // The gap comes from the exact character time, not the rounded one. At 19200 with 10 bits, 3.5
    // times 520.83 is 1822.9, rounded up to 1823; 3.5 times the rounded 521 would give 1824.
    const auto timing = RtuTiming::For(c.line);
    EXPECT_EQ(timing.character.count(), c.character_us) << c.line.Describe();
    EXPECT_EQ(timing.frame_gap.count(), c.gap_us) << c.line.Describe();
  }
  // Transmission multiplies the rounded character time, so 8 bytes take 9168 us.
  EXPECT_EQ(RtuTiming::For({"", 9600, Parity::Even, 8, 1}).Transmission(8).count(), 8 * 1146);
  EXPECT_EQ((SerialLineSettings{"", 19200, Parity::Odd, 8, 2}.Describe()), "19200 8O2");
}

TEST(RtuFraming, MbapFramesAreCutByTheirLengthField) {
  struct Case {
    std::string name;
    Bytes input;
    MbapCut::Status status;
    size_t size;
  };
  // The length field, 6 here, counts the unit id and the PDU behind it. With the 6 bytes up to and
  // including that field the frame has 12.
  const Bytes read{0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
  Bytes two = read;
  two.insert(two.end(), read.begin(), read.end());
  // Length 254 is the unit id plus the longest PDU of 253 bytes, so 255 is too much; length 1
  // leaves room for the unit id alone. The broken cases hold just 7 bytes, so the cutter must
  // judge the header without waiting for the rest. Of two frames back to back only the first is
  // cut.
  const std::vector<Case> cases{
      {"empty", {}, MbapCut::Status::NeedMore, 0},
      {"header part", {0x00, 0x07, 0x00, 0x00, 0x00}, MbapCut::Status::NeedMore, 0},
      {"one byte short", Bytes(read.begin(), read.end() - 1), MbapCut::Status::NeedMore, 0},
      {"whole", read, MbapCut::Status::Frame, 12},
      {"two back to back", two, MbapCut::Status::Frame, 12},
      {"protocol id 1", {0x00, 0x07, 0x00, 0x01, 0x00, 0x06, 0x01}, MbapCut::Status::Broken, 0},
      {"length 1: no function code", {0, 1, 0, 0, 0, 1, 1}, MbapCut::Status::Broken, 0},
      {"length 255: PDU too long", {0, 1, 0, 0, 0, 0xFF, 1}, MbapCut::Status::Broken, 0},
      {"length 254 fits", {0, 1, 0, 0, 0, 0xFE, 1}, MbapCut::Status::NeedMore, 0},
  };
  for (const auto& c : cases) {
    const auto cut = CutMbapFrame(c.input.data(), c.input.size());
    EXPECT_EQ(cut.status, c.status) << c.name;
    EXPECT_EQ(cut.size, c.size) << c.name;
  }
}

TEST(RtuFraming, RequestBecomesAddressPduAndCrc) {
  struct Case {
    Bytes mbap;
    Bytes rtu;
    uint16_t transaction_id;
    bool broadcast;
  };
  // The first 6 header bytes fall away, the unit id becomes the slave address and the CRC is
  // appended. The transaction id has no place on the line, so it must be kept in the request head
  // for the answer.
  const std::vector<Case> cases{
      {{0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x0A},
       {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD},
       7,
       false},
      {{0xAB, 0xCD, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03},
       {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87},
       0xABCD,
       false},
      // Unit 0 on the line is a broadcast.
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x06, 0x00, 0x01, 0x00, 0x03},
       {0x00, 0x06, 0x00, 0x01, 0x00, 0x03, 0x99, 0xDA},
       1,
       true},
  };
  for (const auto& c : cases) {
    const auto request = MbapToRtu(c.mbap.data(), c.mbap.size());
    EXPECT_EQ(request.frame, c.rtu);
    EXPECT_EQ(request.head.transaction_id, c.transaction_id);
    // An RTU frame starts with the address and the function code, so the expected frame also
    // supplies the expected head.
    EXPECT_EQ(request.head.unit_id, c.rtu[0]);
    EXPECT_EQ(request.head.function_code, c.rtu[1]);
    EXPECT_EQ(request.Broadcast(), c.broadcast);
  }
}

// Every answer fault gives the client the gateway exception 0x0B under its own transaction id; a
// good answer and the slave's own exception are relayed.
TEST(RtuFraming, AnswersBecomeMbapOrGatewayTargetFailed) {
  struct Case {
    std::string name;
    ModbusRequestHead request;
    Bytes answer;
    RtuAnswerFault fault;
    Bytes mbap;
  };
  const ModbusRequestHead read{0x1234, 0x01, 0x03};
  // The function code is the request's 0x03 with the top bit set, giving 0x83. Length 3 covers the
  // unit id, that code and the exception code.
  const Bytes target_failed{0x12, 0x34, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x0B};
  // An answer fits the request if it repeats the function code or carries it with the top bit set,
  // which is why the slave's 0x83 passes while 0x04 does not. The MBAP length is worked out anew:
  // the one-register answer has 7 bytes, less 2 for the CRC, which leaves 5.
  const std::vector<Case> cases{
      {"one register",
       read,
       {0x01, 0x03, 0x02, 0x00, 0x01, 0x79, 0x84},
       RtuAnswerFault::None,
       {0x12, 0x34, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x01}},
      {"slave's own exception",
       read,
       {0x01, 0x83, 0x02, 0xC0, 0xF1},
       RtuAnswerFault::None,
       {0x12, 0x34, 0x00, 0x00, 0x00, 0x03, 0x01, 0x83, 0x02}},
      {"write echo",
       {0x0001, 0x01, 0x06},
       {0x01, 0x06, 0x00, 0x01, 0x00, 0x03, 0x98, 0x0B},
       RtuAnswerFault::None,
       {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x06, 0x00, 0x01, 0x00, 0x03}},
      {"bad CRC",
       read,
       {0x01, 0x03, 0x02, 0x00, 0x01, 0x79, 0x85},
       RtuAnswerFault::BadCrc,
       target_failed},
      {"a flipped data byte",
       read,
       {0x01, 0x03, 0x02, 0x00, 0x81, 0x79, 0x84},
       RtuAnswerFault::BadCrc,
       target_failed},
      {"another slave",
       read,
       {0x02, 0x03, 0x02, 0x00, 0x01, 0x3D, 0x84},
       RtuAnswerFault::WrongAddress,
       target_failed},
      {"another function",
       read,
       {0x01, 0x04, 0x02, 0x00, 0x01, 0x78, 0xF0},
       RtuAnswerFault::WrongFunction,
       target_failed},
      {"byte count says 4, 2 came",
       read,
       {0x01, 0x03, 0x04, 0x00, 0x01, 0x99, 0x85},
       RtuAnswerFault::WrongLength,
       target_failed},
      {"too short", read, {0x01, 0x03, 0x02}, RtuAnswerFault::TooShort, target_failed},
      {"nothing", read, {}, RtuAnswerFault::TooShort, target_failed},
  };
  for (const auto& c : cases) {
    // The same bytes go through both functions, so the named fault and the frame sent to the
    // client cannot drift apart. In the "nothing" case the size is 0 and the pointer may be null,
    // so it must not be read.
    EXPECT_EQ(CheckRtuAnswer(c.request, c.answer.data(), c.answer.size()), c.fault) << c.name;
    EXPECT_EQ(RtuAnswerToMbap(c.request, c.answer.data(), c.answer.size()), c.mbap) << c.name;
  }
}

// The answer ends at the silence after its last byte, or at once when its function code says it
// is complete.
TEST(RtuFraming, AnswerIsCutBySilenceOrByItsLength) {
  struct Chunk {
    int64_t at_us;
    Bytes bytes;
  };
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    int64_t not_ended_at_us;  // -1: no such check
    int64_t ended_at_us;      // -1: never ends
    Bytes answer;
  };
  // Address, function code, byte count 2, two data bytes and two CRC bytes: the byte count tells
  // that the answer is complete at 7.
  const Bytes one_register{0x01, 0x03, 0x02, 0x00, 0x01, 0x79, 0x84};
  // One byte more than the byte count announces, so the length can no longer mark the end.
  Bytes overlong = one_register;
  overlong.push_back(0x00);
  // The silence is counted from the latest chunk: with bytes at 0 and 1500 us the answer ends at
  // 1500 + 1750 = 3250, not at 1750.
  const std::vector<Case> cases{
      {"whole answer in one read", {{0, one_register}}, -1, 0, one_register},
      {"split answer completes on its last byte",
       {{0, {0x01, 0x03}}, {500, {0x02, 0x00, 0x01, 0x79, 0x84}}},
       -1,
       500,
       one_register},
      {"cut short: the silence ends it", {{0, {0x01, 0x03, 0x02}}}, 1749, 1750, {0x01, 0x03, 0x02}},
      {"each byte moves the silence on",
       {{0, {0x01, 0x03}}, {1500, {0x02, 0x00}}},
       3249,
       3250,
       {0x01, 0x03, 0x02, 0x00}},
      {"unknown function code waits for the silence",
       {{0, {0x01, 0x2B, 0x0E, 0x01, 0x00, 0x00}}},
       1749,
       1750,
       {0x01, 0x2B, 0x0E, 0x01, 0x00, 0x00}},
      {"a byte too many waits for the silence", {{0, overlong}}, 1749, 1750, overlong},
      {"nothing came", {}, 100000, -1, {}},
  };
  // The clock's epoch serves as start. The cutter is given each time from outside, so the test
  // needs no real waiting.
  const RtuAnswerCutter::TimePoint start{};
  for (const auto& c : cases) {
    RtuAnswerCutter cutter(microseconds(1750));
    // All chunks are added before the first check, so both check times must lie at or after the
    // last chunk.
    for (const auto& chunk : c.chunks) {
      cutter.Add(chunk.bytes.data(), chunk.bytes.size(), start + microseconds(chunk.at_us));
    }
    if (c.not_ended_at_us >= 0) {
      EXPECT_FALSE(cutter.Ended(start + microseconds(c.not_ended_at_us))) << c.name;
    }
    if (c.ended_at_us >= 0) {
      EXPECT_TRUE(cutter.Ended(start + microseconds(c.ended_at_us))) << c.name;
    }
    EXPECT_EQ(cutter.Bytes(), c.answer) << c.name;
  }

  RtuAnswerCutter cutter(microseconds(1750));
  std::vector<uint8_t> flood(1000, 0x55);
  cutter.Add(flood.data(), flood.size(), start);
  // The cutter stores one byte beyond the longest frame and drops the rest. Memory stays bounded,
  // yet an overlong answer still differs in size from one of exactly the maximum length.
  EXPECT_EQ(cutter.Bytes().size(), kMaxRtuFrameSize + 1);
  cutter.Reset();
  EXPECT_TRUE(cutter.Bytes().empty());
  // After Reset no silence is running, so bytes of the previous answer cannot end the next one.
  EXPECT_FALSE(cutter.SilenceEnd().has_value());
}

}  // namespace
}  // namespace calm_nest::tools
