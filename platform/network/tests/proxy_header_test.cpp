/*
 * Feeds byte sequences to ParseProxyHeader and checks its verdict: a finished header, a beginning
 * that needs more bytes, or input that can no longer become a header. Small helpers build the text
 * form (v1) and the binary form (v2), and one table runs them all through a single test. For a
 * finished header the test also compares the number of bytes consumed, because whatever follows
 * belongs to the connection, and the addresses and ports.
 */
#include "proxy_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calm_nest::network {
namespace {

using Bytes = std::vector<uint8_t>;
using Status = ProxyParse::Status;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Its first byte differs from the 'P' that opens a v1 line, so a single byte already tells the two
// forms apart. It holds a zero byte, so it is written as a list and not through Text.
const Bytes kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// A v2 header: the signature, version and command, family, and `payload` under its length
// (`length` when given instead).
Bytes V2(uint8_t version_command, uint8_t family, const Bytes& payload, int length = -1) {
  Bytes out = kSignature;
  // An explicit length may differ from the payload, so a header can announce more than it carries
  // without the test building those bytes.
  const size_t n = length < 0 ? payload.size() : static_cast<size_t>(length);
  // The length goes out high byte first: 12 becomes 0x00 0x0C. Only its low 16 bits are kept.
  out.insert(out.end(), {version_command, family, static_cast<uint8_t>(n >> 8),
                         static_cast<uint8_t>(n & 0xFF)});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Both addresses come first, then both ports, high byte first: 0xDC04 is 56324 and 0x2137 is 8503.
// These are the values of kTcp4Line, so v1 and v2 cases expect the same result.
const Bytes kTcp4Payload = {192, 0, 2, 1, 198, 51, 100, 2, 0xDC, 0x04, 0x21, 0x37};
// Two addresses of 16 bytes and two ports of 2 make 36 bytes. Bytes not set below stay zero and
// form the "::" of each address.
Bytes Tcp6Payload() {
  Bytes payload(36, 0);
  payload[0] = 0x20;  // 2001:db8::1 → 2001:db8::2
  payload[1] = 0x01;
  payload[2] = 0x0D;
  payload[3] = 0xB8;
  payload[15] = 1;
  payload[16] = 0x20;
  payload[17] = 0x01;
  payload[18] = 0x0D;
  payload[19] = 0xB8;
  payload[31] = 2;
  payload[32] = 0x30;  // port 12345
  payload[33] = 0x39;
  payload[34] = 0x01;  // port 503
  payload[35] = 0xF7;
  return payload;
}

// Takes its first argument by value, so shared constants such as kTcp4Payload are not changed.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// n must not exceed the size of bytes, or the range runs past the end.
Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

// The defaults describe a finished header without an address: such a case states only what it
// consumes, and the test still insists on empty addresses and zero ports.
struct ProxyCase {
  const char* name;
  Bytes bytes;
  Status status;
  size_t consumed = 0;  // kDone only
  bool has_address = false;
  std::string source_ip{};
  uint16_t source_port = 0;
  std::string destination_ip{};
  uint16_t destination_port = 0;
};

void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class ProxyHeaderTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyHeaderTest, Parses) {
  const ProxyCase& c = GetParam();
  const ProxyParse parse = ParseProxyHeader(c.bytes);
  ASSERT_EQ(parse.status, c.status) << parse.error;
  // A refusal must give its reason; the wording is left open.
  if (c.status == Status::kInvalid) {
    EXPECT_FALSE(parse.error.empty());
  }
  // For the other two outcomes consumed and header are not checked, so the table leaves them out.
  if (c.status != Status::kDone) return;
  EXPECT_EQ(parse.consumed, c.consumed);
  EXPECT_EQ(parse.header.has_address, c.has_address);
  EXPECT_EQ(parse.header.source_ip, c.source_ip);
  EXPECT_EQ(parse.header.source_port, c.source_port);
  EXPECT_EQ(parse.header.destination_ip, c.destination_ip);
  EXPECT_EQ(parse.header.destination_port, c.destination_port);
}

const std::string kTcp4Line = "PROXY TCP4 192.0.2.1 198.51.100.2 56324 8503\r\n";
// With TCP6 in place of UNKNOWN the line is three bytes shorter than the longest one: 104.
const std::string kLongestV1 =
    "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "65535 65535\r\n";
// The longest v1 header there is: 107 bytes.
const std::string kLongestUnknown =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "65535 65535\r\n";

// A v2 header consumes 12 signature bytes, 4 fixed bytes and its announced payload: 16 + 12 = 28
// for TCP4, 32 with four TLV bytes, 16 + 36 = 52 for TCP6. In V2AtTheCap the payload is 12 + 2036
// = 2048 bytes. A v1 line counts its line end, so "PROXY UNKNOWN" takes 15. V1Oversized has no
// line end, yet must be refused and not waited for, since its 131 bytes already exceed the v1
// maximum of 107. LOCAL and UNKNOWN headers may carry addresses, but none is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyHeaderTest,
    ::testing::Values(
        ProxyCase{"V1Tcp4", Text(kTcp4Line), Status::kDone, kTcp4Line.size(), true, "192.0.2.1",
                  56324, "198.51.100.2", 8503},
        // The connection's own bytes after the header are not the header's.
        ProxyCase{"V1Tcp4ThenData", Text(kTcp4Line + "\x01\x02"), Status::kDone, kTcp4Line.size(),
                  true, "192.0.2.1", 56324, "198.51.100.2", 8503},
        ProxyCase{"V1Tcp6", Text("PROXY TCP6 2001:db8::1 2001:db8::2 12345 503\r\n"), Status::kDone,
                  46, true, "2001:db8::1", 12345, "2001:db8::2", 503},
        ProxyCase{"V1LongestUnknown", Text(kLongestUnknown), Status::kDone, kMaxProxyV1Bytes},
        ProxyCase{"V1LongestTcp6", Text(kLongestV1), Status::kDone, kLongestV1.size(), true,
                  "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535,
                  "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
        ProxyCase{"V1Unknown", Text("PROXY UNKNOWN\r\n"), Status::kDone, 15},
        ProxyCase{"V1UnknownWithAddresses", Text("PROXY UNKNOWN ::1 ::1 1 2\r\nxy"), Status::kDone,
                  27},
        ProxyCase{"V1Truncated", Text("PROXY TCP4 192.0.2.1 198.51"), Status::kNeedMore},
        ProxyCase{"V1PrefixOnly", Text("PRO"), Status::kNeedMore},
        ProxyCase{"Empty", Bytes{}, Status::kNeedMore},
        ProxyCase{"V1Oversized", Text("PROXY TCP4 " + std::string(120, '1')), Status::kInvalid},
        ProxyCase{"V1OversizedWithEnd", Text("PROXY TCP4 " + std::string(100, '1') + "\r\n"),
                  Status::kInvalid},
        ProxyCase{"V1AddressOfTheOtherFamily", Text("PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n"),
                  Status::kInvalid},
        ProxyCase{"V1BadAddress", Text("PROXY TCP4 192.0.2.256 198.51.100.2 1 2\r\n"),
                  Status::kInvalid},
        ProxyCase{"V1BadPort", Text("PROXY TCP4 192.0.2.1 198.51.100.2 65536 2\r\n"),
                  Status::kInvalid},
        ProxyCase{"V1MissingField", Text("PROXY TCP4 192.0.2.1 198.51.100.2 1\r\n"),
                  Status::kInvalid},
        ProxyCase{"V1OtherFamily", Text("PROXY UDP4 192.0.2.1 198.51.100.2 1 2\r\n"),
                  Status::kInvalid},
        ProxyCase{"V1DoubleSpace", Text("PROXY TCP4  192.0.2.1 198.51.100.2 1 2\r\n"),
                  Status::kInvalid},
        ProxyCase{"V1LowerCase", Text("proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n"),
                  Status::kInvalid},
        ProxyCase{"V2ProxyTcp4", V2(0x21, 0x11, kTcp4Payload), Status::kDone, 28, true, "192.0.2.1",
                  56324, "198.51.100.2", 8503},
        // TLVs after the addresses belong to the header and are skipped.
        ProxyCase{"V2ProxyTcp4WithTlvsThenData",
                  Concat(V2(0x21, 0x11, Concat(kTcp4Payload, {0x04, 0x00, 0x01, 0x00})), {7, 7}),
                  Status::kDone, 32, true, "192.0.2.1", 56324, "198.51.100.2", 8503},
        ProxyCase{"V2ProxyTcp6", V2(0x21, 0x21, Tcp6Payload()), Status::kDone, 52, true,
                  "2001:db8::1", 12345, "2001:db8::2", 503},
        ProxyCase{"V2Local", V2(0x20, 0x00, {}), Status::kDone, 16},
        ProxyCase{"V2LocalWithPayload", V2(0x20, 0x11, kTcp4Payload), Status::kDone, 28},
        ProxyCase{"V2ProxyUnixHasNoAddress", V2(0x21, 0x31, Bytes(216, 0)), Status::kDone, 232},
        ProxyCase{"V2SignatureOnly", kSignature, Status::kNeedMore},
        ProxyCase{"V2PartOfTheSignature", Prefix(kSignature, 5), Status::kNeedMore},
        ProxyCase{"V2TruncatedPayload", Prefix(V2(0x21, 0x11, kTcp4Payload), 20),
                  Status::kNeedMore},
        ProxyCase{"V2AtTheCap", V2(0x21, 0x11, Concat(kTcp4Payload, Bytes(2036, 0))), Status::kDone,
                  kMaxProxyHeaderBytes, true, "192.0.2.1", 56324, "198.51.100.2", 8503},
        // Refused from the fixed part alone: nothing more is read for it.
        ProxyCase{"V2Oversized", V2(0x21, 0x11, {}, kMaxProxyV2PayloadBytes + 1), Status::kInvalid},
        ProxyCase{"V2ShortTcp4", V2(0x21, 0x11, Bytes(11, 0)), Status::kInvalid},
        ProxyCase{"V2ShortTcp6", V2(0x21, 0x21, Bytes(35, 0)), Status::kInvalid},
        ProxyCase{"V2Version1", V2(0x11, 0x11, kTcp4Payload), Status::kInvalid},
        ProxyCase{"V2UnknownCommand", V2(0x22, 0x11, kTcp4Payload), Status::kInvalid},
        ProxyCase{"WrongSignature",
                  Concat(Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x55},
                         Bytes(8, 0)),
                  Status::kInvalid},
        ProxyCase{"Garbage", Text("\x16\x03\x01\x02\x00"), Status::kInvalid},
        ProxyCase{"ClientFrameWithoutHeader", Bytes{0x00, 0x10, 0x01}, Status::kInvalid},
        ProxyCase{"HttpRequest", Text("GET / HTTP/1.1\r\n"), Status::kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calm_nest::network
