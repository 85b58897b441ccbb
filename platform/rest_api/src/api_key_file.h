#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calm_nest::rest_api {

// The API keys file: one key a line, "name scope sha256hex", where scope is "read" or "write" and
// the digest is the SHA-256 of the key text in 64 lower-case hex digits. Blank lines and lines
// starting with '#' are skipped. Only digests are stored; a key is shown once, when it is made.
//
// Pure functions and plain values; shared by the server and the calmnest-apikey tool.

enum class KeyScope { Read, Write };

inline constexpr size_t kKeyRandomBytes = 32;
inline constexpr size_t kDigestBytes = 32;
inline constexpr size_t kMaxKeyNameLength = 64;

using KeyDigest = std::array<uint8_t, kDigestBytes>;

struct ApiKeyEntry {
  std::string name;
  KeyScope scope = KeyScope::Read;
  KeyDigest digest{};
};

struct ParsedKeyFile {
  std::vector<ApiKeyEntry> entries;
  // 1-based numbers of the lines that could not be read; their text is never reported, since it
  // may hold a digest.
  std::vector<size_t> bad_lines;
};

ParsedKeyFile ParseKeyFile(std::string_view text);
// "name scope hex\n".
std::string FormatKeyLine(const ApiKeyEntry& entry);

std::string_view ScopeName(KeyScope scope);
std::optional<KeyScope> ParseScope(std::string_view text);
// Letters, digits, '.', '_' and '-', 1 to kMaxKeyNameLength characters.
bool IsValidKeyName(std::string_view name);

KeyDigest DigestOfKey(std::string_view key);
// kKeyRandomBytes from the system's random generator as unpadded base64url; empty on failure.
std::string GenerateKey();
std::string Base64UrlEncode(const uint8_t* data, size_t size);

}  // namespace calm_nest::rest_api
