/*
 * Checks the frame builders against the protocol library's ProbeFrame and against the tools' own
 * parsers. Address and Ranges supply fixed inputs; the tests build frames from them, compare exact
 * sizes, and parse the frames back to the values they came from. Input beyond a limit has to give
 * an empty frame, never a shortened one. Everything happens in memory, without a connection.
 */
#include "calmnest_tool_lib/wire_frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "calmnest_frame.h"

namespace calm_nest::tools {
namespace {

namespace cp = calmnest_protocol;

// Within each field the bytes all differ, so a swapped byte order or a shifted copy shows up when
// the header is compared.
FrameAddress Address() {
  FrameAddress address;
  address.request_id = 0xA1B2C3D4;
  address.echo_word = 0x0201;
  for (size_t i = 0; i < DeviceId::kSize; ++i)
    address.device.bytes[i] = static_cast<uint8_t>(i + 1);
  return address;
}

// Ranges(3) gives starts 0, 10 and 20 with two registers each. Distinct starts make a lost or
// reordered range visible.
std::vector<ReadRange> Ranges(size_t count) {
  std::vector<ReadRange> ranges;
  for (size_t i = 0; i < count; ++i) ranges.push_back({static_cast<uint16_t>(10 * i), 2});
  return ranges;
}

// Every built frame must be one the server cuts out as a whole, with its size in the length field.
TEST(WireFrames, BuildersMakeSealedFramesOfTheExpectedSize) {
  struct Case {
    std::string name;
    std::function<Frame()> build;
    size_t size;
  };
  const std::vector<WriteItem> three{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  // A read request takes 35 bytes plus 4 per range: 8 ranges give 67 and 255 give 1055. Seven
  // ranges would come to 63, yet 64 is expected, the smallest size in this table, which short
  // frames are filled up to.
  const std::vector<Case> cases{
      {"device auth", [] { return BuildDeviceAuth(Address(), PasswordField{}); }, 68},
      {"client auth",
       [] {
         return BuildClientAuth({Address(), 7, {}, {}});
       },
       82},
      {"read of 7 ranges", [] { return BuildReadRequest(Address(), kClientReadCode, Ranges(7)); },
       64},
      {"read of 8 ranges", [] { return BuildReadRequest(Address(), kClientReadCode, Ranges(8)); },
       67},
      {"read of 255 ranges",
       [] { return BuildReadRequest(Address(), kDeviceReadCode, Ranges(255)); }, 1055},
      {"empty register data", [] { return BuildRegisterData(Address(), {}); }, 64},
      {"full register data",
       [] {
         return BuildRegisterData(Address(),
                                  {{0, std::vector<uint16_t>(RegisterDataCapacity(1), 1)}});
       },
       // The 2015 bytes left after the fixed part hold 1007 values: one byte stays unused.
       cp::kMaxSentFrameSize - 1},
      {"three write items", [&] { return BuildWriteRequest(Address(), kClientWriteCode, three); },
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = c.build();
    // Fatal on purpose: a refused build returns an empty frame, and the checks below index into
    // it.
    ASSERT_EQ(frame.size(), c.size);
    const cp::FrameProbe probe = cp::ProbeFrame(frame.data(), frame.size());
    EXPECT_EQ(probe.kind, cp::FrameProbe::Kind::Frame);
    EXPECT_EQ(probe.length, frame.size());
    const auto header = ReadHeader(frame);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->address.request_id, Address().request_id);
    EXPECT_EQ(header->address.echo_word, Address().echo_word);
    EXPECT_EQ(header->address.device, Address().device);
    EXPECT_EQ(frame[cp::kReservedOffset], 0);
  }
}

TEST(WireFrames, LimitsRefuseRatherThanTruncate) {
  // One step past the largest counts accepted above, which are 255 ranges and 3 write items.
  EXPECT_TRUE(BuildReadRequest(Address(), kClientReadCode, Ranges(256)).empty());
  EXPECT_TRUE(BuildWriteRequest(Address(), kClientWriteCode, std::vector<WriteItem>(4)).empty());
  // The capacity is shared by both blocks: capacity - 1 values plus 1 fill the frame exactly, and
  // the value added afterwards is one too many.
  const size_t capacity = RegisterDataCapacity(2);
  std::vector<RegisterBlock> fits{{0, std::vector<uint16_t>(capacity - 1)}, {9, {1}}};
  EXPECT_FALSE(BuildRegisterData(Address(), fits).empty());
  fits[1].values.push_back(2);
  EXPECT_TRUE(BuildRegisterData(Address(), fits).empty());
}

TEST(WireFrames, StampRequestIdKeepsTheFrameValid) {
  Frame frame = BuildReadRequest(Address(), kClientReadCode, Ranges(3));
  // The id changes after the frame was sealed, so stamping must leave a frame that ProbeFrame
  // still accepts, with the ranges untouched.
  StampRequestId(frame, 77);
  EXPECT_EQ(ReadHeader(frame)->address.request_id, 77u);
  EXPECT_EQ(cp::ProbeFrame(frame.data(), frame.size()).kind, cp::FrameProbe::Kind::Frame);
  EXPECT_EQ(ParseReadRequest(frame), Ranges(3));
}

TEST(WireFrames, PayloadsRoundTrip) {
  // Covers the highest address, the highest value and a block without values; the unsorted
  // addresses show that order is kept.
  const std::vector<RegisterBlock> blocks{{5, {1, 2, 3}}, {65535, {0xFFFF}}, {100, {}}};
  EXPECT_EQ(ParseRegisterData(BuildRegisterData(Address(), blocks)), blocks);
  const std::vector<WriteItem> items{{1, 0xBEEF, 0}, {65535, 0, 0xFFFF}};
  EXPECT_EQ(ParseWriteRequest(BuildWriteRequest(Address(), kClientWriteCode, items)), items);
  EXPECT_EQ(ParseReadRequest(BuildReadRequest(Address(), kClientReadCode, Ranges(30))), Ranges(30));
}

TEST(WireFrames, OnlyTheThreeAnswerCodesAreAuthenticationAnswers) {
  for (uint8_t code : {kAuthAcceptedCode, kAuthWrongPasswordCode, kAuthRefusedCode}) {
    // A read request without ranges serves as a carrier for any function code, since the parser is
    // tested on the code.
    Frame frame = BuildReadRequest(Address(), code, {});
    const auto answer = ParseAuthAnswer(frame);
    ASSERT_TRUE(answer.has_value()) << int(code);
    EXPECT_EQ(answer->header.function_code, code);
  }
  // First a well-formed frame with another code, then 20 zero bytes, fewer than any frame built
  // above; both must give no answer.
  EXPECT_FALSE(ParseAuthAnswer(BuildRegisterData(Address(), {})).has_value());
  EXPECT_FALSE(ParseAuthAnswer(Frame(20, 0)).has_value());
}

}  // namespace
}  // namespace calm_nest::tools
