/*
 * Checks the identifier as a value: equality and hash must react to a change in any byte, while
 * the short form must react to four of them only. Most short-form expectations are computed from
 * ShortForm itself; the last test adds literal numbers, so a change in the mixing steps is noticed
 * too.
 */
#include "calm_nest/device_id.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace calm_nest {
namespace {

DeviceId Filled(uint8_t first, uint8_t last) {
  DeviceId id;
  id.bytes[0] = first;
  id.bytes[DeviceId::kSize - 1] = last;
  return id;
}

TEST(DeviceIdValue, EqualityAndHashCoverAllSixteenBytes) {
  const DeviceId a = Filled(1, 2);
  EXPECT_EQ(a, Filled(1, 2));
  EXPECT_EQ(DeviceIdHash{}(a), DeviceIdHash{}(Filled(1, 2)));
  for (size_t i = 0; i < DeviceId::kSize; ++i) {
    DeviceId changed = a;
    changed.bytes[i] ^= 0x80;
    EXPECT_FALSE(changed == a) << "byte " << i;
    // A change within one 8-byte half always alters the 64-bit hash because Mix64 is reversible,
    // so with a 64-bit size_t no chance collision can occur here.
    EXPECT_NE(std::hash<DeviceId>{}(changed), std::hash<DeviceId>{}(a)) << "byte " << i;
  }
}

TEST(DeviceIdValue, WorksAsHashSetKey) {
  std::unordered_set<DeviceId> ids;
  for (int i = 0; i < 256; ++i) ids.insert(Filled(static_cast<uint8_t>(i), 7));
  // The loop already inserted this value, so the size must stay 256.
  ids.insert(Filled(3, 7));
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_TRUE(ids.contains(Filled(200, 7)));
  EXPECT_FALSE(ids.contains(Filled(200, 8)));
}

TEST(DeviceIdValue, ZeroIsInvalidAndFromBytesCopiesInOrder) {
  EXPECT_TRUE(DeviceId{}.IsZero());
  EXPECT_FALSE(Filled(0, 1).IsZero());
  uint8_t raw[DeviceId::kSize];
  // Bytes 1 to 16 are all different, so a swapped or missing byte would show.
  for (size_t i = 0; i < DeviceId::kSize; ++i) raw[i] = static_cast<uint8_t>(i + 1);
  const DeviceId id = DeviceId::FromBytes(raw);
  for (size_t i = 0; i < DeviceId::kSize; ++i) EXPECT_EQ(id.bytes[i], i + 1);
}

TEST(DeviceIdShortForm, DependsOnlyOnBytesZeroFourEightAndTwelve) {
  DeviceId base = Filled(9, 9);
  const uint32_t short_form = base.ShortForm();
  for (size_t i = 0; i < DeviceId::kSize; ++i) {
    DeviceId changed = base;
    changed.bytes[i] ^= 0x5A;
    // Mix32 is reversible, so a changed sampled byte is certain to change the result.
    if (i % 4 == 0) {
      EXPECT_NE(changed.ShortForm(), short_form) << "byte " << i;
    } else {
      EXPECT_EQ(changed.ShortForm(), short_form) << "byte " << i;
    }
  }
  EXPECT_EQ(base.Label(), "ID: [" + std::to_string(short_form >> 16) + ", " +
                              std::to_string(short_form & 0xFFFF) + "]");
  EXPECT_EQ(base.BracedShortForm(), "{high = " + std::to_string(short_form >> 16) +
                                        " low = " + std::to_string(short_form & 0xFFFF) + "}");
}

// Worked out by hand from the MurmurHash3 finaliser: the gathered bytes are 0x00000009, which mixes
// to 3262916883 = 49788 * 65536 + 10515.
TEST(DeviceIdShortForm, LiteralIdentifierHasItsLiteralLabel) {
  const DeviceId id = Filled(9, 9);
  EXPECT_EQ(id.ShortForm(), 3262916883u);
  EXPECT_EQ(id.Label(), "ID: [49788, 10515]");
  EXPECT_EQ(id.BracedShortForm(), "{high = 49788 low = 10515}");
}

}  // namespace
}  // namespace calm_nest
