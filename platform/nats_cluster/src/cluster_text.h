#pragma once

#include <string>
#include <string_view>

namespace calm_nest::nats_cluster {

// Text other nodes send (in headers, claim records, subjects), checked before anything of it is
// used, logged or journalled. Pure.

// The longest node name another node may send.
inline constexpr size_t kMaxNodeName = 64;

// [A-Za-z0-9_.-]{1,64}.
bool ValidNodeName(std::string_view name);
// An IPv4 or IPv6 address as inet_pton reads it.
bool ValidIpAddress(std::string_view text);
// One of the protocols a remote client may speak (kCalmnestProtocol, kModbusTcpProtocol).
bool ValidProtocol(std::string_view protocol);
// `text` with every byte outside printable ASCII shown as '?', cut to `limit` bytes: for a log
// line naming something that came from the bus.
std::string Printable(std::string_view text, size_t limit = 128);

}  // namespace calm_nest::nats_cluster
