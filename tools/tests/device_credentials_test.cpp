/*
 * Checks how device ids, passwords and client keys are read from text and printed, and how the ids
 * of a run of devices are derived from the first one. Most id tests start from kSequence, whose
 * sixteen bytes all differ, so a swapped or misplaced byte shows up in the comparison.
 */
#include "calmnest_tool_lib/device_credentials.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace calm_nest::tools {
namespace {

DeviceId Bytes(std::initializer_list<uint8_t> bytes) {
  DeviceId id;
  std::copy(bytes.begin(), bytes.end(), id.bytes.begin());
  return id;
}

const DeviceId kSequence = Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                  0xBB, 0xCC, 0xDD, 0xEE, 0xFF});

TEST(DeviceIdText, AcceptedSpellingsAllGiveTheBytesInTextOrder) {
  // Case, braces and the placing of hyphens make no difference; the last spelling groups the
  // digits in fours throughout.
  for (const char* text :
       {"00112233445566778899aabbccddeeff", "00112233-4455-6677-8899-AABBCCDDEEFF",
        "{00112233-4455-6677-8899-aabbccddeeff}", "0011-2233-4455-6677-8899-aabb-ccdd-eeff"}) {
    SCOPED_TRACE(text);
    const auto id = ParseDeviceId(text);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, kSequence);
  }
}

TEST(DeviceIdText, RefusesWrongLengthsAndNonHexCharacters) {
  // The last text has the right length of 32 characters and fails only because of its x.
  for (const char* text :
       {"", "00112233445566778899aabbccddeeff00", "00112233445566778899aabbccddee",
        "00112233445566778899aabbccddeefg", "0011223344556677 8899aabbccddeeff",
        "0x112233445566778899aabbccddeeff"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDeviceId(text).has_value());
  }
}

TEST(DeviceIdText, FormatParsesBackToTheSameId) {
  EXPECT_EQ(FormatDeviceId(kSequence), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(ParseDeviceId(FormatDeviceId(kSequence)), kSequence);
}

// Bytes 12, 8, 4 and 0 form one counter, with carries running in that order; the other twelve
// bytes never change.
TEST(DeviceIdAt, CountsInTheLabelBytesWithByte12LeastSignificant) {
  struct Case {
    DeviceId first;
    uint64_t offset;
    DeviceId expected;
  };
  const DeviceId label_bytes_full =
      Bytes({0xFF, 1, 2, 3, 0xFF, 5, 6, 7, 0xFF, 9, 10, 11, 0xFF, 13, 14, 15});
  // In the third case 0xFF + 0x01 leaves 0 in byte 12 and carries 1, so byte 8 becomes 1 + 1 + 1 =
  // 3. The last case overflows all four counting bytes, which wrap to 0.
  const Case cases[] = {
      {kSequence, 0, kSequence},
      {kSequence, 1,
       Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCD, 0xDD,
              0xEE, 0xFF})},
      {Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0xFF, 0, 0, 0}), 0x0101,
       Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0x00, 0, 0, 0})},
      {Bytes({0, 0, 0, 0, 0x01, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0}), 1,
       Bytes({0, 0, 0, 0, 0x02, 0, 0, 0, 0x00, 0, 0, 0, 0x00, 0, 0, 0})},
      {label_bytes_full, 1, Bytes({0, 1, 2, 3, 0, 5, 6, 7, 0, 9, 10, 11, 0, 13, 14, 15})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatDeviceId(c.first) + " + " + std::to_string(c.offset));
    EXPECT_EQ(DeviceIdAt(c.first, c.offset), c.expected);
  }
}

// The dashboard tells devices apart by their label; a run of devices must not share one.
TEST(DeviceIdAt, DevicesOfOneRunHaveLabelsOfTheirOwn) {
  std::set<std::string> labels;
  // With 300 devices byte 12 must carry: it starts at 0xCC and overflows at the 52nd step, so
  // labels built from that byte alone would repeat.
  for (uint64_t k = 0; k < 300; ++k) labels.insert(DeviceIdAt(kSequence, k).Label());
  EXPECT_EQ(labels.size(), 300u);
}

TEST(PasswordField, TextIsZeroPaddedAndLimitedTo36Bytes) {
  const auto field = MakePasswordField("c2VjcmV0");
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(std::string(field->begin(), field->begin() + 8), "c2VjcmV0");
  EXPECT_TRUE(std::all_of(field->begin() + 8, field->end(), [](uint8_t b) { return b == 0; }));

  // A password of the full 36 bytes leaves no room for a terminating zero, so readers of the field
  // cannot count on one.
  const std::string longest(kPasswordSize, 'A');
  const auto full = MakePasswordField(longest);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(std::string(full->begin(), full->end()), longest);
  EXPECT_FALSE(MakePasswordField(longest + "A").has_value());
  EXPECT_EQ(MakePasswordField(""), PasswordField{});
}

TEST(ClientKeyText, HexWithOptionalSeparatorsRoundTrips) {
  // Colons and hyphens may be mixed. Braces are refused below, unlike in a device id, and so are
  // sixteen digits, which give only half a key.
  const auto key = ParseClientKey("01:23:45:67:89:ab:cd:ef-00-11-22-33-44-55-66-77");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(FormatClientKey(*key), "0123456789ABCDEF0011223344556677");
  EXPECT_EQ(ParseClientKey(FormatClientKey(*key)), key);
  EXPECT_FALSE(ParseClientKey("0123456789abcdef").has_value());
  EXPECT_FALSE(ParseClientKey("{0123456789abcdef0011223344556677}").has_value());
}

// Catches a generator that returns a constant or starts from the same state at each call.
TEST(ClientKeyText, RandomKeysDiffer) { EXPECT_NE(RandomClientKey(), RandomClientKey()); }

}  // namespace
}  // namespace calm_nest::tools
