#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest::connection_hub {

// Decodes standard base64 (blanks, line breaks and '=' are skipped). Any other character outside
// the alphabet throws std::invalid_argument.
std::vector<uint8_t> DecodeBase64(const std::string& text);

// The digest kept in the device history: the password bytes without their zero bytes, read as
// base64, hashed with SHA-256, as 64 lower-case hex digits. Throws like DecodeBase64.
std::string PasswordDigest(const std::vector<uint8_t>& password);

// The digest kept for a password that is not base64: the SHA-256 of the password field's bytes as
// they are, zero bytes included, as 64 lower-case hex digits. It cannot equal the digest of a
// base64 password of the same field, whose decoding is shorter than the field.
std::string RawPasswordDigest(const std::vector<uint8_t>& password);

}  // namespace calm_nest::connection_hub
