/*
 * Feeds a frame reader pieces of a byte stream and compares what it releases with the frames that
 * went in. The helpers build sample frames, join them into one stream and empty the reader. Each
 * test appends bytes first and asks for frames afterwards. The cases cover cuts at each position,
 * a damaged frame, junk in front of a frame and the minimum number of buffered bytes.
 */
#include "calmnest_tool_lib/frame_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {
namespace {

FrameAddress Address(uint32_t request_id) {
  FrameAddress address;
  address.request_id = request_id;
  address.device.bytes[0] = 0x42;
  return address;
}

// Three frames of different sizes: 64, 70 and the largest one.
std::vector<Frame> SampleFrames() {
  std::vector<Frame> frames;
  frames.push_back(BuildReadRequest(Address(1), kClientReadCode, {{0, 10}}));
  frames.push_back(BuildDeviceAuth(Address(2), PasswordField{}));
  std::vector<RegisterBlock> big{{0, std::vector<uint16_t>(RegisterDataCapacity(1), 7)}};
  frames.push_back(BuildRegisterData(Address(3), big));
  return frames;
}

Frame Join(const std::vector<Frame>& frames) {
  Frame all;
  for (const Frame& frame : frames) all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

// Takes frames until Next has none to give. An incomplete tail stays in the reader, so a later
// Append can finish it.
std::vector<Frame> Drain(FrameReader& reader) {
  std::vector<Frame> out;
  while (auto frame = reader.Next()) out.push_back(std::move(*frame));
  return out;
}

TEST(FrameReader, FramesComeOutWholeWhereverTheStreamIsCut) {
  const std::vector<Frame> frames = SampleFrames();
  const Frame stream = Join(frames);
  // The cut runs from 1 to one below the stream size, so both Append calls get at least one byte.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    FrameReader reader;
    reader.Append(stream.data(), cut);
    std::vector<Frame> out = Drain(reader);
    reader.Append(stream.data() + cut, stream.size() - cut);
    for (Frame& frame : Drain(reader)) out.push_back(std::move(frame));
    ASSERT_EQ(out, frames) << "cut at " << cut;
    EXPECT_EQ(reader.Buffered(), 0u);
  }
}

TEST(FrameReader, ByteByByte) {
  const std::vector<Frame> frames = SampleFrames();
  const Frame stream = Join(frames);
  FrameReader reader;
  std::vector<Frame> out;
  for (uint8_t byte : stream) {
    reader.Append(&byte, 1);
    for (Frame& frame : Drain(reader)) out.push_back(std::move(frame));
  }
  EXPECT_EQ(out, frames);
}

TEST(FrameReader, BadChecksumFrameIsSkippedAndCounted) {
  std::vector<Frame> frames = SampleFrames();
  Frame broken = frames[0];
  // XOR with 0xFF changes the byte whatever its value. The skipped count below shows that the
  // whole broken frame is dropped in its declared size.
  broken[30] ^= 0xFF;
  const Frame stream = Join({broken, frames[1]});
  FrameReader reader;
  reader.Append(stream.data(), stream.size());
  EXPECT_EQ(Drain(reader), std::vector<Frame>{frames[1]});
  EXPECT_EQ(reader.BadFrames(), 1u);
  EXPECT_EQ(reader.SkippedBytes(), broken.size());
}

TEST(FrameReader, OversizeHeaderResynchronisesByteByByte) {
  // Read at any of the junk bytes, the length field declares more than 2048 bytes (the frame's
  // request id continues the 0xFF run).
  const Frame frame = BuildReadRequest(Address(0xFFFFFFFF), kClientReadCode, {{0, 10}});
  Frame stream(5, 0xFF);
  stream.insert(stream.end(), frame.begin(), frame.end());
  FrameReader reader;
  reader.Append(stream.data(), stream.size());
  EXPECT_EQ(Drain(reader), std::vector<Frame>{frame});
  EXPECT_EQ(reader.SkippedBytes(), 5u);
  // Junk counts as skipped bytes only; a bad frame is a complete one with a wrong checksum.
  EXPECT_EQ(reader.BadFrames(), 0u);
}

TEST(FrameReader, NothingBeforeSixtyFourBytes) {
  // A complete 63-byte frame is released only once a 64th byte is buffered, as on the server.
  Frame short_frame(63, 0);
  // The field holds the total size less the bias, and it is written before sealing so that the
  // sealed bytes are final.
  calmnest_protocol::WriteU16(short_frame.data() + calmnest_protocol::kByteDataLengthOffset,
                              63 - calmnest_protocol::kLengthFieldBias);
  calmnest_protocol::SealFrame(short_frame.data(), short_frame.size());
  FrameReader reader;
  reader.Append(short_frame.data(), short_frame.size());
  EXPECT_FALSE(reader.Next().has_value());
  const uint8_t extra = 0;
  // The extra byte only raises the buffered count to 64; it is not part of the returned frame.
  reader.Append(&extra, 1);
  EXPECT_EQ(reader.Next(), short_frame);
}

}  // namespace
}  // namespace calm_nest::tools
