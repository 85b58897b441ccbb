/*
 * Builds and parses the text the bridge exchanges with an MQTT broker: topic names, state
 * payloads, Home Assistant discovery configs and register writes. The functions keep no state
 * between calls; what they need arrives through MqttTopics, the register map and the arguments.
 * The two directions mirror each other, so a change to one side usually needs the same change on
 * the other: topics built here are recognised by the parsers, and the number entities' command
 * template yields JSON that ParseSetPayload accepts. Parsers report bad input through an empty
 * result or an error text.
 */
#include "mqtt_messages.h"

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "calm_nest/parse_number.h"

namespace calm_nest::rest_api {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kIdHexLength = DeviceId::kSize * 2;
// Shared by discovery topics, unique ids and device identifiers, and expected by
// ParseOwnDiscoveryTopic. With another value, Home Assistant would see new entities and configs
// already on the broker would no longer be recognised.
constexpr const char* kObjectPrefix = "calmnest_";
constexpr const char* kBridgeObjectId = "calmnest_bridge";
constexpr const char* kOriginName = "Calmnest";
constexpr const char* kManufacturer = "Calmnest";

// Takes both cases; -1 marks a character that is no hex digit, which the caller tests before
// shifting.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Writes two lowercase digits per byte, high half first, so 0x0A becomes "0a". Topics and unique
// ids are built from this text, so its form must stay stable.
std::string DeviceIdHex(const DeviceId& id) {
  std::string text;
  text.reserve(kIdHexLength);
  for (const uint8_t byte : id.bytes) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
  }
  return text;
}

// The exact length is checked first, which keeps index 2 * i + 1 inside the text. Uppercase digits
// are accepted too, although DeviceIdHex writes lowercase.
std::optional<DeviceId> ParseDeviceIdHex(std::string_view text) {
  if (text.size() != kIdHexLength) return std::nullopt;
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return id;
}

std::string MqttTopics::Availability(const DeviceId& id) const {
  return base + "/" + DeviceIdHex(id) + "/availability";
}

std::string MqttTopics::State(const DeviceId& id) const {
  return base + "/" + DeviceIdHex(id) + "/state";
}

std::string MqttTopics::DeviceDiscoveryConfig(const DeviceId& id) const {
  return discovery_prefix + "/device/" + kObjectPrefix + DeviceIdHex(id) + "/config";
}

// Also the identifier in the bridge's own discovery payload and the via_device of each device
// payload; these must stay equal for Home Assistant to link a device to its bridge.
std::string MqttTopics::BridgeDeviceId() const {
  return node.empty() ? std::string(kBridgeObjectId) : std::string(kBridgeObjectId) + "_" + node;
}

std::string MqttTopics::BridgeDiscoveryConfig() const {
  return discovery_prefix + "/device/" + BridgeDeviceId() + "/config";
}

// The single-component form, one config topic per register: address 7 ends in "/r7/config".
std::string MqttTopics::LegacyDiscoveryConfig(const DeviceId& id, uint16_t address) const {
  return discovery_prefix + "/sensor/" + kObjectPrefix + DeviceIdHex(id) + "/r" +
         std::to_string(address) + "/config";
}

// The second filter's "+" matches exactly one topic level, so it covers the single-component
// configs of this device whatever their register.
std::vector<std::string> MqttTopics::OwnDiscoveryFilters(const DeviceId& id) const {
  return {DeviceDiscoveryConfig(id),
          discovery_prefix + "/sensor/" + kObjectPrefix + DeviceIdHex(id) + "/+/config"};
}

// Expects "<base>/<device hex>/set" or "/get". Everything after the first slash is compared whole,
// so a topic with further levels is refused.
std::optional<DeviceCommand> ParseCommandTopic(const MqttTopics& topics, std::string_view topic) {
  const std::string prefix = topics.base + "/";
  if (topic.substr(0, prefix.size()) != prefix) return std::nullopt;
  topic.remove_prefix(prefix.size());
  const size_t slash = topic.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto device = ParseDeviceIdHex(topic.substr(0, slash));
  if (!device) return std::nullopt;
  const std::string_view command = topic.substr(slash + 1);
  if (command == "set") return DeviceCommand{DeviceCommand::Kind::Set, *device};
  if (command == "get") return DeviceCommand{DeviceCommand::Kind::Get, *device};
  return std::nullopt;
}

// Pairs the lists by index and stops at the shorter one: addresses {1, 2} with values {10, 20}
// give {"1":10,"2":20}. Values go out raw; scaling happens in each entity's value_template.
std::string StatePayload(const std::vector<uint16_t>& addresses,
                         const std::vector<uint16_t>& values) {
  std::string text = "{";
  for (size_t i = 0; i < addresses.size() && i < values.size(); ++i) {
    if (i > 0) text += ",";
    text += "\"" + std::to_string(addresses[i]) + "\":" + std::to_string(values[i]);
  }
  text += "}";
  return text;
}

namespace {

std::string Decimal(double value, int precision) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", precision, value);
  return text;
}

// A register has a different id as a number than as a sensor, so when its writability changes, the
// old id remains to be removed.
std::string ComponentId(uint16_t address, bool number) {
  return (number ? "w" : "r") + std::to_string(address);
}

nlohmann::ordered_json Origin(const DiscoveryOrigin& origin) {
  nlohmann::ordered_json json = {{"name", kOriginName}, {"sw_version", origin.sw_version}};
  if (!origin.status_page_url.empty()) json["support_url"] = origin.status_page_url;
  return json;
}

nlohmann::ordered_json Availability(const std::string& topic) {
  return {{"topic", topic}, {"payload_available", kOnline}, {"payload_not_available", kOffline}};
}

// One register's entity. The unique id of a sensor is the one its single-component config had, so
// that Home Assistant hands the entity over instead of making a new one.
nlohmann::ordered_json Component(const MqttTopics& topics, const DeviceId& id, uint16_t address,
                                 const RegisterMapEntry* entry, bool number) {
  const std::string reg = std::to_string(address);
  // The address is quoted because StatePayload writes it as a string key.
  const std::string value = "value_json['" + reg + "']";
  nlohmann::ordered_json json;
  json["p"] = number ? "number" : "sensor";
  json["unique_id"] = kObjectPrefix + DeviceIdHex(id) + "_" + ComponentId(address, number);
  // Callers set number only when there is an entry, so an unmapped register always ends here as a
  // plain sensor showing the raw value.
  if (entry == nullptr) {
    json["name"] = "Register " + reg;
    json["value_template"] = "{{ " + value + " }}";
    return json;
  }
  // An entry spanning several registers gets the address appended, so its entities have distinct
  // names.
  json["name"] = entry->first == entry->last ? entry->name : entry->name + " " + reg;
  const bool scaled = entry->scale != 1;
  const std::string scale = Decimal(entry->scale, entry->precision);
  // With scale 0.1 and precision 1, a raw 215 is shown as 21.5.
  json["value_template"] = scaled ? "{{ (" + value + " * " + scale + ") | round(" +
                                        std::to_string(entry->precision) + ") }}"
                                  : "{{ " + value + " }}";
  if (!entry->unit.empty()) json["unit_of_measurement"] = entry->unit;
  if (!entry->device_class.empty()) json["device_class"] = entry->device_class;
  if (number) {
    json["command_topic"] = topics.base + "/" + DeviceIdHex(id) + "/set";
    // The inverse of the value template: 21.5 / 0.1 gives 215. Rounding comes before int because
    // int truncates, and a division landing just under 215 would otherwise send 214. The int also
    // drops the decimal point, since ParseSetPayload refuses fractions.
    json["command_template"] =
        "{\"" + reg +
        "\": " + (scaled ? "{{ (value / " + scale + ") | round(0) | int }}" : "{{ value | int }}") +
        "}";
    json["min"] = 0;
    // Limits are in displayed units: scale 0.1 gives 6553.5. Unscaled, the limit stays an integer.
    json["max"] = scaled ? nlohmann::ordered_json(UINT16_MAX * entry->scale)
                         : nlohmann::ordered_json(UINT16_MAX);
    // One step in the entity is one raw register unit.
    json["step"] = entry->scale;
    json["mode"] = "box";
  } else {
    if (!entry->state_class.empty()) json["state_class"] = entry->state_class;
    if (entry->precision > 0) json["suggested_display_precision"] = entry->precision;
  }
  return json;
}

}  // namespace

// Gives the id and platform of each component that DeviceDiscoveryPayload would announce for the
// same arguments. The number condition must stay identical in both, or the two would disagree on
// ids.
DiscoveryComponents DeviceComponents(const std::vector<uint16_t>& registers, const RegisterMap& map,
                                     bool allow_set) {
  DiscoveryComponents components;
  for (const uint16_t address : registers) {
    const RegisterMapEntry* entry = map.Find(address);
    const bool number = entry != nullptr && entry->writable && allow_set;
    components.emplace(ComponentId(address, number), number ? "number" : "sensor");
  }
  return components;
}

std::string DeviceDiscoveryPayload(const MqttTopics& topics, const DiscoveryOrigin& origin,
                                   const DeviceId& id, const std::vector<uint16_t>& registers,
                                   const RegisterMap& map, bool allow_set,
                                   const DiscoveryComponents& removed) {
  const std::string hex = DeviceIdHex(id);
  nlohmann::ordered_json device = {{"identifiers", nlohmann::json::array({kObjectPrefix + hex})},
                                   {"name", "Calmnest " + id.Label()},
                                   {"manufacturer", kManufacturer},
                                   {"model", "Calmnest device"},
                                   {"via_device", topics.BridgeDeviceId()}};
  if (!origin.status_page_url.empty()) device["configuration_url"] = origin.status_page_url;
  nlohmann::ordered_json components = nlohmann::ordered_json::object();
  // An entry with nothing but its platform tells Home Assistant to remove that component. These go
  // in first, so a register still in the list overwrites its removal.
  for (const auto& [component, platform] : removed) components[component] = {{"p", platform}};
  for (const uint16_t address : registers) {
    const RegisterMapEntry* entry = map.Find(address);
    const bool number = entry != nullptr && entry->writable && allow_set;
    components[ComponentId(address, number)] = Component(topics, id, address, entry, number);
  }
  // Mode "all" makes the entities available only while both the bridge and the device report
  // online. The state topic is set once here and shared by the components, each picking its
  // register by template.
  nlohmann::ordered_json config = {
      {"device", std::move(device)},
      {"origin", Origin(origin)},
      {"availability", nlohmann::ordered_json::array({Availability(topics.BridgeState()),
                                                      Availability(topics.Availability(id))})},
      {"availability_mode", "all"},
      {"state_topic", topics.State(id)},
      {"cmps", std::move(components)},
  };
  return config.dump();
}

std::string BridgeDiscoveryPayload(const MqttTopics& topics, const DiscoveryOrigin& origin) {
  const std::string bridge = topics.BridgeDeviceId();
  nlohmann::ordered_json device = {{"identifiers", nlohmann::json::array({bridge})},
                                   {"name", topics.node.empty() ? std::string("Calmnest server")
                                                                : "Calmnest server " + topics.node},
                                   {"manufacturer", kManufacturer},
                                   {"model", "Calmnest connection server"},
                                   {"sw_version", origin.sw_version}};
  if (!origin.status_page_url.empty()) device["configuration_url"] = origin.status_page_url;
  // The bridge state topic is the value of this sensor, so offline shows as disconnected. Listing
  // it as availability too would turn the entity unavailable instead.
  nlohmann::ordered_json connection = {{"p", "binary_sensor"},
                                       {"unique_id", bridge + "_connection"},
                                       {"name", "Connection"},
                                       {"device_class", "connectivity"},
                                       {"entity_category", "diagnostic"},
                                       {"state_topic", topics.BridgeState()},
                                       {"payload_on", kOnline},
                                       {"payload_off", kOffline}};
  nlohmann::ordered_json config = {{"device", std::move(device)},
                                   {"origin", Origin(origin)},
                                   {"cmps", {{"connection", std::move(connection)}}}};
  return config.dump();
}

// Strips the topic from the left: discovery prefix, platform level, object prefix, device id, then
// the config ending. The bridge's own config is not matched, because "bridge" is not hex.
std::optional<OwnDiscoveryMessage> ParseOwnDiscoveryTopic(const MqttTopics& topics,
                                                          std::string_view topic) {
  const std::string prefix = topics.discovery_prefix + "/";
  if (topic.substr(0, prefix.size()) != prefix) return std::nullopt;
  topic.remove_prefix(prefix.size());
  OwnDiscoveryMessage::Kind kind;
  const std::string_view device_level = "device/";
  const std::string_view legacy_level = "sensor/";
  if (topic.substr(0, device_level.size()) == device_level) {
    kind = OwnDiscoveryMessage::Kind::Device;
    topic.remove_prefix(device_level.size());
  } else if (topic.substr(0, legacy_level.size()) == legacy_level) {
    kind = OwnDiscoveryMessage::Kind::Legacy;
    topic.remove_prefix(legacy_level.size());
  } else {
    return std::nullopt;
  }
  const std::string_view object_prefix = kObjectPrefix;
  if (topic.substr(0, object_prefix.size()) != object_prefix) return std::nullopt;
  topic.remove_prefix(object_prefix.size());
  const auto device = ParseDeviceIdHex(topic.substr(0, kIdHexLength));
  if (!device) return std::nullopt;
  // Cannot overrun: a parsed id proves that this many characters were present.
  topic.remove_prefix(kIdHexLength);
  const std::string_view config = "/config";
  if (kind == OwnDiscoveryMessage::Kind::Device) {
    if (topic != config) return std::nullopt;
  } else {
    // "/<object>/config" with one level between.
    if (topic.size() <= config.size() + 1 || topic.front() != '/' ||
        topic.substr(topic.size() - config.size()) != config) {
      return std::nullopt;
    }
    // For "/r7/config" the length is 10, so this takes 10 - 7 - 1 = 2 characters, "r7". The size
    // test above guarantees at least one.
    const std::string_view object = topic.substr(1, topic.size() - config.size() - 1);
    if (object.find('/') != std::string_view::npos) return std::nullopt;
  }
  return OwnDiscoveryMessage{kind, *device};
}

// Reads back a discovery config as component ids and platforms, under short or long key names.
// Unreadable JSON gives an empty result.
DiscoveryComponents PublishedComponents(std::string_view payload) {
  DiscoveryComponents components;
  // The false argument turns off exceptions; a syntax error yields a discarded value, tested next.
  const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return components;
  for (const char* key : {"cmps", "components"}) {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_object()) continue;
    for (const auto& [id, component] : found->items()) {
      // A component with a single key is a removal entry as DeviceDiscoveryPayload writes it, so
      // it does not count as published.
      if (!component.is_object() || component.size() < 2) continue;
      for (const char* platform_key : {"p", "platform"}) {
        const auto platform = component.find(platform_key);
        if (platform != component.end() && platform->is_string()) {
          components[id] = platform->get<std::string>();
        }
      }
    }
  }
  return components;
}

// Only the presence of a key counts, not its value. An empty payload is not valid JSON and gives
// false.
bool IsMigrationPayload(std::string_view payload) {
  const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  for (const char* key : {"migrate_discovery", "migr_discvry"}) {
    if (json.contains(key)) return true;
  }
  return false;
}

// All or nothing: items are filled only after every pair has passed, so one bad register leaves
// the list empty and the error set.
ParsedWrite ParseSetPayload(std::string_view payload) {
  ParsedWrite result;
  // Checked before parsing, so an oversized payload costs no parse.
  if (payload.size() > kMaxSetPayloadBytes) {
    result.error = "payload larger than " + std::to_string(kMaxSetPayloadBytes) + " bytes";
    return result;
  }
  const nlohmann::json json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    result.error = "not a JSON object";
    return result;
  }
  if (json.empty()) {
    result.error = "no registers";
    return result;
  }
  if (json.size() > kMaxSetRegisters) {
    result.error = "more than " + std::to_string(kMaxSetRegisters) + " registers";
    return result;
  }
  // Orders the writes by numeric address; the JSON object iterates its keys as text, with "10"
  // before "9". Keys that parse to the same address collapse into one write.
  std::map<uint16_t, uint16_t> values;
  for (const auto& [key, value] : json.items()) {
    const auto address = ParseDecimal<uint16_t>(key);
    if (!address) {
      result.error = "register address is not a number 0-65535";
      return result;
    }
    // Negative numbers, fractions, strings and booleans all fail the type test. The range is
    // compared at 64 bits, before narrowing, since 65536 would otherwise become 0.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT16_MAX) {
      result.error = "value of register " + std::to_string(*address) + " is not a number 0-65535";
      return result;
    }
    values[*address] = static_cast<uint16_t>(value.get<uint64_t>());
  }
  for (const auto& [address, value] : values) result.items.push_back({address, value, 0});
  return result;
}

}  // namespace calm_nest::rest_api
