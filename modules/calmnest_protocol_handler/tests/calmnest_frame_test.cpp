/*
 * Checks the frame checksum and the function that classifies the start of a byte range, mostly
 * through tables of named cases. Small helpers build frames that are cut short, damaged or declare
 * too much, and the probe table places them on both sides of its limits.
 */
#include "calmnest_frame.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "calmnest_test_frames.h"

namespace calm_nest::calmnest_protocol {
namespace {

struct CrcCase {
  const char* name;
  // A std::string and not a C string, because some inputs contain zero bytes.
  std::string input;
  uint16_t expected;
};

void PrintTo(const CrcCase& c, std::ostream* out) { *out << c.name; }

class Crc16ModbusVectors : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc16ModbusVectors, MatchesReferenceValue) {
  const auto& c = GetParam();
  EXPECT_EQ(Crc16Modbus(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()),
            c.expected);
}

// The inputs with zero bytes pass an explicit length, since a plain literal would end at the first
// zero. The empty input returns 0xFFFF, the value the checksum starts from.
INSTANTIATE_TEST_SUITE_P(Known, Crc16ModbusVectors,
                         ::testing::Values(CrcCase{"Check", "123456789", 0x4B37},
                                           CrcCase{"Empty", "", 0xFFFF},
                                           CrcCase{"OneZeroByte", std::string(1, '\0'), 0x40BF},
                                           CrcCase{"ModbusReadRequest",
                                                   std::string("\x01\x03\x00\x00\x00\x0A", 6),
                                                   0xCDC5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameSeal, StoresChecksumLowByteFirst) {
  uint8_t frame[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0};
  // The size includes the two checksum bytes, so the sum covers the nine digits and 0x4B37 lands
  // in the last two places as 0x37, 0x4B.
  SealFrame(frame, sizeof(frame));
  EXPECT_EQ(frame[9], 0x37);
  EXPECT_EQ(frame[10], 0x4B);
}

struct ProbeCase {
  const char* name;
  test::Bytes bytes;
  FrameProbe::Kind kind;
  uint64_t length;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.name; }

class FrameProbeTable : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(FrameProbeTable, ClassifiesTheStartOfTheRange) {
  const auto& c = GetParam();
  const FrameProbe probe = ProbeFrame(c.bytes.data(), c.bytes.size());
  EXPECT_EQ(probe.kind, c.kind);
  // A length is compared only for the two kinds that describe a whole frame; the 0 in the other
  // rows is a filler.
  if (c.kind == FrameProbe::Kind::Frame || c.kind == FrameProbe::Kind::BadChecksum) {
    EXPECT_EQ(probe.length, c.length);
  }
}

// Builds a bare header with a declared length and nothing else. Whether that is too much or just
// incomplete depends on the number: 2048 needs more data, 2049 is refused.
test::Bytes Oversize(uint16_t declared) {
  test::Bytes bytes(kMinFrameSize, 0);
  WriteU16(bytes.data() + kByteDataLengthOffset, declared);
  return bytes;
}

test::Bytes Truncated(const test::Bytes& frame, size_t size) {
  return test::Bytes(frame.begin(), frame.begin() + static_cast<long>(size));
}

test::FrameLayout Corrupt(size_t size) {
  test::FrameLayout layout;
  layout.size = size;
  layout.corrupt_checksum = true;
  return layout;
}

// A 63-byte frame is complete but only looked at once 64 bytes are there.
test::Bytes WithExtraByte(test::Bytes frame) {
  frame.push_back(0xEE);
  return frame;
}

// A frame is 6 bytes longer than its declared length, so the largest declaration, 2048, matches
// the largest frame, 2054. A bad checksum still yields the length, 80 here, which lets a caller
// step over the damaged frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameProbeTable,
    ::testing::Values(
        ProbeCase{"Minimal", test::MakeFrame(64), FrameProbe::Kind::Frame, 64},
        ProbeCase{"Largest", test::MakeFrame(2054), FrameProbe::Kind::Frame, 2054},
        ProbeCase{"Short63Alone", test::MakeFrame(63), FrameProbe::Kind::NeedMore, 0},
        ProbeCase{"Short63Plus1", WithExtraByte(test::MakeFrame(63)), FrameProbe::Kind::Frame, 63},
        ProbeCase{"Incomplete", Truncated(test::MakeFrame(100), 99), FrameProbe::Kind::NeedMore, 0},
        ProbeCase{"Declared2048", Oversize(2048), FrameProbe::Kind::NeedMore, 0},
        ProbeCase{"Declared2049", Oversize(2049), FrameProbe::Kind::Oversize, 0},
        ProbeCase{"Declared65535", Oversize(65535), FrameProbe::Kind::Oversize, 0},
        ProbeCase{"BadChecksum", test::MakeFrame(Corrupt(80)), FrameProbe::Kind::BadChecksum, 80}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calm_nest::calmnest_protocol
