#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace calm_nest::network {

// The PROXY protocol header a balancer puts before the bytes of each connection it forwards, so
// that the server sees the client's own address. Pure parsing: bytes in, a verdict out.
//
// Version 1, text, at most kMaxProxyV1Bytes with its CR LF:
//   "PROXY TCP4 192.0.2.1 198.51.100.2 56324 8503\r\n"   (TCP6 alike; "PROXY UNKNOWN ...\r\n")
//
// Version 2, binary:
//   0                         12      13      14        16
//   +-------------------------+-------+-------+---------+--------------------------------+
//   | signature (12 bytes)    |ver|cmd|fam|prt| length  | addresses, then TLVs (length)  |
//   +-------------------------+-------+-------+---------+--------------------------------+
//   ver 2; cmd 0 LOCAL (the balancer's own connection: its endpoints stand), 1 PROXY;
//   fam/prt 0x11 TCP over IPv4: source 4, destination 4, source port 2, destination port 2;
//           0x21 TCP over IPv6: 16, 16, 2, 2 (network byte order). Other families: no address.
inline constexpr size_t kMaxProxyV1Bytes = 107;
inline constexpr size_t kProxyV2FixedBytes = 16;
// Longer v2 headers (the length field allows 65535) are refused: addresses and a few TLVs fit.
inline constexpr size_t kMaxProxyV2PayloadBytes = 2048;
inline constexpr size_t kMaxProxyHeaderBytes = kProxyV2FixedBytes + kMaxProxyV2PayloadBytes;

struct ProxyHeader {
  // False for v2 LOCAL, v1 UNKNOWN and families without an address: the socket's endpoints stand.
  bool has_address = false;
  std::string source_ip;  // as boost::asio prints it
  uint16_t source_port = 0;
  std::string destination_ip;
  uint16_t destination_port = 0;
};

struct ProxyParse {
  enum class Status {
    kNeedMore,  // every byte given belongs to the header, which goes on
    kDone,      // the header is the first `consumed` bytes
    kInvalid,   // not a PROXY header, or one beyond the bounds above: `error` says why
  };
  Status status = Status::kNeedMore;
  size_t consumed = 0;
  ProxyHeader header;
  std::string error;
};

// The header at the start of `bytes`, which may hold more than the header (kDone then counts only
// its bytes) or less (kNeedMore).
ProxyParse ParseProxyHeader(std::span<const uint8_t> bytes);

}  // namespace calm_nest::network
