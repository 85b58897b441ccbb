/*
 * Converts device ids, client keys and passwords between their command-line text and the
 * fixed-size byte arrays the frames carry, and derives the ids of a run of devices from the first
 * one. Both parsers share ParseHexBytes and both formatters share AppendHexByte, so ids and keys
 * follow the same digit rules. The functions keep no state, and text that does not fit yields an
 * empty optional.
 */
#include "calmnest_tool_lib/device_credentials.h"

#include <algorithm>
#include <iterator>
#include <random>

namespace calm_nest::tools {

namespace {

constexpr int kBitsPerByte = 8;
constexpr int kBitsPerHexDigit = 4;
constexpr char kHexDigits[] = "0123456789ABCDEF";
// Digits per group of the 8-4-4-4-12 spelling.
constexpr size_t kGroupSizes[] = {8, 4, 4, 4, 12};

std::optional<int> HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Fills `out` from hexadecimal text, skipping the characters in `ignored`; the digit count must
// match the size exactly.
template <size_t N>
bool ParseHexBytes(std::string_view text, std::string_view ignored, std::array<uint8_t, N>& out) {
  size_t digits = 0;
  for (char c : text) {
    if (ignored.find(c) != std::string_view::npos) continue;
    const auto value = HexValue(c);
    // The count is checked before the write, so a surplus digit fails here instead of indexing
    // past `out`. After a failure `out` may be partly filled; the callers then discard it.
    if (!value || digits >= 2 * N) return false;
    uint8_t& byte = out[digits / 2];
    // The first digit of a pair overwrites the whole byte and the second is OR-ed in: "4F" gives
    // 0x40, then 0x4F.
    byte = static_cast<uint8_t>((digits % 2 == 0) ? (*value << kBitsPerHexDigit) : (byte | *value));
    ++digits;
  }
  return digits == 2 * N;
}

void AppendHexByte(std::string& text, uint8_t byte) {
  text.push_back(kHexDigits[byte >> kBitsPerHexDigit]);
  text.push_back(kHexDigits[byte & 0x0F]);
}

}  // namespace

std::optional<DeviceId> ParseDeviceId(std::string_view text) {
  DeviceId id;
  if (!ParseHexBytes(text, "-{}", id.bytes)) return std::nullopt;
  return id;
}

std::string FormatDeviceId(const DeviceId& id) {
  std::string text = "{";
  size_t byte = 0;
  for (size_t group = 0; group < std::size(kGroupSizes); ++group) {
    if (group != 0) text.push_back('-');
    // Two digits make a byte, so the groups take 4, 2, 2, 2 and 6 bytes, 16 in all.
    for (size_t i = 0; i < kGroupSizes[group] / 2; ++i) AppendHexByte(text, id.bytes[byte++]);
  }
  text.push_back('}');
  return text;
}

DeviceId DeviceIdAt(const DeviceId& first, uint64_t offset) {
  // The server's short label is made from bytes 0, 4, 8 and 12; counting in them gives every
  // device of a run a label of its own.
  constexpr size_t kLabelBytes[] = {12, 8, 4, 0};  // least significant first
  DeviceId id = first;
  uint64_t carry = offset;
  for (size_t i = 0; i < std::size(kLabelBytes) && carry != 0; ++i) {
    uint8_t& byte = id.bytes[kLabelBytes[i]];
    // With byte 12 at 0xF0 and an offset of 300 (0x12C), the sum is 0xF0 + 0x2C = 0x11C: byte 12
    // becomes 0x1C, and the carry of 1 + 1 = 2 goes to byte 8.
    const uint64_t sum = byte + (carry & 0xFF);
    byte = static_cast<uint8_t>(sum);
    carry = (carry >> kBitsPerByte) + (sum >> kBitsPerByte);
  }
  return id;
}

std::optional<PasswordField> MakePasswordField(std::string_view text) {
  if (text.size() > kPasswordSize) return std::nullopt;
  // Zeroed first, so a shorter text ends in zero bytes; a text of the full size leaves no
  // terminator.
  PasswordField field{};
  std::copy(text.begin(), text.end(), field.begin());
  return field;
}

std::optional<ClientKey> ParseClientKey(std::string_view text) {
  ClientKey key{};
  if (!ParseHexBytes(text, ":-", key)) return std::nullopt;
  return key;
}

ClientKey RandomClientKey() {
  std::random_device source;
  // The distribution draws `unsigned` because the standard does not allow it to be instantiated
  // for 8-bit types.
  std::uniform_int_distribution<unsigned> byte(0, UINT8_MAX);
  ClientKey key{};
  for (uint8_t& b : key) b = static_cast<uint8_t>(byte(source));
  return key;
}

std::string FormatClientKey(const ClientKey& key) {
  std::string text;
  for (uint8_t byte : key) AppendHexByte(text, byte);
  return text;
}

}  // namespace calm_nest::tools
