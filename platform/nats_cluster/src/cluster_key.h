#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace calm_nest::nats_cluster {

// The cluster's shared secret: the contents of a file every node has a copy of, at least this many
// bytes (trailing line ends are not part of it, so `openssl rand -hex 32 > key` works as well as
// raw random bytes). A node holding it is a member of the cluster; nothing on the bus is believed
// without a proof made with it.
inline constexpr size_t kMinClusterKeyBytes = 32;

using KeyBytes = std::array<uint8_t, 32>;

// Keys for separate purposes, each derived from the secret by HKDF-SHA256 under its own label, so
// that a proof made for one purpose is never accepted for another. Plain value.
struct ClusterKeys {
  KeyBytes messages{};  // HMAC of every message a node publishes
  KeyBytes claims{};    // HMAC of the claim records in the ownership bucket
  KeyBytes seal{};      // AES-256-GCM of secrets one node hands another
  KeyBytes links{};     // the pre-shared key of the direct links between nodes
  friend bool operator==(const ClusterKeys&, const ClusterKeys&) = default;
};

ClusterKeys DeriveClusterKeys(std::string_view secret);

// The keys from the file at `path`, or a one-line error naming the file and what is wrong: it
// cannot be read, is shorter than kMinClusterKeyBytes, or grants any access to group or others
// (the secret must stay the service user's own).
struct ClusterKeyResult {
  std::optional<ClusterKeys> keys;
  std::string error;
};
ClusterKeyResult LoadClusterKey(const std::string& path);

// The contents of the secret file at `path` that setting `key` names, without trailing line ends,
// or a one-line error naming both: the file cannot be read, or it grants any access to group or
// others. The caller cleanses the text when it is done with it.
struct SecretFileResult {
  std::optional<std::string> text;
  std::string error;
};
SecretFileResult ReadSecretFile(const std::string& key, const std::string& path);

// HMAC-SHA256 with `key` over `parts`, each preceded by its length as 8 bytes, so that bytes moved
// from one part to the next change the result.
KeyBytes Mac(const KeyBytes& key, std::initializer_list<std::string_view> parts);

// Whether `size` bytes at `a` and `b` are equal, in time independent of where they differ.
bool SameBytes(const void* a, const void* b, size_t size);

// Lower-case hex of `size` bytes, and back (nothing for text that is not even-length hex).
std::string ToHex(const uint8_t* data, size_t size);
std::optional<std::string> FromHex(std::string_view hex);

}  // namespace calm_nest::nats_cluster
