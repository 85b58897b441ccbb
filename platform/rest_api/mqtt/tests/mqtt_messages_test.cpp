/*
 * Checks the topic names and JSON payloads that tie devices to an MQTT broker and to Home
 * Assistant discovery, with no broker or socket involved. One fixed device id and two constants,
 * the topics and the discovery origin, feed most cases. Discovery payloads are parsed back and
 * compared key by key, while state payloads are compared as whole strings because their order
 * counts. The parsers get accepted input as well as near misses that must be refused. Nothing
 * shared is modified, so the tests do not depend on their order.
 */
#include "mqtt_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace calm_nest::rest_api::test {
namespace {

// Byte i is 0x10 * i + 0x0F: byte 0 is 0x0F, byte 1 is 0x1F, byte 15 is 0xFF. The bytes all differ
// and each has a letter digit, so a wrong byte order or letter case shows in the hex text.
DeviceId Id() {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(0x10 * i + 0x0F);
  return id;
}
// Id() as text, two lower-case digits a byte with byte 0 first; change both together.
constexpr char kIdHex[] = "0f1f2f3f4f5f6f7f8f9fafbfcfdfefff";

// Base topic, discovery prefix and node name, in that order.
const MqttTopics kTopics{"calmnest", "homeassistant", ""};
// The version, then the status page URL; the URL ends up in both the device and the origin part of
// a discovery config.
const DiscoveryOrigin kOrigin{"1.2", "http://hub.local:8480/"};

TEST(MqttMessagesTest, TopicsUseLowerCaseHexIds) {
  EXPECT_EQ(DeviceIdHex(Id()), kIdHex);
  EXPECT_EQ(kTopics.State(Id()), std::string("calmnest/") + kIdHex + "/state");
  EXPECT_EQ(kTopics.Availability(Id()), std::string("calmnest/") + kIdHex + "/availability");
  EXPECT_EQ(kTopics.DeviceDiscoveryConfig(Id()),
            std::string("homeassistant/device/calmnest_") + kIdHex + "/config");
  // The older layout has one config topic per register, so the address becomes a topic level: 12
  // gives r12.
  EXPECT_EQ(kTopics.LegacyDiscoveryConfig(Id(), 12),
            std::string("homeassistant/sensor/calmnest_") + kIdHex + "/r12/config");
  EXPECT_EQ(kTopics.BridgeDiscoveryConfig(), "homeassistant/device/calmnest_bridge/config");
  EXPECT_EQ(kTopics.BridgeState(), "calmnest/bridge/state");
}

TEST(MqttMessagesTest, EachNodeOfAClusterHasABridgeStateOfItsOwnInItsDevicesDiscovery) {
  const MqttTopics node{"calmnest", "homeassistant", "node-a"};
  EXPECT_EQ(node.BridgeState(), "calmnest/bridge/node-a/state");
  // The node name stays out of device topics, so a device keeps the same state topic whichever
  // node serves it.
  EXPECT_EQ(node.State(Id()), std::string("calmnest/") + kIdHex + "/state");
  const auto config =
      nlohmann::json::parse(DeviceDiscoveryPayload(node, kOrigin, Id(), {3}, RegisterMap{}, true));
  EXPECT_EQ(config["availability"][0]["topic"], "calmnest/bridge/node-a/state");
  // Must equal the identifier the bridge publishes for itself, checked below; otherwise Home
  // Assistant could not link the device to its bridge.
  EXPECT_EQ(config["device"]["via_device"], "calmnest_bridge_node-a");
  const auto bridge = nlohmann::json::parse(BridgeDiscoveryPayload(node, kOrigin));
  EXPECT_EQ(bridge["device"]["identifiers"][0], "calmnest_bridge_node-a");
  EXPECT_EQ(node.BridgeDiscoveryConfig(), "homeassistant/device/calmnest_bridge_node-a/config");
}

TEST(MqttMessagesTest, CommandTopics) {
  // The same id as kIdHex in capitals: commands are accepted in either case, although topics are
  // built in lower case.
  const std::string upper = "0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFFF";
  const auto set = ParseCommandTopic(kTopics, "calmnest/" + upper + "/set");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->kind, DeviceCommand::Kind::Set);
  EXPECT_EQ(set->device, Id());
  const auto get = ParseCommandTopic(kTopics, std::string("calmnest/") + kIdHex + "/get");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->kind, DeviceCommand::Kind::Get);
  // In order: a last level that is no command, no last level, a foreign base topic, an id that is
  // too short, a non-hex digit, and a level too many.
  for (const std::string& bad :
       {std::string("calmnest/") + kIdHex + "/state", std::string("calmnest/") + kIdHex,
        std::string("other/") + kIdHex + "/set", std::string("calmnest/0f1f/set"),
        std::string("calmnest/zz1f2f3f4f5f6f7f8f9fafbfcfdfefff/set"),
        std::string("calmnest/") + kIdHex + "/set/x"}) {
    EXPECT_FALSE(ParseCommandTopic(kTopics, bad).has_value()) << bad;
  }
}

TEST(MqttMessagesTest, StatePayloadKeepsAddressOrder) {
  // Values pair with addresses by position. The whole string is compared because parsing it would
  // lose the order, and sorting the keys as text would put "10" before "2".
  EXPECT_EQ(StatePayload({0, 2, 10}, {12, 0, 65535}), R"({"0":12,"2":0,"10":65535})");
  EXPECT_EQ(StatePayload({}, {}), "{}");
}

// One config per device: shared device, origin, availability and state topic, one component per
// register; registers without a map entry stay generic sensors.
TEST(MqttMessagesTest, DeviceDiscoveryHoldsEveryRegisterAsAComponent) {
  const auto config = nlohmann::json::parse(
      DeviceDiscoveryPayload(kTopics, kOrigin, Id(), {7, 8}, RegisterMap{}, true));
  EXPECT_EQ(config["state_topic"], std::string("calmnest/") + kIdHex + "/state");
  EXPECT_EQ(config["availability_mode"], "all");
  // With mode "all" Home Assistant shows the device as available only while both topics say
  // online: entry 0 is the bridge, entry 1 the device itself.
  ASSERT_EQ(config["availability"].size(), 2u);
  EXPECT_EQ(config["availability"][0]["topic"], "calmnest/bridge/state");
  EXPECT_EQ(config["availability"][1]["topic"],
            std::string("calmnest/") + kIdHex + "/availability");
  EXPECT_EQ(config["availability"][1]["payload_available"], "online");
  EXPECT_EQ(config["device"]["identifiers"][0], std::string("calmnest_") + kIdHex);
  EXPECT_NE(config["device"]["name"].get<std::string>().find(Id().Label()), std::string::npos);
  EXPECT_EQ(config["device"]["via_device"], "calmnest_bridge");
  EXPECT_EQ(config["device"]["configuration_url"], "http://hub.local:8480/");
  EXPECT_EQ(config["origin"]["name"], "Calmnest");
  EXPECT_EQ(config["origin"]["sw_version"], "1.2");
  EXPECT_EQ(config["origin"]["support_url"], "http://hub.local:8480/");
  ASSERT_EQ(config["cmps"].size(), 2u);
  const auto& r7 = config["cmps"]["r7"];
  EXPECT_EQ(r7["p"], "sensor");
  EXPECT_EQ(r7["name"], "Register 7");
  // The unique id of the single-component sensor, so the entity is handed over, not duplicated.
  EXPECT_EQ(r7["unique_id"], std::string("calmnest_") + kIdHex + "_r7");
  // State payload keys are strings, so the template quotes the address.
  EXPECT_EQ(r7["value_template"], "{{ value_json['7'] }}");
  // Writing is enabled in this call, yet a register without a map entry gets no command topic.
  EXPECT_FALSE(r7.contains("command_topic"));
}

TEST(MqttMessagesTest, WithoutStatusPageThereIsNoUrl) {
  const DiscoveryOrigin origin{"1.2", ""};
  const auto config = nlohmann::json::parse(
      DeviceDiscoveryPayload(kTopics, origin, Id(), {1}, RegisterMap{}, true));
  // Without a URL the keys are left out altogether rather than sent empty.
  EXPECT_FALSE(config["device"].contains("configuration_url"));
  EXPECT_FALSE(config["origin"].contains("support_url"));
  const auto bridge = nlohmann::json::parse(BridgeDiscoveryPayload(kTopics, origin));
  EXPECT_EQ(bridge["device"]["sw_version"], "1.2");
  EXPECT_FALSE(bridge["device"].contains("configuration_url"));
}

TEST(MqttMessagesTest, MappedRegistersCarryUnitsClassesScaleAndWritableOnesAreNumbers) {
  // Fields are address or range, name, unit, device class, state class, scale and the write flag;
  // the middle ones may be blank.
  const RegisterMap map = ParseRegisterMap(
      "10; Flow temperature; °C; temperature; measurement; 0.1\n"
      "20-21; Setpoint; °C; temperature; ; 0.5; write\n"
      "30; Mode; ; ; ; ; write\n",
      "map");
  ASSERT_TRUE(map.errors.empty()) << map.errors.front();
  const auto config = nlohmann::json::parse(
      DeviceDiscoveryPayload(kTopics, kOrigin, Id(), {10, 21, 30}, map, true));
  const auto& sensor = config["cmps"]["r10"];
  EXPECT_EQ(sensor["p"], "sensor");
  EXPECT_EQ(sensor["name"], "Flow temperature");
  EXPECT_EQ(sensor["unit_of_measurement"], "°C");
  EXPECT_EQ(sensor["device_class"], "temperature");
  EXPECT_EQ(sensor["state_class"], "measurement");
  // The scale multiplies the raw value and sets the decimals: with 0.1 a raw 215 is shown as 21.5.
  EXPECT_EQ(sensor["value_template"], "{{ (value_json['10'] * 0.1) | round(1) }}");
  EXPECT_EQ(sensor["suggested_display_precision"], 1);
  // Writable registers are keyed w plus address, read-only ones r plus address. The map entry
  // spans 20-21, so the address is added to the name to tell the two apart.
  const auto& number = config["cmps"]["w21"];
  EXPECT_EQ(number["p"], "number");
  EXPECT_EQ(number["name"], "Setpoint 21");
  EXPECT_EQ(number["unique_id"], std::string("calmnest_") + kIdHex + "_w21");
  EXPECT_EQ(number["command_topic"], std::string("calmnest/") + kIdHex + "/set");
  // The reverse of the state scaling: 21.5 entered by the user becomes 21.5 / 0.5 = 43 in the
  // register. The int filter matters because ParseSetPayload refuses fractions.
  EXPECT_EQ(number["command_template"], R"({"21": {{ (value / 0.5) | round(0) | int }}})");
  EXPECT_EQ(number["min"], 0);
  // Limits are in user units: the largest register value 65535 becomes 32767.5, and one raw step
  // is 0.5.
  EXPECT_DOUBLE_EQ(number["max"].get<double>(), 65535 * 0.5);
  EXPECT_DOUBLE_EQ(number["step"].get<double>(), 0.5);
  EXPECT_FALSE(number.contains("state_class"));
  const auto& plain = config["cmps"]["w30"];
  // With no scale in the map the value is passed on undivided and the maximum stays the raw 65535.
  EXPECT_EQ(plain["command_template"], R"({"30": {{ value | int }}})");
  EXPECT_EQ(plain["max"], 65535);
  // Read-only bridge: writable registers stay sensors.
  const auto read_only =
      nlohmann::json::parse(DeviceDiscoveryPayload(kTopics, kOrigin, Id(), {21}, map, false));
  EXPECT_EQ(read_only["cmps"]["r21"]["p"], "sensor");
  EXPECT_FALSE(read_only["cmps"].contains("w21"));
}

TEST(MqttMessagesTest, RemovedComponentsAreListedWithTheirPlatformAlone) {
  // The last argument names components to take away, each with its platform.
  const auto config = nlohmann::json::parse(
      DeviceDiscoveryPayload(kTopics, kOrigin, Id(), {1}, RegisterMap{}, true, {{"w9", "number"}}));
  // In device-based discovery Home Assistant removes a component whose entry holds nothing but the
  // platform, so any further key here would keep it alive.
  EXPECT_EQ(config["cmps"]["w9"], nlohmann::json({{"p", "number"}}));
  // Read back, a removal is no published component.
  EXPECT_EQ(PublishedComponents(config.dump()), (DiscoveryComponents{{"r1", "sensor"}}));
  EXPECT_TRUE(PublishedComponents("").empty());
  // The migration payload is not a component list, so reading it back must yield none instead of
  // failing.
  EXPECT_TRUE(PublishedComponents(kMigrateDiscoveryPayload).empty());
  EXPECT_TRUE(IsMigrationPayload(kMigrateDiscoveryPayload));
  EXPECT_FALSE(IsMigrationPayload(config.dump()));
}

TEST(MqttMessagesTest, OwnDiscoveryTopicsAreRecognised) {
  const std::string hex = kIdHex;
  const auto device =
      ParseOwnDiscoveryTopic(kTopics, "homeassistant/device/calmnest_" + hex + "/config");
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->kind, OwnDiscoveryMessage::Kind::Device);
  EXPECT_EQ(device->device, Id());
  const auto legacy =
      ParseOwnDiscoveryTopic(kTopics, "homeassistant/sensor/calmnest_" + hex + "/r3/config");
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->kind, OwnDiscoveryMessage::Kind::Legacy);
  // Near misses: the bridge's own config, an unrelated topic, a foreign sensor name, a missing
  // register level, one level too many, another platform, an extra level after a device, and
  // another discovery prefix.
  for (const std::string& other :
       {std::string("homeassistant/device/calmnest_bridge/config"),
        std::string("homeassistant/status"), "homeassistant/sensor/other_" + hex + "/r3/config",
        "homeassistant/sensor/calmnest_" + hex + "/config",
        "homeassistant/sensor/calmnest_" + hex + "/a/b/config",
        "homeassistant/light/calmnest_" + hex + "/r3/config",
        "homeassistant/device/calmnest_" + hex + "/x/config",
        "ha/device/calmnest_" + hex + "/config"}) {
    EXPECT_FALSE(ParseOwnDiscoveryTopic(kTopics, other).has_value()) << other;
  }
}

struct SetCase {
  const char* payload;
  std::vector<RegisterItem> items;  // empty: refused
};

TEST(MqttMessagesTest, SetPayloads) {
  // Addresses and values must be whole numbers from 0 to 65535, and the JSON must be a complete
  // object. Accepted items come back in address order: {"7", "3"} yields 3, then 7.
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
    // A fatal check, since the loop below indexes parsed.items up to the expected size.
    ASSERT_EQ(parsed.items.size(), c.items.size()) << c.payload;
    // An error text and a list of items exclude each other; even the well-formed empty object
    // counts as an error.
    EXPECT_EQ(parsed.error.empty(), !c.items.empty()) << c.payload;
    for (size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(parsed.items[i].address, c.items[i].address) << c.payload;
      EXPECT_EQ(parsed.items[i].first_value, c.items[i].first_value) << c.payload;
    }
  }
}

TEST(MqttMessagesTest, SetPayloadLimits) {
  std::string many = "{";
  // The loop includes 700, giving 701 different addresses in valid JSON, so only their number can
  // cause the refusal.
  for (int i = 0; i <= 700; ++i) many += (i ? "," : "") + ("\"" + std::to_string(i) + "\":1");
  many += "}";
  EXPECT_FALSE(ParseSetPayload(many).error.empty());
  // JSON allows leading blanks, so the object itself is fine and the 70 KiB length alone is
  // refused.
  EXPECT_FALSE(ParseSetPayload(std::string(70 * 1024, ' ') + "{\"1\":1}").error.empty());
}

}  // namespace
}  // namespace calm_nest::rest_api::test
