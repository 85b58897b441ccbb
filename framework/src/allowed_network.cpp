#include "calm_nest/allowed_network.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "calm_nest/parse_number.h"

namespace calm_nest {

namespace {

constexpr uint32_t kBitsPerByte = 8;
constexpr uint32_t kV4Bits = 32;
constexpr uint32_t kV6Bits = 128;

std::optional<boost::asio::ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::address(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()));
  }
  return address;
}

}  // namespace

std::optional<AllowedNetwork> ParseNetwork(std::string_view text) {
  text = TrimSettingBlanks(text);
  const size_t slash = text.find('/');
  const auto address = ParseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  AllowedNetwork network;
  network.v6 = address->is_v6();
  const uint32_t bits = network.v6 ? kV6Bits : kV4Bits;
  if (network.v6) {
    const auto bytes = address->to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), network.address.begin());
  } else {
    const auto bytes = address->to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), network.address.begin());
  }
  network.prefix = bits;
  if (slash != std::string_view::npos) {
    const auto prefix = ParseDecimal<uint32_t>(text.substr(slash + 1));
    if (!prefix || *prefix > bits) return std::nullopt;
    network.prefix = *prefix;
  }
  return network;
}

bool IsAllowed(const std::vector<AllowedNetwork>& networks, const std::string& ip) {
  const auto parsed = ParseNetwork(ip);
  if (!parsed) return false;
  for (const AllowedNetwork& network : networks) {
    if (network.v6 != parsed->v6) continue;
    bool inside = true;
    for (uint32_t bit = 0; bit < network.prefix && inside; ++bit) {
      const uint32_t byte = bit / kBitsPerByte;
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % kBitsPerByte));
      inside = (network.address[byte] & mask) == (parsed->address[byte] & mask);
    }
    if (inside) return true;
  }
  return false;
}

}  // namespace calm_nest
