/*
 * Turns a NATS user seed in base32 into the matching public key, also in base32. The seed is
 * decoded, its type bits and checksum are verified, and OpenSSL derives the Ed25519 public key,
 * which gets its own prefix and checksum before it is encoded. Input that fails a check yields
 * nullopt.
 */
#include "nkey_seed.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace calm_nest::nats_cluster {

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr unsigned kBase32Bits = 5;
constexpr size_t kKeyBytes = 32;
constexpr size_t kCrcBytes = 2;
// The first byte of a seed is kSeedPrefix with the top three bits of the key type; the second
// holds the type's low five bits in its top bits.
constexpr uint8_t kSeedPrefix = 18 << 3;
constexpr uint8_t kUserPrefix = 20 << 3;
constexpr uint8_t kPrefixMask = 0xF8;
constexpr uint16_t kCrcPolynomial = 0x1021;

// Starts at 0 and works from the highest bit: the single byte 0x01 reaches 0x8000 after seven
// shifts, and the eighth gives 0x1021.
uint16_t Crc16(const uint8_t* bytes, size_t size) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint16_t>(bytes[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ kCrcPolynomial : crc << 1);
    }
  }
  return crc;
}

// Low byte first, the order in which NKeyPublicKey reads it: 0x1234 is appended as 0x34, 0x12.
void AppendCrc(std::vector<uint8_t>& bytes) {
  const uint16_t crc = Crc16(bytes.data(), bytes.size());
  bytes.push_back(static_cast<uint8_t>(crc & 0xFF));
  bytes.push_back(static_cast<uint8_t>(crc >> 8));
}

std::optional<std::vector<uint8_t>> FromBase32(std::string_view text) {
  std::vector<uint8_t> bytes;
  uint32_t buffer = 0;
  unsigned bits = 0;
  for (const char c : text) {
    const size_t value = kBase32.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    buffer = (buffer << kBase32Bits) | static_cast<uint32_t>(value);
    bits += kBase32Bits;
    // "SU" has the values 18 and 20, together the ten bits of 596; shifting out the 2 surplus bits
    // gives 0x95. Bits left after the last character are dropped.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  return bytes;
}

std::string ToBase32(const std::vector<uint8_t>& bytes) {
  std::string text;
  uint32_t buffer = 0;
  unsigned bits = 0;
  for (const uint8_t byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= kBase32Bits) {
      bits -= kBase32Bits;
      text.push_back(kBase32[(buffer >> bits) & 0x1F]);
    }
  }
  if (bits > 0) text.push_back(kBase32[(buffer << (kBase32Bits - bits)) & 0x1F]);
  return text;
}

}  // namespace

std::optional<std::string> NKeyPublicKey(std::string_view seed) {
  auto raw = FromBase32(seed);
  constexpr size_t kSeedBytes = 2 + kKeyBytes;
  if (!raw || raw->size() != kSeedBytes + kCrcBytes) return std::nullopt;
  const uint8_t* bytes = raw->data();
  const uint16_t crc = static_cast<uint16_t>(bytes[kSeedBytes] | bytes[kSeedBytes + 1] << 8);
  // With the bytes 0x95 and 0x00, the low three bits of the first (5) shift up to 0xA0, which
  // equals kUserPrefix.
  const uint8_t type = static_cast<uint8_t>((bytes[0] & ~kPrefixMask) << 5 | bytes[1] >> 3);
  const bool user_seed = (bytes[0] & kPrefixMask) == kSeedPrefix && type == kUserPrefix;
  std::optional<std::string> result;
  if (user_seed && Crc16(bytes, kSeedBytes) == crc) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes + 2, kKeyBytes),
        EVP_PKEY_free);
    std::vector<uint8_t> public_key(1 + kKeyBytes);
    size_t size = kKeyBytes;
    public_key[0] = kUserPrefix;
    if (key && EVP_PKEY_get_raw_public_key(key.get(), public_key.data() + 1, &size) == 1 &&
        size == kKeyBytes) {
      AppendCrc(public_key);
      result = ToBase32(public_key);
    }
  }
  // Failed checks above leave result empty instead of returning, so they also come through here,
  // where the decoded private key is wiped before its memory is freed.
  OPENSSL_cleanse(raw->data(), raw->size());
  return result;
}

}  // namespace calm_nest::nats_cluster
