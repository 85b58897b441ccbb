#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calm_nest::nats_cluster {

// The public key ("U...") of a NATS user's nkey seed ("SU..."), as the NATS server's `nkey` user
// entry names it and the client sends it when it signs the server's nonce; nothing for text that
// is not a user seed (wrong alphabet, length, prefix or checksum). Pure; the seed is not kept.
//
//   seed:   base32( 0x95 | 0x00 | 32-byte Ed25519 seed | CRC-16/XMODEM, little-endian )
//   public: base32( 0xA0 | 32-byte Ed25519 public key  | CRC-16/XMODEM, little-endian )
std::optional<std::string> NKeyPublicKey(std::string_view seed);

}  // namespace calm_nest::nats_cluster
