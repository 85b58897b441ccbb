/*
 * Turns a shared secret file into four keys bound to separate purposes, and supplies the HMAC,
 * comparison and hex helpers for byte data. Loading a cluster key runs in a fixed order: check and
 * read the file, check the length, derive the keys, then wipe the secret text. The file-reading
 * step also serves other secrets, and then wiping the text falls to its caller. Nothing is kept
 * between calls except the HMAC algorithm handle, fetched on first use.
 */
#include "cluster_key.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace calm_nest::nats_cluster {

namespace {

// Labels of the derived keys. Changing one makes the nodes of two versions reject each other.
constexpr std::string_view kMessagesLabel = "calmnest cluster messages";
constexpr std::string_view kClaimsLabel = "calmnest cluster claims";
constexpr std::string_view kSealLabel = "calmnest cluster seal";
constexpr std::string_view kLinksLabel = "calmnest cluster links";

// The label goes in as the HKDF info input and no salt is given, so it is the label alone that
// makes the keys from one secret differ.
KeyBytes Derive(std::string_view secret, std::string_view label) {
  KeyBytes out{};
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, EVP_KDF_CTX_free);
  if (!context) return out;
  char digest[] = "SHA256";
  // The size 0 tells OpenSSL to measure the digest name itself. The casts are needed because
  // OSSL_PARAM holds non-const pointers; the derivation reads the secret and label without
  // changing them.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()),
                                        label.size()),
      OSSL_PARAM_construct_end()};
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) out.fill(0);
  return out;
}

}  // namespace

ClusterKeys DeriveClusterKeys(std::string_view secret) {
  return {Derive(secret, kMessagesLabel), Derive(secret, kClaimsLabel), Derive(secret, kSealLabel),
          Derive(secret, kLinksLabel)};
}

SecretFileResult ReadSecretFile(const std::string& key, const std::string& path) {
  SecretFileResult result;
  const std::string named = key + " \"" + path + "\"";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    result.error = named + " cannot be read";
    return result;
  }
  // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 and 0400 leave 0.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    result.error = named + " may be read by group or others; allow only its owner (chmod 600)";
    return result;
  }
  std::ifstream file(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that did not open has failbit set and arrives here with empty text.
  if (!file.good() && !file.eof()) {
    OPENSSL_cleanse(text.data(), text.size());
    result.error = named + " cannot be read";
    return result;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Line ends inside the text and trailing spaces stay: "a\nb \r\n" becomes "a\nb ". An empty file
  // gives a present but empty text and no error, so callers that need content must test for it.
  result.text = std::move(text);
  return result;
}

ClusterKeyResult LoadClusterKey(const std::string& path) {
  ClusterKeyResult result;
  SecretFileResult file = ReadSecretFile("Cluster.CLUSTER_KEY_FILE", path);
  if (!file.text) {
    result.error = file.error;
    return result;
  }
  std::string& secret = *file.text;
  // The text is counted as it stands, not decoded: 64 hex digits count as 64 bytes.
  if (secret.size() < kMinClusterKeyBytes) {
    result.error = "Cluster.CLUSTER_KEY_FILE \"" + path + "\" holds " +
                   std::to_string(secret.size()) + " bytes; the cluster key needs at least " +
                   std::to_string(kMinClusterKeyBytes) + " random bytes";
    OPENSSL_cleanse(secret.data(), secret.size());
    return result;
  }
  result.keys = DeriveClusterKeys(secret);
  // The reference points into the result of the read, so this wipes that buffer itself. It must
  // follow the derivation, which reads the same bytes.
  OPENSSL_cleanse(secret.data(), secret.size());
  return result;
}

KeyBytes Mac(const KeyBytes& key, std::initializer_list<std::string_view> parts) {
  KeyBytes out{};
  // Every message a node sends or takes in is proved: the algorithm is looked up once, not per
  // message (a fetched EVP_MAC may make contexts on any thread at once). Kept for the process.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
      mac ? EVP_MAC_CTX_new(mac) : nullptr, EVP_MAC_CTX_free);
  if (!context) return out;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context.get(), key.data(), key.size(), params) != 1) return out;
  for (const std::string_view part : parts) {
    // The length goes in big-endian, so the result does not depend on the machine: a part of 258
    // bytes is preceded by six zero bytes, then 1 and 2. With it {"ab", "c"} and {"a", "bc"} give
    // different input.
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
      length[i] = static_cast<uint8_t>(uint64_t{part.size()} >> (56 - 8 * i));
    EVP_MAC_update(context.get(), length, sizeof length);
    EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  size_t written = 0;
  if (EVP_MAC_final(context.get(), out.data(), &written, out.size()) != 1) out.fill(0);
  return out;
}

bool SameBytes(const void* a, const void* b, size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

std::string ToHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 0x0F]);
  }
  return hex;
}

// Both letter cases are accepted, and one bad digit refuses the whole text. Empty input is valid
// and gives an empty string, which differs from nullopt.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "4f" high is 4 and low is 15, so 4 << 4 | 15 gives the byte 79.
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

}  // namespace calm_nest::nats_cluster
