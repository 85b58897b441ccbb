/*
 * Drives TunnelFramer and DeviceAwayAnswer with byte vectors built by hand. Two helpers make
 * well-formed frames of the two protocols, and the framer's constructor flag chooses between them:
 * false for the Calmnest layout, true for Modbus TCP. The framer tests join frames into one
 * stream, feed it in awkward pieces and check which frames come out, how much stays buffered and
 * whether the stream counts as lost. The answer tests check single bytes at fixed offsets, so a
 * change of layout fails here first.
 */
#include "tunnel_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace calm_nest::nats_cluster {
namespace {

// The length field at offsets 4 and 5 is little-endian and leaves out the first 6 bytes: a 64-byte
// frame declares 58, stored as 0x3A 0x00. A size below 6 would wrap the subtraction, and one below
// 6 has no room for the field.
std::vector<uint8_t> CalmnestFrame(size_t size, uint8_t fill) {
  std::vector<uint8_t> frame(size, fill);
  const size_t declared = size - 6;
  frame[4] = static_cast<uint8_t>(declared & 0xFF);
  frame[5] = static_cast<uint8_t>(declared >> 8);
  return frame;
}

// Modbus TCP numbers are big-endian, unlike the Calmnest length. The length of 6 counts the bytes
// after the field itself, so the whole request has 12 bytes.
std::vector<uint8_t> ModbusRead(uint16_t transaction) {
  return {static_cast<uint8_t>(transaction >> 8),
          static_cast<uint8_t>(transaction),
          0,
          0,
          0,
          6,
          0x11,
          0x03,
          0x00,
          0x6B,
          0x00,
          0x03};
}

TEST(TunnelFramerTest, CalmnestFramesAreCutWhateverTheChunks) {
  TunnelFramer framer(false);
  std::vector<uint8_t> stream = CalmnestFrame(64, 1);
  const auto second = CalmnestFrame(76, 2);
  stream.insert(stream.end(), second.begin(), second.end());
  std::vector<std::vector<uint8_t>> out;
  // The 140 bytes go in as 14 chunks. The seventh holds bytes 60 to 69, the last 4 of the first
  // frame and the first 6 of the second, so the framer has to cut inside a chunk and keep the
  // rest.
  for (size_t at = 0; at < stream.size(); at += 10) {
    const size_t size = std::min<size_t>(10, stream.size() - at);
    for (auto& frame : framer.Push(stream.data() + at, size)) out.push_back(frame);
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], CalmnestFrame(64, 1));
  EXPECT_EQ(out[1], second);
  EXPECT_EQ(framer.Buffered(), 0u);
}

TEST(TunnelFramerTest, ModbusFramesAreCutWhateverTheChunks) {
  TunnelFramer framer(true);
  std::vector<uint8_t> stream = ModbusRead(1);
  const auto second = ModbusRead(2);
  stream.insert(stream.end(), second.begin(), second.end());
  // With 23 of 24 bytes pushed, the first request comes out and 11 bytes of the second wait for
  // the last one.
  auto out = framer.Push(stream.data(), stream.size() - 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], ModbusRead(1));
  out = framer.Push(&stream.back(), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], second);
  EXPECT_EQ(framer.Buffered(), 0u);
  EXPECT_FALSE(framer.Lost());
}

// Modbus TCP has nothing to resynchronise on: at a bad header the stream is lost, and nothing of it
// or after it goes on, though its bytes read as requests from inside.
TEST(TunnelFramerTest, ModbusStreamIsLostAtABadHeader) {
  // Write multiple registers 100..104 under protocol id 1; from offset 11 on its values read as
  // "write single register 5 = 0x1234" under protocol id 0.
  const std::vector<uint8_t> forging_write{0,  1, 0, 1, 0, 0x11, 1, 0x10, 0, 100,  0,   5,
                                           10, 0, 0, 0, 6, 1,    6, 0,    5, 0x12, 0x34};
  struct Case {
    const char* name;
    std::vector<uint8_t> bad;
  };
  // The first two cases have a protocol id other than 0 (0x0001 and 0x0304). The last two keep id
  // 0 and are bad by their length alone, where 0x012C is 300.
  const std::vector<Case> cases{
      {"forging write", forging_write},
      {"0xFF filler", {1, 2, 3, 4, 0xFF, 0xFF, 7, 8}},
      {"length 1", {0, 1, 0, 0, 0, 1, 1}},
      {"length 300", {0, 1, 0, 0, 0x01, 0x2C, 1}},
  };
  for (const Case& c : cases) {
    TunnelFramer framer(true);
    std::vector<uint8_t> stream = ModbusRead(1);
    stream.insert(stream.end(), c.bad.begin(), c.bad.end());
    const auto after = ModbusRead(2);
    stream.insert(stream.end(), after.begin(), after.end());
    const auto out = framer.Push(stream.data(), stream.size());
    EXPECT_EQ(out, std::vector<std::vector<uint8_t>>{ModbusRead(1)}) << c.name;
    EXPECT_TRUE(framer.Lost()) << c.name;
    EXPECT_EQ(framer.Buffered(), 0u) << c.name;
    // Losing the stream is final for this framer: even a complete, valid request in a later Push
    // gives no frame.
    EXPECT_TRUE(framer.Push(after.data(), after.size()).empty()) << c.name;
  }
  // Length 299 is the longest frame the owner's handler takes, so it is one here too.
  std::vector<uint8_t> longest = {0, 9, 0, 0, 0x01, 0x2B, 1, 3};
  // 0x012B is 299, so with the 6 bytes up to the end of the length field the frame has 305 bytes.
  longest.resize(6 + 299, 0xAB);
  TunnelFramer framer(true);
  EXPECT_EQ(framer.Push(longest.data(), longest.size()),
            std::vector<std::vector<uint8_t>>{longest});
  EXPECT_FALSE(framer.Lost());
}

TEST(DeviceAwayAnswerTest, ModbusHearsGatewayPathUnavailableUnderItsTransaction) {
  const auto answer = DeviceAwayAnswer(true, ModbusRead(0x1234), DeviceId{}, 0, 0, 0, 0);
  // The transaction and unit id are copied from the request. 0x83 is function 0x03 with the
  // exception bit 0x80 set, and 0x0A is the exception code.
  EXPECT_EQ(answer, (std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 3, 0x11, 0x83, 0x0A}));
  // Three bytes are too few to hold a transaction, unit and function to answer, so the result is
  // empty.
  EXPECT_TRUE(DeviceAwayAnswer(true, {1, 2, 3}, DeviceId{}, 0, 0, 0, 0).empty());
}

TEST(DeviceAwayAnswerTest, CalmnestHearsCode102UnderTheAdmissionRequestId) {
  DeviceId device;
  device.bytes[0] = 0xAB;
  // Each number has distinct bytes, so a swapped byte order shows: 0x01020304 must start with 0x04
  // and end with 0x01.
  const auto answer =
      DeviceAwayAnswer(false, CalmnestFrame(64, 9), device, 0x01020304, 0x0506, 0x0708, 1000);
  ASSERT_EQ(answer.size(), 64u);
  EXPECT_EQ(answer[0], 0x04);  // request id, little-endian
  EXPECT_EQ(answer[3], 0x01);
  EXPECT_EQ(answer[6], 0x06);   // echo word
  EXPECT_EQ(answer[8], 0xAB);   // device id
  EXPECT_EQ(answer[25], 102);   // function code
  EXPECT_EQ(answer[26], 0x08);  // auth word
}

}  // namespace
}  // namespace calm_nest::nats_cluster
