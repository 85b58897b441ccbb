/*
 * Checks the text DescribeRegisterWrite builds from the writer, the device and the written
 * registers. Device and Items make the inputs, and the cases sit on both sides of the
 * kListedWriteRegisters limit.
 */
#include "register_write_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calm_nest::rest_api::test {
namespace {

DeviceId Device() {
  DeviceId id;
  // Byte i shows i in both hex digits, 15 * 0x11 = 0xff being the largest, which gives the
  // 0011...eeff text expected below.
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(i * 0x11);
  return id;
}

// Addresses count up from first and values from 0, so Items(7, 8) reads 7=0 to 14=7.
std::vector<RegisterItem> Items(uint16_t first, size_t count) {
  std::vector<RegisterItem> items;
  for (size_t i = 0; i < count; ++i) {
    items.push_back({static_cast<uint16_t>(first + i), static_cast<uint16_t>(i), 0});
  }
  return items;
}

struct WriteCase {
  const char* who;
  std::vector<RegisterItem> items;
  const char* text;
};

// Short writes are listed register by register; one longer than kListedWriteRegisters by its first
// address and count, so the line stays short.
TEST(RegisterWriteText, ListsShortWritesAndSumsUpLongOnes) {
  const std::string device = "device 00112233445566778899aabbccddeeff: ";
  const WriteCase cases[] = {
      {"key \"admin\"", {{100, 5, 0}, {101, 65535, 0}}, "2 registers 100=5 101=65535"},
      {"mqtt", Items(7, kListedWriteRegisters), "8 registers 7=0 8=1 9=2 10=3 11=4 12=5 13=6 14=7"},
      {"mqtt", Items(200, kListedWriteRegisters + 1), "9 registers from 200"},
      {"mqtt", Items(0, 120), "120 registers from 0"},
  };
  for (const WriteCase& c : cases) {
    EXPECT_EQ(DescribeRegisterWrite(c.who, Device(), c.items),
              std::string(c.who) + " wrote " + device + c.text);
  }
}

}  // namespace
}  // namespace calm_nest::rest_api::test
