#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calm_nest/device_id.h"
#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

// How people write what identifies a device and a client on a command line.
//
// A device id is 32 hexadecimal digits, byte 0 first (so "00112233-..." puts 0x00 into byte 0);
// dashes and braces anywhere are ignored, so the 8-4-4-4-12 GUID spelling works too. The text
// order is kept as is: no GUID field is byte-swapped.
std::optional<DeviceId> ParseDeviceId(std::string_view text);
// 8-4-4-4-12 upper-case groups in braces, byte 0 first.
std::string FormatDeviceId(const DeviceId& id);
// `first` plus `offset`, counted in the bytes the server's device label is made from: bytes 12, 8,
// 4 and 0 read as a 32-bit number with byte 12 least significant, wrapping; the others stay.
DeviceId DeviceIdAt(const DeviceId& first, uint64_t offset);

// The password goes into its 36-byte field as text, zero-padded. The server keeps the SHA-256 of
// the text's base64 decoding, so a base64 text is the normal form, but any text up to 36 bytes is
// carried. Nothing when the text is longer.
std::optional<PasswordField> MakePasswordField(std::string_view text);

// A client key is 32 hexadecimal digits; ':' and '-' are ignored.
std::optional<ClientKey> ParseClientKey(std::string_view text);
ClientKey RandomClientKey();
std::string FormatClientKey(const ClientKey& key);

}  // namespace calm_nest::tools
