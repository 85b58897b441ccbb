/*
 * Tests the byte framing of a link: frames built with AppendLinkFrame are fed to a LinkFrameReader
 * in pieces of chosen size, and what it cuts out is compared with the frames expected. A reader
 * keeps unfinished bytes and its broken state between pushes, so each stream of the table gets a
 * fresh one. The last test covers the encoding of a LinkOpen by itself, without a reader.
 */
#include "link_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calm_nest::nats_cluster {
namespace {

std::vector<uint8_t> Frame(LinkFrameType type, uint64_t channel, const std::string& payload) {
  std::vector<uint8_t> out;
  AppendLinkFrame(out, type, channel, reinterpret_cast<const uint8_t*>(payload.data()),
                  payload.size());
  return out;
}

LinkFrame Cut(LinkFrameType type, uint64_t channel, const std::string& payload) {
  return LinkFrame{type, channel, std::vector<uint8_t>(payload.begin(), payload.end())};
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The length counts what follows it: 1 type byte, 8 channel bytes and the payload, so "ab" gives 9
// + 2 = 11 and the whole frame takes 4 + 11 = 15 bytes.
TEST(LinkFramesTest, TheHeaderIsLengthTypeAndChannelBigEndian) {
  EXPECT_EQ(Frame(LinkFrameType::kFrames, 0x0102030405060708, "ab"),
            (std::vector<uint8_t>{0, 0, 0, 11, 3, 1, 2, 3, 4, 5, 6, 7, 8, 'a', 'b'}));
}

struct StreamCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t chunk;  // fed in pieces of this many bytes; 0: all at once
  // What all pushes together must hand out, in stream order; empty for a broken stream.
  std::vector<LinkFrame> frames;
  bool broken;
};

TEST(LinkFramesTest, CutsSplitAndJoinedFramesAndBreaksOnOversizedOrGarbage) {
  const auto hello = Frame(LinkFrameType::kHello, 0, "node-b");
  const auto frames = Frame(LinkFrameType::kFrames, 7, std::string(300, 'x'));
  const auto gone = Frame(LinkFrameType::kGone, 7, "");
  // Only the length and the type are present, so the reader must refuse on the announced size
  // instead of waiting for a payload.
  std::vector<uint8_t> oversized = {0, 0x10, 0, 10, 3};  // 1 MiB + 9 + 1: a byte too long
  std::vector<uint8_t> at_cap;
  // The temporary vector lives until the call returns, long enough for its pointer to be read. The
  // fill byte 0x55 fits a plain char, so the expected frame can be built from a string.
  AppendLinkFrame(at_cap, LinkFrameType::kAnswers, 1,
                  std::vector<uint8_t>(kMaxLinkPayload, 0x55).data(), kMaxLinkPayload);
  // In "joined and split across" the stream is 313 + 13 = 326 bytes: the fourth push brings the
  // last 13 bytes of the first frame and the whole second one. The "text garbage" is refused
  // because its first four characters, read as a length, are far above the cap.
  const StreamCase cases[] = {
      {"one frame", hello, 0, {Cut(LinkFrameType::kHello, 0, "node-b")}, false},
      {"split byte by byte",
       frames,
       1,
       {Cut(LinkFrameType::kFrames, 7, std::string(300, 'x'))},
       false},
      {"split inside the length", hello, 3, {Cut(LinkFrameType::kHello, 0, "node-b")}, false},
      {"three joined",
       Join({hello, frames, gone}),
       0,
       {Cut(LinkFrameType::kHello, 0, "node-b"),
        Cut(LinkFrameType::kFrames, 7, std::string(300, 'x')), Cut(LinkFrameType::kGone, 7, "")},
       false},
      {"joined and split across",
       Join({frames, gone}),
       100,
       {Cut(LinkFrameType::kFrames, 7, std::string(300, 'x')), Cut(LinkFrameType::kGone, 7, "")},
       false},
      {"a frame at the cap",
       at_cap,
       0,
       {Cut(LinkFrameType::kAnswers, 1, std::string(kMaxLinkPayload, 0x55))},
       false},
      {"oversized, before its bytes arrive", oversized, 0, {}, true},
      {"length below the header", {0, 0, 0, 8, 3, 0, 0, 0, 0, 0, 0, 0}, 0, {}, true},
      {"unknown type, before its length is there", {0, 0, 0, 200, 0x7F}, 0, {}, true},
      {"type zero", {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, {}, true},
      {"text garbage", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, 0, {}, true},
      {"garbage after a good frame", Join({gone, {0xFF, 0xFF, 0xFF, 0xFF, 1}}), 0, {}, true},
  };
  for (const StreamCase& c : cases) {
    LinkFrameReader reader;
    std::vector<LinkFrame> got;
    // A chunk of 0 must become the full size here, or the loop below would never advance.
    const size_t chunk = c.chunk == 0 ? c.bytes.size() : c.chunk;
    for (size_t at = 0; at < c.bytes.size(); at += chunk) {
      auto cut = reader.Push(c.bytes.data() + at, std::min(chunk, c.bytes.size() - at));
      got.insert(got.end(), cut.begin(), cut.end());
    }
    EXPECT_EQ(reader.Broken(), c.broken) << c.name;
    // A broken stream hands out nothing of the read that broke it: the link closes.
    EXPECT_EQ(got.size(), c.frames.size()) << c.name;
    // The sizes are compared first so that a mismatch reports two counts.
    if (got.size() == c.frames.size()) {
      EXPECT_TRUE(got == c.frames) << c.name;
    }
    // Breaking is final: even a well-formed frame pushed afterwards yields nothing.
    if (c.broken) {
      EXPECT_TRUE(reader.Push(hello.data(), hello.size()).empty()) << c.name;
    }
  }
}

// The key holds a 0 and a 255, so a decoder that stops at a zero byte or narrows the values would
// fail the round trip.
TEST(LinkFramesTest, AnOpenCarriesTheAdmissionAndRejectsTruncatedOrTrailingBytes) {
  LinkOpen open;
  open.device.bytes[0] = 0xAB;
  open.device.bytes[15] = 0x01;
  open.protocol = "modbus_tcp";
  open.client_key = {1, 2, 3, 0, 255};
  open.request_id = 0xDEADBEEF;
  open.auth_word = 0x1234;
  open.echo_word = 0xFFFF;
  open.ip_at_node = "192.0.2.7@node-b";
  const auto bytes = EncodeLinkOpen(open);
  EXPECT_EQ(DecodeLinkOpen(bytes), open);
  // Every proper prefix is tried, the empty one included, so a cut inside any field must be
  // refused.
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(DecodeLinkOpen({bytes.begin(), bytes.begin() + static_cast<long>(size)})) << size;
  }
  auto trailing = bytes;
  trailing.push_back(0);
  EXPECT_FALSE(DecodeLinkOpen(trailing));
}

}  // namespace
}  // namespace calm_nest::nats_cluster
