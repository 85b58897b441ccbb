/*
 * Turns device ids, register addresses and values into MQTT topics and JSON payloads, and reads
 * incoming topics and payloads back into commands and register writes. For an incoming command,
 * the topic yields the device and the kind, and a set payload yields the registers. No state is
 * kept between calls. Topic building and parsing share one hexadecimal form of the id, so both
 * sides must change together. Malformed input comes back as an empty optional or an error text,
 * not as an exception.
 */
#include "mqtt_messages.h"

#include <map>
#include <nlohmann/json.hpp>

#include "calm_nest/parse_number.h"

namespace calm_nest::rest_api {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kIdHexLength = DeviceId::kSize * 2;

// Returns -1 for a character that is no hex digit, which callers must test before shifting.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DeviceIdHex(const DeviceId& id) {
  std::string text;
  text.reserve(kIdHexLength);
  for (const uint8_t byte : id.bytes) {
    // High half first: byte 0xA3 becomes "a3".
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
  }
  return text;
}

std::optional<DeviceId> ParseDeviceIdHex(std::string_view text) {
  // The exact length keeps index 2 * i + 1 below inside the text.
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

std::string MqttTopics::DiscoveryConfig(const DeviceId& id, uint16_t address) const {
  return discovery_prefix + "/sensor/calmnest_" + DeviceIdHex(id) + "/r" + std::to_string(address) +
         "/config";
}

std::optional<DeviceCommand> ParseCommandTopic(const MqttTopics& topics, std::string_view topic) {
  // The slash belongs to the prefix, so base "home" does not match "homes/...".
  const std::string prefix = topics.base + "/";
  if (topic.substr(0, prefix.size()) != prefix) return std::nullopt;
  topic.remove_prefix(prefix.size());
  const size_t slash = topic.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The bridge's own state topics also sit under the base, but "bridge" is not 32 digits and stops
  // here.
  const auto device = ParseDeviceIdHex(topic.substr(0, slash));
  if (!device) return std::nullopt;
  // Takes everything after the first slash, so a deeper topic ending in "set/x" matches neither
  // command.
  const std::string_view command = topic.substr(slash + 1);
  if (command == "set") return DeviceCommand{DeviceCommand::Kind::Set, *device};
  if (command == "get") return DeviceCommand{DeviceCommand::Kind::Get, *device};
  return std::nullopt;
}

std::string StatePayload(const std::vector<uint16_t>& addresses,
                         const std::vector<uint16_t>& values) {
  std::string text = "{";
  // Stops at the shorter list; empty lists give "{}".
  for (size_t i = 0; i < addresses.size() && i < values.size(); ++i) {
    if (i > 0) text += ",";
    text += "\"" + std::to_string(addresses[i]) + "\":" + std::to_string(values[i]);
  }
  text += "}";
  return text;
}

std::string DiscoveryPayload(const MqttTopics& topics, const DeviceId& id, uint16_t address) {
  const std::string hex = DeviceIdHex(id);
  const std::string reg = std::to_string(address);
  // The template must use the key StatePayload writes: register 12 reads value_json['12'].
  nlohmann::json config = {
      {"name", "Register " + reg},
      {"unique_id", "calmnest_" + hex + "_r" + reg},
      {"state_topic", topics.State(id)},
      {"value_template", "{{ value_json['" + reg + "'] }}"},
      {"availability", nlohmann::json::array({{{"topic", topics.BridgeState()}},
                                              {{"topic", topics.Availability(id)}}})},
      {"availability_mode", "all"},
      {"payload_available", kOnline},
      {"payload_not_available", kOffline},
      {"device",
       {{"identifiers", nlohmann::json::array({"calmnest_" + hex})},
        {"name", "Calmnest " + id.Label()},
        {"manufacturer", "Calmnest"},
        {"model", "Calmnest device"}}},
  };
  return config.dump();
}

ParsedWrite ParseSetPayload(std::string_view payload) {
  ParsedWrite result;
  if (payload.size() > kMaxSetPayloadBytes) {
    result.error = "payload larger than " + std::to_string(kMaxSetPayloadBytes) + " bytes";
    return result;
  }
  // With exceptions turned off, a syntax error gives a discarded value, tested next.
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
  // Reorders by number, since JSON keys iterate as text: "10" comes before "9" there, but 9 before
  // 10 here.
  std::map<uint16_t, uint16_t> values;
  for (const auto& [key, value] : json.items()) {
    const auto address = ParseDecimal<uint16_t>(key);
    if (!address) {
      result.error = "register address is not a number 0-65535";
      return result;
    }
    // Negatives, fractions and strings fail the type test. The range is checked at 64 bits, before
    // the cast, so 65536 is refused instead of wrapping to 0.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT16_MAX) {
      result.error = "value of register " + std::to_string(*address) + " is not a number 0-65535";
      return result;
    }
    values[*address] = static_cast<uint16_t>(value.get<uint64_t>());
  }
  // Items are filled only once every entry has passed, so one bad register refuses the whole
  // message.
  for (const auto& [address, value] : values) result.items.push_back({address, value, 0});
  return result;
}

}  // namespace calm_nest::rest_api
