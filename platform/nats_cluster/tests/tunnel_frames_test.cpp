/*
 * Checks how a tunnelled byte stream is cut into whole protocol frames and which answer a client
 * hears when its device is away. Frames built by the helpers are pushed into a TunnelFramer in
 * pieces that ignore frame borders, and the output must equal the original frames.
 * DeviceAwayAnswer is tested on its own, byte by byte.
 */
#include "tunnel_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace calm_nest::nats_cluster {
namespace {

// Bytes 4 and 5 hold the size less 6, low byte first: 64 gives 58 and 0. The size must be at least
// 6, or the subtraction wraps.
std::vector<uint8_t> CalmnestFrame(size_t size, uint8_t fill) {
  std::vector<uint8_t> frame(size, fill);
  const size_t declared = size - 6;
  frame[4] = static_cast<uint8_t>(declared & 0xFF);
  frame[5] = static_cast<uint8_t>(declared >> 8);
  return frame;
}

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
  // The 140 bytes go in as 14 pushes; the seventh carries the last 4 bytes of the first frame and
  // the first 6 of the second.
  for (size_t at = 0; at < stream.size(); at += 10) {
    const size_t size = std::min<size_t>(10, stream.size() - at);
    for (auto& frame : framer.Push(stream.data() + at, size)) out.push_back(frame);
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], CalmnestFrame(64, 1));
  EXPECT_EQ(out[1], second);
  EXPECT_EQ(framer.Buffered(), 0u);
}

TEST(TunnelFramerTest, ModbusFramesAreCutAndGarbageGoesOnAsItIs) {
  TunnelFramer framer(true);
  std::vector<uint8_t> stream = ModbusRead(1);
  const auto second = ModbusRead(2);
  stream.insert(stream.end(), second.begin(), second.end());
  // Of 24 bytes 23 go in, so the second frame stays buffered until its last byte comes.
  auto out = framer.Push(stream.data(), stream.size() - 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], ModbusRead(1));
  out = framer.Push(&stream.back(), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], second);

  // Bytes 2 and 3 should be zero in a Modbus TCP header, so these 8 bytes form no frame and must
  // come out whole instead of waiting for more.
  const std::vector<uint8_t> garbage = {1, 2, 3, 4, 0xFF, 0xFF, 7, 8};
  out = framer.Push(garbage.data(), garbage.size());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], garbage);
  EXPECT_EQ(framer.Buffered(), 0u);
}

TEST(DeviceAwayAnswerTest, ModbusHearsGatewayPathUnavailableUnderItsTransaction) {
  const auto answer = DeviceAwayAnswer(true, ModbusRead(0x1234), DeviceId{}, 0, 0, 0, 0);
  // The function byte is 0x03 with the top bit set, and length 3 covers unit, function and code.
  EXPECT_EQ(answer, (std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 3, 0x11, 0x83, 0x0A}));
  // Three bytes hold no unit or function to repeat, so the answer is empty.
  EXPECT_TRUE(DeviceAwayAnswer(true, {1, 2, 3}, DeviceId{}, 0, 0, 0, 0).empty());
}

TEST(DeviceAwayAnswerTest, CalmnestHearsCode102UnderTheAdmissionRequestId) {
  DeviceId device;
  device.bytes[0] = 0xAB;
  // The request is filled with 9s, so the 0x04 and 0x01 checked below can only come from the id
  // argument.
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
