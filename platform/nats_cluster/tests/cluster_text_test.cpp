/*
 * Checks which node names, IP addresses and protocol names are accepted, and how arbitrary text is
 * made fit to print.
 */
#include "cluster_text.h"

#include <gtest/gtest.h>

#include <string>

namespace calm_nest::nats_cluster {
namespace {

// The length limit is tested on both sides. A line break could fake a log line and an escape byte
// could steer a terminal, so both are refused.
TEST(ClusterTextTest, NodeNames) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"node-a", true},
      {"Node_1.example", true},
      {std::string(kMaxNodeName, 'n'), true},
      {std::string(kMaxNodeName + 1, 'n'), false},
      {"", false},
      {"node a", false},
      {"node\n2027-01-01 INFO forged", false},
      {"node\x1b[31m", false},
      {"node@b", false},
      {"n\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidNodeName(c.name), c.valid) << c.name;
}

// The whole text must be an address: host names, missing parts, 256 and anything trailing fail.
TEST(ClusterTextTest, IpAddresses) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"127.0.0.1", true},   {"10.0.0.9", true},         {"::1", true},
      {"fe80::1", true},     {"::ffff:10.0.0.9", true},  {"", false},
      {"10.0.0", false},     {"10.0.0.256", false},      {"localhost", false},
      {"10.0.0.9\n", false}, {"10.0.0.9 forged", false}, {"1.2.3.4\x1b[2J", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidIpAddress(c.text), c.valid) << c.text;
}

TEST(ClusterTextTest, ProtocolsAreTheOnesRemoteClientsSpeak) {
  EXPECT_TRUE(ValidProtocol("calmnest_protocol"));
  EXPECT_TRUE(ValidProtocol("modbus_tcp"));
  for (const char* other : {"", "Modbus_tcp", "modbus_tcp\n", "http"}) {
    EXPECT_FALSE(ValidProtocol(other)) << other;
  }
}

TEST(ClusterTextTest, PrintableShowsOnlyPrintableAsciiAndCuts) {
  // Replacement goes byte by byte, so the two-byte UTF-8 letter gives two question marks, and of
  // the escape sequence only the first byte is replaced.
  EXPECT_EQ(Printable("a\nb\x1b[2J\xc3\xa9"), "a?b?[2J??");
  EXPECT_EQ(Printable(std::string(200, 'x'), 10), std::string(10, 'x'));
}

}  // namespace
}  // namespace calm_nest::nats_cluster
