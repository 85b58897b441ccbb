/*
 * Checks the address allow list and the reader of the ModbusTcp section. The first tests parse
 * network texts and ask whether single addresses fall inside them. The fixture tests write an INI
 * text to a temporary directory, load it and inspect ports, device mappings, networks and errors.
 * Bad entries must cost only themselves, with one error each, while good neighbours stay in force.
 */
#include "modbus_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace calm_nest::connection_hub {
namespace {

// A text that does not parse fails the test but not the loop, and the check before the push keeps
// an empty optional from being dereferenced.
std::vector<AllowedNetwork> Networks(const std::vector<std::string>& texts) {
  std::vector<AllowedNetwork> networks;
  for (const auto& text : texts) {
    auto network = ParseNetwork(text);
    EXPECT_TRUE(network.has_value()) << text;
    if (network) networks.push_back(*network);
  }
  return networks;
}

TEST(ModbusAllowList, AddressesInsideAndOutsideTheNetworks) {
  const auto networks = Networks({"127.0.0.0/8", "::1/128", "192.168.10.0/23", "10.1.2.3"});
  const struct {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"128.0.0.1", false},
      {"::1", true},
      {"::2", false},
      {"::ffff:127.0.0.1", true},
      {"192.168.10.7", true},
      {"192.168.11.255", true},
      {"192.168.12.0", false},
      {"10.1.2.3", true},
      {"10.1.2.4", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowed(networks, c.ip), c.allowed) << c.ip;
  // An empty list admits nobody, whereas a /0 prefix compares no bits and admits any IPv4 address.
  EXPECT_FALSE(IsAllowed({}, "127.0.0.1"));
  EXPECT_TRUE(IsAllowed(Networks({"0.0.0.0/0"}), "203.0.113.9"));
}

TEST(ModbusAllowList, MalformedNetworksAreRejected) {
  // The cases are a prefix beyond 32 or 128 bits, an empty prefix, a short address, a host name
  // and a missing address.
  for (const char* text : {"127.0.0.0/33", "::1/129", "127.0.0.0/", "127.0.0/8", "host/8", "/8"}) {
    EXPECT_FALSE(ParseNetwork(text).has_value()) << text;
  }
}

// GoogleTest builds a new fixture for each test, so no settings file is seen by another test.
class ModbusSettingsFile : public testing::Test {
 protected:
  ModbusSettingsResult Load(const std::string& content) {
    m_dir.Write("settings.ini", content);
    return LoadModbusSettings((m_dir.Path() / "settings.ini").string());
  }
  test::TempDir m_dir;
};

TEST_F(ModbusSettingsFile, WithoutTheSectionEverythingIsOffAndOnlyLoopbackAllowed) {
  const auto result = Load("[General]\nDEVICE_PORT=1\n");
  EXPECT_TRUE(result.errors.empty());
  // The DEVICE_PORT in the General section must not be taken for the Modbus one.
  EXPECT_EQ(result.settings.device_port, 0u);
  EXPECT_EQ(result.settings.device_ssl_port, 0u);
  EXPECT_TRUE(result.settings.client_ports.empty());
  EXPECT_TRUE(IsAllowed(result.settings.allowed_networks, "127.0.0.1"));
  EXPECT_TRUE(IsAllowed(result.settings.allowed_networks, "::1"));
  EXPECT_FALSE(IsAllowed(result.settings.allowed_networks, "192.168.1.1"));
}

TEST_F(ModbusSettingsFile, MappingsAndNetworksAreReadAndBadEntriesSkippedWithAnError) {
  const auto result = Load(
      "[ModbusTcp]\nDEVICE_PORT=15020\nDEVICE_SSL_PORT=15021\n"
      "CLIENT_PORTS= 15030=00112233445566778899AABBCCDDEEFF , 15031={00112233-4455-6677-8899-"
      "AABBCCDDEEF0}, 15032=0011, 0=00112233445566778899AABBCCDDEEFF, 15033, "
      "15034=00000000000000000000000000000000\n"
      "ALLOWED_NETWORKS=10.0.0.0/8, bogus\n");
  EXPECT_EQ(result.settings.device_port, 15020u);
  EXPECT_EQ(result.settings.device_ssl_port, 15021u);
  // An assertion, because the indexing below would read past the end of a shorter list.
  ASSERT_EQ(result.settings.client_ports.size(), 2u) << testing::PrintToString(result.errors);
  EXPECT_EQ(result.settings.client_ports[0].port, 15030u);
  EXPECT_EQ(result.settings.client_ports[0].device.bytes[0], 0x00);
  EXPECT_EQ(result.settings.client_ports[0].device.bytes[15], 0xFF);
  EXPECT_EQ(result.settings.client_ports[1].port, 15031u);
  EXPECT_EQ(result.settings.client_ports[1].device.bytes[15], 0xF0);
  // Four bad mappings (short id, port 0, no id, the zero id) and one bad network.
  EXPECT_EQ(result.errors.size(), 5u);
  EXPECT_TRUE(IsAllowed(result.settings.allowed_networks, "10.9.8.7"));
  // A configured list replaces the loopback default instead of adding to it.
  EXPECT_FALSE(IsAllowed(result.settings.allowed_networks, "127.0.0.1"));
}

TEST_F(ModbusSettingsFile, PortThatIsNotANumberIsReportedAndLeftClosed) {
  // 70000 is numeric but above 65535, the highest port, so it is refused just like the text.
  const auto result = Load("[ModbusTcp]\nDEVICE_PORT=70000\nDEVICE_SSL_PORT=abc\n");
  EXPECT_EQ(result.settings.device_port, 0u);
  EXPECT_EQ(result.settings.device_ssl_port, 0u);
  ASSERT_EQ(result.errors.size(), 2u);
  EXPECT_NE(result.errors[0].find("ModbusTcp.DEVICE_PORT"), std::string::npos);
}

}  // namespace
}  // namespace calm_nest::connection_hub
