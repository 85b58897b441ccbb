/*
 * Computes lower-case SHA-256 hex digests of password bytes, either of their base64 decoding or of
 * the bytes as they stand. PasswordDigest drops zero bytes, decodes the rest and hashes the
 * result, while RawPasswordDigest hashes its input directly. A table built at compile time gives
 * each byte value its six bits or one of two negative markers.
 */
#include "password_digest.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace calm_nest::connection_hub {

namespace {

constexpr const char* kIllegalBase64 =
    "This contains characters not legal in a base64 encoded string.";
constexpr int kNotInAlphabet = -1;
constexpr int kSkipped = -2;

constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (int& entry : table) entry = kNotInAlphabet;
  constexpr const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The cast to unsigned keeps the index in 0..255 where char is signed; DecodeBase64 casts the
  // same way.
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  for (char skipped : {' ', '\t', '\r', '\n', '='}) table[static_cast<uint8_t>(skipped)] = kSkipped;
  return table;
}

constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

}  // namespace

std::vector<uint8_t> DecodeBase64(const std::string& text) {
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() * 3 / 4);
  // Holds bits not yet written out. For "QUI=": Q=16 and U=20 make 1044 in 12 bits, 1044 >> 4
  // gives 65 and leaves 4; I=8 makes 264 in 10 bits, 264 >> 2 gives 66.
  uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text) {
    const int value = kDecodeTable[static_cast<uint8_t>(c)];
    if (value == kSkipped) continue;
    if (value == kNotInAlphabet) throw std::invalid_argument(kIllegalBase64);
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // Fewer than eight leftover bits are dropped without an error.
  return bytes;
}

namespace {

std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest_size);
  for (unsigned int i = 0; i < digest_size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

std::string PasswordDigest(const std::vector<uint8_t>& password) {
  std::string text;
  for (uint8_t byte : password) {
    if (byte != 0) text.push_back(static_cast<char>(byte));
  }
  return Sha256Hex(DecodeBase64(text));
}

std::string RawPasswordDigest(const std::vector<uint8_t>& password) { return Sha256Hex(password); }

}  // namespace calm_nest::connection_hub
