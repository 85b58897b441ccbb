/*
 * Judges a prefix of a connection's bytes and keeps no state between calls, so a caller whose
 * header is still arriving passes the whole prefix again once it has grown. ParseProxyHeader
 * chooses the text or the binary form by the opening bytes and hands over only when that opening
 * is complete, which ParseV1 and ParseV2 rely on. Both work out where the header ends before they
 * read addresses, and both report through Done or Invalid; a default ProxyParse means more bytes
 * are needed.
 */
#include "proxy_header.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <vector>

#include "calm_nest/parse_number.h"

namespace calm_nest::network {

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// Offsets from the start of the header, signature included. The byte at 12 holds two values: 0x21
// masks to version 0x20 and command 0x01.
constexpr size_t kV2VersionCommand = 12;
constexpr size_t kV2Family = 13;
constexpr size_t kV2Length = 14;
constexpr uint8_t kV2Version = 0x20;
constexpr uint8_t kV2VersionMask = 0xF0;
constexpr uint8_t kV2CommandMask = 0x0F;
constexpr uint8_t kV2Local = 0x00;
constexpr uint8_t kV2Proxy = 0x01;
constexpr uint8_t kV2TcpOverIpv4 = 0x11;
constexpr uint8_t kV2TcpOverIpv6 = 0x21;
constexpr size_t kIpv4Bytes = 4;
constexpr size_t kIpv6Bytes = 16;
constexpr size_t kPortBytes = 2;
constexpr size_t kV1Fields = 6;  // PROXY, family, source, destination, source port, port

ProxyParse Invalid(std::string error) {
  ProxyParse parse;
  parse.status = ProxyParse::Status::kInvalid;
  parse.error = std::move(error);
  return parse;
}

// Leaving out `header` yields one with has_address false, which tells the caller to keep the
// socket's endpoints.
ProxyParse Done(size_t consumed, ProxyHeader header = {}) {
  ProxyParse parse;
  parse.status = ProxyParse::Status::kDone;
  parse.consumed = consumed;
  parse.header = std::move(header);
  return parse;
}

// True when `bytes` begins as `pattern` does, as far as either goes.
bool StartsAs(std::span<const uint8_t> bytes, std::span<const uint8_t> pattern) {
  // Comparing the shorter length lets "PRO" pass as a possible beginning while "GET" fails at
  // once. A match therefore doesn't mean the pattern is complete; the caller checks the size.
  const size_t n = std::min(bytes.size(), pattern.size());
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), pattern.begin());
}

// Network byte order: 0x20 0xFB gives 0x20FB, which is 8443.
uint16_t BigEndian16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

// Two spaces in a row yield an empty field, so a doubled space makes the field count wrong instead
// of being skipped. The views point into the caller's bytes.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

ProxyParse ParseV1(std::span<const uint8_t> bytes) {
  // Looking no further than the limit means a CR LF that ends beyond it counts as missing.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()),
                              std::min(bytes.size(), kMaxProxyV1Bytes));
  const size_t end = text.find(kCrLf);
  if (end == std::string_view::npos) {
    // 106 bytes without an end may still be completed by one more; 107 can't.
    if (text.size() >= kMaxProxyV1Bytes) {
      return Invalid("PROXY v1 header without its end within " + std::to_string(kMaxProxyV1Bytes) +
                     " bytes");
    }
    return {};
  }
  const std::vector<std::string_view> fields = SplitSpaces(text.substr(0, end));
  const size_t consumed = end + kCrLf.size();
  // Tested before the field count because whatever follows UNKNOWN is ignored: "PROXY UNKNOWN\r\n"
  // is complete with 15 bytes consumed.
  if (fields.size() >= 2 && fields[1] == "UNKNOWN") return Done(consumed);
  if (fields.size() != kV1Fields || (fields[1] != "TCP4" && fields[1] != "TCP6")) {
    return Invalid("PROXY v1 header is not TCP4, TCP6 or UNKNOWN with four fields");
  }
  const bool v6 = fields[1] == "TCP6";
  ProxyHeader header;
  header.has_address = true;
  for (const auto& [field, out] :
       {std::pair{fields[2], &header.source_ip}, std::pair{fields[3], &header.destination_ip}}) {
    boost::system::error_code error;
    // The error_code overload reports bad text without throwing. The family is compared too, so an
    // IPv6 address under TCP4 is refused.
    const auto address = boost::asio::ip::make_address(std::string(field), error);
    if (error || address.is_v6() != v6) {
      return Invalid("PROXY v1 header has a bad " + std::string(fields[1]) + " address");
    }
    *out = address.to_string();
  }
  const auto source_port = ParseDecimal<uint16_t>(fields[4]);
  const auto destination_port = ParseDecimal<uint16_t>(fields[5]);
  if (!source_port || !destination_port) return Invalid("PROXY v1 header has a bad port");
  header.source_port = *source_port;
  header.destination_port = *destination_port;
  return Done(consumed, std::move(header));
}

// The caller must guarantee N readable bytes at `at`. The branch is chosen at compile time because
// each asio address class accepts only an array of its own size.
template <size_t N>
std::string AddressText(const uint8_t* at) {
  std::array<uint8_t, N> raw{};
  std::copy(at, at + N, raw.begin());
  if constexpr (N == kIpv4Bytes) {
    return boost::asio::ip::address_v4(raw).to_string();
  } else {
    return boost::asio::ip::address_v6(raw).to_string();
  }
}

// Reads 2 * N + 4 bytes without checking; ParseV2 has compared the length first. For IPv4 the
// fields start at 0, 4, 8 and 10, for IPv6 at 0, 16, 32 and 34.
template <size_t N>
ProxyHeader V2Addresses(const uint8_t* payload) {
  ProxyHeader header;
  header.has_address = true;
  header.source_ip = AddressText<N>(payload);
  header.destination_ip = AddressText<N>(payload + N);
  header.source_port = BigEndian16(payload + 2 * N);
  header.destination_port = BigEndian16(payload + 2 * N + kPortBytes);
  return header;
}

ProxyParse ParseV2(std::span<const uint8_t> bytes) {
  if (bytes.size() < kProxyV2FixedBytes) return {};
  const uint8_t version_command = bytes[kV2VersionCommand];
  if ((version_command & kV2VersionMask) != kV2Version) {
    return Invalid("PROXY v2 header of another version");
  }
  const uint8_t command = version_command & kV2CommandMask;
  if (command != kV2Local && command != kV2Proxy)
    return Invalid("PROXY v2 header: no such command");
  const size_t length = BigEndian16(&bytes[kV2Length]);
  // Refused as soon as the fixed part is there, so nobody waits for or stores an oversized
  // payload.
  if (length > kMaxProxyV2PayloadBytes) {
    return Invalid("PROXY v2 header of " + std::to_string(length) + " bytes, more than " +
                   std::to_string(kMaxProxyV2PayloadBytes));
  }
  const size_t consumed = kProxyV2FixedBytes + length;
  // LOCAL waits for its payload as well: those bytes belong to the header and must be consumed,
  // though their content is ignored.
  if (bytes.size() < consumed) return {};
  if (command == kV2Local) return Done(consumed);
  const uint8_t* payload = bytes.data() + kProxyV2FixedBytes;
  switch (bytes[kV2Family]) {
    case kV2TcpOverIpv4:
      // The payload is complete here, so fewer than 12 bytes is an error and not a reason to wait.
      // More is fine: the rest are TLVs, skipped because `consumed` covers the full length.
      if (length < 2 * (kIpv4Bytes + kPortBytes)) return Invalid("PROXY v2 TCP4 header too short");
      return Done(consumed, V2Addresses<kIpv4Bytes>(payload));
    case kV2TcpOverIpv6:
      if (length < 2 * (kIpv6Bytes + kPortBytes)) return Invalid("PROXY v2 TCP6 header too short");
      return Done(consumed, V2Addresses<kIpv6Bytes>(payload));
    default:
      return Done(consumed);  // no address of a kind that a TCP peer has
  }
}

}  // namespace

ProxyParse ParseProxyHeader(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  const std::span<const uint8_t> v1(reinterpret_cast<const uint8_t*>(kV1Prefix.data()),
                                    kV1Prefix.size());
  // The two forms differ in their first byte, 'P' against 0x0D, so a single byte already settles
  // which one can follow.
  if (StartsAs(bytes, v1)) return bytes.size() < v1.size() ? ProxyParse{} : ParseV1(bytes);
  if (StartsAs(bytes, kV2Signature)) {
    return bytes.size() < kV2Signature.size() ? ProxyParse{} : ParseV2(bytes);
  }
  return Invalid("no PROXY header");
}

}  // namespace calm_nest::network
