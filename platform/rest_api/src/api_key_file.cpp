/*
 * Turns the text of a keys file into entries and an entry back into a line, and makes and hashes
 * the keys themselves. ParseKeyFile cuts the text into lines and the lines into fields, then
 * accepts a line only if its name, scope and digest all pass their own checks. A new key goes from
 * random bytes through Base64UrlEncode to text, and DigestOfKey gives the value to store for it.
 * No state is kept between calls.
 */
#include "api_key_file.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace calm_nest::rest_api {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for anything that is not a hex digit. Upper case is accepted too, so a digest pasted
// from another tool still parses, though FormatKeyLine writes lower case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length check comes first because the loop reads two characters for each byte without testing
// bounds. The pair "a7" becomes 10 * 16 + 7 = 167.
std::optional<KeyDigest> ParseDigest(std::string_view hex) {
  if (hex.size() != 2 * kDigestBytes) return std::nullopt;
  KeyDigest digest{};
  for (size_t i = 0; i < kDigestBytes; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return digest;
}

// The returned views point into the caller's text and must not outlive it. Counting '\r' as a
// blank lets files with CRLF line ends parse like the rest.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t start = line.find_first_not_of(" \t\r", pos);
    if (start == std::string_view::npos) break;
    const size_t end = line.find_first_of(" \t\r", start);
    fields.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
    pos = end == std::string_view::npos ? line.size() : end;
  }
  return fields;
}

}  // namespace

ParsedKeyFile ParseKeyFile(std::string_view text) {
  ParsedKeyFile parsed;
  size_t number = 0;
  size_t pos = 0;
  // The bound is <= so that the text after the last newline is still handled as a line, even when
  // empty. With no newline left, pos becomes size + 1, which ends the loop.
  while (pos <= text.size()) {
    const size_t end = text.find('\n', pos);
    const std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    // Blank and comment lines are counted as well, so that bad_lines matches what an editor shows.
    ++number;
    const auto fields = Fields(line);
    if (fields.empty() || fields[0].front() == '#') continue;
    std::optional<KeyScope> scope;
    std::optional<KeyDigest> digest;
    if (fields.size() == 3) {
      scope = ParseScope(fields[1]);
      digest = ParseDigest(fields[2]);
    }
    // One bad line does not stop the parse. Repeated names or digests are not checked here, and
    // entries keep the order of the file.
    if (fields.size() != 3 || !IsValidKeyName(fields[0]) || !scope || !digest) {
      parsed.bad_lines.push_back(number);
      continue;
    }
    parsed.entries.push_back({std::string(fields[0]), *scope, *digest});
  }
  return parsed;
}

std::string FormatKeyLine(const ApiKeyEntry& entry) {
  std::string hex;
  hex.reserve(2 * kDigestBytes);
  for (uint8_t byte : entry.digest) {
    hex += kHexDigits[byte >> 4];
    hex += kHexDigits[byte & 0x0F];
  }
  return entry.name + " " + std::string(ScopeName(entry.scope)) + " " + hex + "\n";
}

std::string_view ScopeName(KeyScope scope) { return scope == KeyScope::Write ? "write" : "read"; }

std::optional<KeyScope> ParseScope(std::string_view text) {
  if (text == "read") return KeyScope::Read;
  if (text == "write") return KeyScope::Write;
  return std::nullopt;
}

bool IsValidKeyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameLength) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

KeyDigest DigestOfKey(std::string_view key) {
  KeyDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest.data());
  return digest;
}

std::string GenerateKey() {
  std::array<uint8_t, kKeyRandomBytes> bytes{};
  // The generator can fail; the empty string then returned must not be used as a key.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return Base64UrlEncode(bytes.data(), bytes.size());
}

std::string Base64UrlEncode(const uint8_t* data, size_t size) {
  std::string out;
  // Rounds up to the exact unpadded length: 32 bytes give (128 + 2) / 3 = 43 characters, which are
  // 40 from ten full groups and 3 from the last two bytes.
  out.reserve((size * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
    out += kBase64Url[(n >> 6) & 63];
    out += kBase64Url[n & 63];
  }
  // A leftover byte needs two characters and two leftover bytes need three; the missing low bits
  // are zero. The single byte 0xFF gives indexes 63 and 48, so "_w".
  if (size - i == 1) {
    const uint32_t n = data[i] << 16;
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
  } else if (size - i == 2) {
    const uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
    out += kBase64Url[(n >> 18) & 63];
    out += kBase64Url[(n >> 12) & 63];
    out += kBase64Url[(n >> 6) & 63];
  }
  return out;
}

}  // namespace calm_nest::rest_api
