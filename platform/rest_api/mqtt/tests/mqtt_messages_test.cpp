/*
 * Checks the pure text side of the bridge: building topics and JSON payloads from a device id and
 * registers, and parsing command topics and write payloads back. No broker or socket takes part;
 * the cases call the functions directly with one fixed id and one set of topic prefixes. Most
 * results are compared as exact strings, since MQTT clients match topics byte for byte.
 */
#include "mqtt_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace calm_nest::rest_api::test {
namespace {

// Byte i is 0x10 * i + 0x0F, so byte 0 is 0x0F and byte 15 is 0xFF, the largest that fits. Every
// byte has a hex letter, which exposes a wrong letter case, and the first one exposes a lost
// leading zero.
DeviceId Id() {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(0x10 * i + 0x0F);
  return id;
}
constexpr char kIdHex[] = "0f1f2f3f4f5f6f7f8f9fafbfcfdfefff";

const MqttTopics kTopics{"calmnest", "homeassistant", ""};

TEST(MqttMessagesTest, TopicsUseLowerCaseHexIds) {
  EXPECT_EQ(DeviceIdHex(Id()), kIdHex);
  EXPECT_EQ(kTopics.State(Id()), std::string("calmnest/") + kIdHex + "/state");
  EXPECT_EQ(kTopics.Availability(Id()), std::string("calmnest/") + kIdHex + "/availability");
  EXPECT_EQ(kTopics.DiscoveryConfig(Id(), 12),
            std::string("homeassistant/sensor/calmnest_") + kIdHex + "/r12/config");
  EXPECT_EQ(kTopics.BridgeState(), "calmnest/bridge/state");
}

TEST(MqttMessagesTest, EachNodeOfAClusterHasABridgeStateOfItsOwnInItsDevicesDiscovery) {
  const MqttTopics node{"calmnest", "homeassistant", "node-a"};
  EXPECT_EQ(node.BridgeState(), "calmnest/bridge/node-a/state");
  // The node name belongs to the bridge topic alone: device topics stay the same whichever node
  // serves the device.
  EXPECT_EQ(node.State(Id()), std::string("calmnest/") + kIdHex + "/state");
  const std::string config = DiscoveryPayload(node, Id(), 3);
  EXPECT_NE(config.find("\"calmnest/bridge/node-a/state\""), std::string::npos) << config;
}

TEST(MqttMessagesTest, CommandTopics) {
  // Ids are written in lower case but accepted in either case, so this must parse to the same
  // device as kIdHex.
  const std::string upper = "0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFFF";
  const auto set = ParseCommandTopic(kTopics, "calmnest/" + upper + "/set");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->kind, DeviceCommand::Kind::Set);
  EXPECT_EQ(set->device, Id());
  const auto get = ParseCommandTopic(kTopics, std::string("calmnest/") + kIdHex + "/get");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->kind, DeviceCommand::Kind::Get);
  // In order: a topic that is no command, no command at all, a foreign prefix, an id too short, an
  // id with non-hex letters, and an extra level after the command.
  for (const std::string& bad :
       {std::string("calmnest/") + kIdHex + "/state", std::string("calmnest/") + kIdHex,
        std::string("other/") + kIdHex + "/set", std::string("calmnest/0f1f/set"),
        std::string("calmnest/zz1f2f3f4f5f6f7f8f9fafbfcfdfefff/set"),
        std::string("calmnest/") + kIdHex + "/set/x"}) {
    EXPECT_FALSE(ParseCommandTopic(kTopics, bad).has_value()) << bad;
  }
}

TEST(MqttMessagesTest, StatePayloadKeepsAddressOrder) {
  // The comparison is on raw text because order is the point: sorting the keys as strings would
  // put "10" before "2".
  EXPECT_EQ(StatePayload({0, 2, 10}, {12, 0, 65535}), R"({"0":12,"2":0,"10":65535})");
  EXPECT_EQ(StatePayload({}, {}), "{}");
}

TEST(MqttMessagesTest, DiscoveryConfigNamesStateAvailabilityAndDevice) {
  const auto config = nlohmann::json::parse(DiscoveryPayload(kTopics, Id(), 7));
  EXPECT_EQ(config["unique_id"], std::string("calmnest_") + kIdHex + "_r7");
  EXPECT_EQ(config["state_topic"], std::string("calmnest/") + kIdHex + "/state");
  // The register is quoted in the template because the state payload's keys are JSON strings, not
  // numbers.
  EXPECT_EQ(config["value_template"], "{{ value_json['7'] }}");
  // With "all", Home Assistant shows the sensor as available only while both the bridge and the
  // device topic say so.
  EXPECT_EQ(config["availability_mode"], "all");
  ASSERT_EQ(config["availability"].size(), 2u);
  EXPECT_EQ(config["availability"][0]["topic"], "calmnest/bridge/state");
  EXPECT_EQ(config["availability"][1]["topic"],
            std::string("calmnest/") + kIdHex + "/availability");
  EXPECT_EQ(config["device"]["identifiers"][0], std::string("calmnest_") + kIdHex);
  EXPECT_NE(config["device"]["name"].get<std::string>().find(Id().Label()), std::string::npos);
}

struct SetCase {
  const char* payload;
  std::vector<RegisterItem> items;  // empty: refused
};

TEST(MqttMessagesTest, SetPayloads) {
  const SetCase cases[] = {
      {R"({"100": 5})", {{100, 5, 0}}},
      {R"({"7": 65535, "3": 0})", {{3, 0, 0}, {7, 65535, 0}}},
      {R"({})", {}},
      {R"([1,2])", {}},
      {R"({"100": -1})", {}},
      {R"({"100": 65536})", {}},
      {R"({"100": 1.5})", {}},
      {R"({"100": "5"})", {}},
      {R"({"x": 5})", {}},
      {R"({"65536": 5})", {}},
      {R"({"-1": 5})", {}},
      {R"({"100": 5)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const ParsedWrite parsed = ParseSetPayload(c.payload);
    // Must stay an ASSERT: the loop below indexes parsed.items by the expected size.
    ASSERT_EQ(parsed.items.size(), c.items.size()) << c.payload;
    // A payload yields either items or an error, so one bad entry must not leave a partial write
    // behind.
    EXPECT_EQ(parsed.error.empty(), !c.items.empty()) << c.payload;
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(parsed.items[i].address, c.items[i].address) << c.payload;
      EXPECT_EQ(parsed.items[i].first_value, c.items[i].first_value) << c.payload;
    }
  }
}

TEST(MqttMessagesTest, SetPayloadLimits) {
  std::string many = "{";
  // Runs to 700 inclusive, which makes 701 entries in about 5.5 KB of valid JSON, so the number of
  // registers is what gets refused.
  for (int i = 0; i <= 700; ++i) many += (i ? "," : "") + ("\"" + std::to_string(i) + "\":1");
  many += "}";
  EXPECT_FALSE(ParseSetPayload(many).error.empty());
  // Leading spaces are legal JSON and the object itself is fine, so only the length, over 70 KB,
  // can cause the refusal.
  EXPECT_FALSE(ParseSetPayload(std::string(70 * 1024, ' ') + "{\"1\":1}").error.empty());
}

}  // namespace
}  // namespace calm_nest::rest_api::test
