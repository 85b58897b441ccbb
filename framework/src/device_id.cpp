#include "calm_nest/device_id.h"

#include <algorithm>
#include <cstring>

namespace calm_nest {

namespace {

constexpr size_t kShortSourceStride = 4;

// Final avalanche step of MurmurHash3 (keyless, bijective on 32 bits).
uint32_t Mix32(uint32_t value) {
  value ^= value >> 16;
  value *= 0x85EBCA6Bu;
  value ^= value >> 13;
  value *= 0xC2B2AE35u;
  value ^= value >> 16;
  return value;
}

uint64_t Mix64(uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDull;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ull;
  value ^= value >> 33;
  return value;
}

}  // namespace

DeviceId DeviceId::FromBytes(const uint8_t* data) {
  DeviceId id;
  std::memcpy(id.bytes.data(), data, kSize);
  return id;
}

bool DeviceId::IsZero() const {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Packs bytes 0, 4, 8 and 12, lowest first, so 9, 0, 0, 0 gathers to 9 before mixing.
uint32_t DeviceId::ShortForm() const {
  uint32_t gathered = 0;
  for (size_t i = 0; i < 4; ++i) {
    gathered |= static_cast<uint32_t>(bytes[i * kShortSourceStride]) << (8 * i);
  }
  return Mix32(gathered);
}

std::string DeviceId::Label() const {
  return "ID: [" + std::to_string(ShortHigh()) + ", " + std::to_string(ShortLow()) + "]";
}

std::string DeviceId::BracedShortForm() const {
  return "{high = " + std::to_string(ShortHigh()) + " low = " + std::to_string(ShortLow()) + "}";
}

std::string DeviceId::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  constexpr int kNibbleBits = 4;
  constexpr uint8_t kNibbleMask = 0x0F;
  std::string text;
  text.reserve(kSize * 2);
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> kNibbleBits];
    text += kDigits[byte & kNibbleMask];
  }
  return text;
}

size_t DeviceIdHash::operator()(const DeviceId& id) const noexcept {
  uint64_t low = 0;
  uint64_t high = 0;
  std::memcpy(&low, id.bytes.data(), sizeof(low));
  std::memcpy(&high, id.bytes.data() + sizeof(low), sizeof(high));
  // Mix64 maps zero to zero; the added constant keeps an all-zero high half from doing so.
  return static_cast<size_t>(Mix64(low ^ Mix64(high + 0x9E3779B97F4A7C15ull)));
}

}  // namespace calm_nest
