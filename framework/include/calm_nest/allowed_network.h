#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calm_nest {

// One network of an address allow-list, IPv4 or IPv6, as address bytes and prefix length.
struct AllowedNetwork {
  bool v6 = false;
  std::array<uint8_t, 16> address{};
  uint32_t prefix = 0;
};

// "a.b.c.d/n" or an IPv6 literal with "/n"; a bare address is a network of that one address.
std::optional<AllowedNetwork> ParseNetwork(std::string_view text);
// True when the textual address `ip` lies in one of `networks`. IPv4-mapped IPv6 addresses count
// as their IPv4 address.
bool IsAllowed(const std::vector<AllowedNetwork>& networks, const std::string& ip);

}  // namespace calm_nest
