/*
 * Encrypts a password for one device, reply subject and moment, and turns the answer to it into
 * text and back. SealAdmission and OpenAdmission are thin layers over Seal and Unseal: both pass
 * the same list of context parts, so changing the list or its order on one side makes the other
 * refuse every request. Nothing is kept between calls; key and clock come from the caller. Failure
 * is told by value: an empty string from Seal, nothing from Unseal and OpenAdmission.
 */
#include "admission.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace calm_nest::nats_cluster {

namespace {

// GCM's default nonce length in OpenSSL, which is why neither init call below sets one.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr std::string_view kAdmissionPurpose = "admission";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The associated data: every part preceded by its length, so that bytes moved from one part to
// the next change it.
std::string Context(std::initializer_list<std::string_view> parts) {
  std::string context;
  for (const std::string_view part : parts) {
    uint64_t size = part.size();
    // Eight bytes, low byte first, whatever the machine: a part of 300 bytes is preceded by 2C 01
    // and six zeros. "ab","c" and "a","bc" thus give different data.
    for (int byte = 0; byte < 8; ++byte) {
      context.push_back(static_cast<char>(size & 0xFF));
      size >>= 8;
    }
    context.append(part);
  }
  return context;
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string Seal(const KeyBytes& key, std::string_view plain,
                 std::initializer_list<std::string_view> context) {
  // GCM does not pad, so 5 plain bytes give 33: nonce at 0 to 11, ciphertext at 12 to 16, tag at
  // 17 to 32.
  std::string sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The nonce goes straight to the front of the result, where the init call reads it. It must be
  // new for each call: GCM loses both secrecy and proof when a nonce repeats under one key.
  if (RAND_bytes(out, kNonceBytes) != 1) return {};
  const std::string aad = Context(context);
  CipherContext cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int final_written = 0;
  // The order matters: associated data first (null output), then the text, then the tag, which
  // exists only after the final call. The second update overwrites `written`, so the final call's
  // offset counts ciphertext alone.
  if (!cipher ||
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), out) != 1 ||
      EVP_EncryptUpdate(cipher.get(), nullptr, &written, Bytes(aad),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(cipher.get(), out + kNonceBytes, &written, Bytes(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), out + kNonceBytes + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          out + kNonceBytes + plain.size()) != 1) {
    return {};
  }
  return sealed;
}

std::optional<std::string> Unseal(const KeyBytes& key, std::string_view sealed,
                                  std::initializer_list<std::string_view> context) {
  // Keeps the subtraction below from wrapping around. Exactly 28 bytes pass and stand for an empty
  // plain text.
  if (sealed.size() < kNonceBytes + kTagBytes) return std::nullopt;
  const size_t size = sealed.size() - kNonceBytes - kTagBytes;
  const auto* in = Bytes(sealed);
  const std::string aad = Context(context);
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherContext cipher(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int written = 0;
  int final_written = 0;
  // OpenSSL reads the expected tag but declares it writable.
  unsigned char tag[kTagBytes];
  std::copy(in + kNonceBytes + size, in + kNonceBytes + size + kTagBytes, tag);
  // The final call compares the tag, so the tag must be set before it. Until it succeeds `plain`
  // holds unproven bytes, which is why they are dropped on any failure.
  if (!cipher ||
      EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) != 1 ||
      EVP_DecryptUpdate(cipher.get(), nullptr, &written, Bytes(aad),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(cipher.get(), out, &written, in + kNonceBytes, static_cast<int>(size)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(cipher.get(), out + written, &final_written) != 1) {
    return std::nullopt;
  }
  return plain;
}

SealedAdmission SealAdmission(const KeyBytes& key, std::string_view device_key,
                              std::string_view reply, std::time_t now,
                              const std::vector<uint8_t>& password) {
  SealedAdmission sealed;
  // The same text is sent and bound, so the receiver binds what it received without formatting a
  // number again.
  sealed.time = std::to_string(static_cast<int64_t>(now));
  sealed.body =
      Seal(key, std::string_view(reinterpret_cast<const char*>(password.data()), password.size()),
           {kAdmissionPurpose, device_key, reply, sealed.time});
  return sealed;
}

std::optional<std::vector<uint8_t>> OpenAdmission(const KeyBytes& key, std::string_view device_key,
                                                  std::string_view reply, const std::string& time,
                                                  std::string_view body, std::time_t now) {
  int64_t sealed_at = 0;
  const auto [end, error] = std::from_chars(time.data(), time.data() + time.size(), sealed_at);
  // The whole text must be a number: an empty one or "12x" is refused.
  if (error != std::errc() || end != time.data() + time.size()) return std::nullopt;
  const int64_t age = static_cast<int64_t>(now) - sealed_at;
  // The age is negative when the sender's clock is ahead, hence both directions; 30 seconds either
  // way pass, 31 do not. The time is not yet proven here, but Unseal binds its text, so an altered
  // one fails there.
  if (age > kAdmissionWindow.count() || -age > kAdmissionWindow.count()) return std::nullopt;
  const auto plain = Unseal(key, body, {kAdmissionPurpose, device_key, reply, time});
  if (!plain) return std::nullopt;
  return std::vector<uint8_t>(plain->begin(), plain->end());
}

std::string_view AdmissionText(RemoteAdmission admission) {
  switch (admission) {
    case RemoteAdmission::Admitted:
      return "admitted";
    case RemoteAdmission::WrongPassword:
      return "wrong_password";
    case RemoteAdmission::DeviceAway:
      break;
  }
  return "device_away";
}

std::optional<RemoteAdmission> ParseAdmission(std::string_view text) {
  // Compares with AdmissionText's own words, so the two directions cannot drift apart. A new
  // enumerator must join this list, or its text parses to nothing.
  for (const RemoteAdmission admission :
       {RemoteAdmission::Admitted, RemoteAdmission::WrongPassword, RemoteAdmission::DeviceAway}) {
    if (text == AdmissionText(admission)) return admission;
  }
  return std::nullopt;
}

}  // namespace calm_nest::nats_cluster
