/*
 * Checks strings against fixed rules for names, addresses and protocols, and turns arbitrary bytes
 * into printable ASCII. Nothing here keeps state, so the functions can be called in any order and
 * from any thread.
 */
#include "cluster_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "calm_nest/i_device_relay.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr char kFirstPrintable = ' ';
constexpr char kLastPrintable = '~';

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

bool ValidNodeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNodeName) return false;
  for (const char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool ValidIpAddress(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  const std::string address(text);
  // Large enough for either family: inet_pton writes 4 bytes for IPv4 and 16 for IPv6. Only its
  // return value is used.
  in6_addr bytes{};
  return inet_pton(AF_INET, address.c_str(), &bytes) == 1 ||
         inet_pton(AF_INET6, address.c_str(), &bytes) == 1;
}

bool ValidProtocol(std::string_view protocol) {
  return protocol == kCalmnestProtocol || protocol == kModbusTcpProtocol;
}

std::string Printable(std::string_view text, size_t limit) {
  std::string out;
  for (const char c : text.substr(0, limit)) {
    // A byte above 127 fails this test whether char is signed or not, so it too becomes '?'.
    out.push_back(c >= kFirstPrintable && c <= kLastPrintable ? c : '?');
  }
  return out;
}

}  // namespace calm_nest::nats_cluster
