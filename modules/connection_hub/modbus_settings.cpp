/*
 * Turns the Modbus TCP section of an INI file into a settings value plus a list of error texts.
 * LoadModbusSettings reads the file into a property tree, takes the two device ports through
 * ReadPort, cuts the two list values with SplitList and checks each entry by itself, so a bad
 * entry costs only that entry. An unreadable file leaves an empty tree, from which the same code
 * then draws the defaults.
 */
#include "modbus_settings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>

#include "calm_nest/parse_number.h"

namespace calm_nest::connection_hub {

namespace {

constexpr const char* kSection = "ModbusTcp.";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The items are views into `text`, whose owner must outlive them. Empty pieces are dropped: "a,
// ,b," gives "a" and "b".
std::vector<std::string_view> SplitList(std::string_view text) {
  std::vector<std::string_view> items;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    // This break is what ends the loop after the last item: npos + 1 wraps to 0, so remove_prefix
    // would take nothing off and the same item would come round for ever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// Dashes and braces are skipped wherever they stand, so a bare run of digits and a braced, dashed
// form give the same id. Digits pair up in text order: "0A1B..." gives bytes[0] = 0x0A and
// bytes[1] = 0x1B. An id of zeros only is refused like a malformed one.
std::optional<DeviceId> ParseHexId(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == '-' || c == '{' || c == '}') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  if (digits.size() != DeviceId::kSize * 2) return std::nullopt;
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) {
    id.bytes[i] = static_cast<uint8_t>(std::stoul(digits.substr(i * 2, 2), nullptr, 16));
  }
  if (id.IsZero()) return std::nullopt;
  return id;
}

// A missing key returns 0, which means off, and adds no error. Unusable text adds an error and
// returns nullopt, which the caller also turns into 0.
std::optional<uint32_t> ReadPort(const boost::property_tree::ptree& tree, const char* key,
                                 std::vector<std::string>& errors) {
  const auto text = tree.get_optional<std::string>(std::string(kSection) + key);
  if (!text) return 0;
  const auto port = ParseDecimal<uint16_t>(Trim(*text));
  if (!port) {
    errors.push_back(std::string("Порт ModbusTcp.") + key + " = \"" + *text +
                     "\" не является числом от 0 до 65535; порт не открыт");
    return std::nullopt;
  }
  return *port;
}

}  // namespace

ModbusSettingsResult LoadModbusSettings(const std::string& path) {
  ModbusSettingsResult result;
  ModbusSettings& s = result.settings;
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    tree.clear();  // the hub's own settings reading reports an unreadable file
  }
  s.device_port = ReadPort(tree, "DEVICE_PORT", result.errors).value_or(0);
  s.device_ssl_port = ReadPort(tree, "DEVICE_SSL_PORT", result.errors).value_or(0);

  // The lists are kept in locals: the items are views into them.
  const std::string mappings =
      tree.get<std::string>(std::string(kSection) + "CLIENT_PORTS", std::string());
  for (std::string_view item : SplitList(mappings)) {
    // Without an '=' both halves become nullopt, and the entry falls into the error branch below.
    // Only the first '=' splits, so a second one would end up in the id text and fail there.
    const size_t equals = item.find('=');
    const auto port = equals == std::string_view::npos
                          ? std::nullopt
                          : ParseDecimal<uint16_t>(Trim(item.substr(0, equals)));
    const auto device =
        equals == std::string_view::npos ? std::nullopt : ParseHexId(Trim(item.substr(equals + 1)));
    if (!port || *port == 0 || !device) {
      result.errors.push_back("Неверная запись ModbusTcp.CLIENT_PORTS: \"" + std::string(item) +
                              "\" (нужно порт=идентификатор устройства из 32 шестнадцатеричных "
                              "цифр); порт не открыт");
      continue;
    }
    s.client_ports.push_back({*port, *device});
  }

  // Only a missing key brings in the default networks. A key with an empty value, or one whose
  // entries are all bad, leaves allowed_networks empty.
  const std::string networks = tree.get<std::string>(std::string(kSection) + "ALLOWED_NETWORKS",
                                                     std::string(kDefaultAllowedNetworks));
  for (std::string_view item : SplitList(networks)) {
    if (auto network = ParseNetwork(item)) {
      s.allowed_networks.push_back(*network);
    } else {
      result.errors.push_back("Неверная сеть в ModbusTcp.ALLOWED_NETWORKS: \"" + std::string(item) +
                              "\"; пропущена");
    }
  }

  // The Modbus dispatcher reads the same key for the devices it serves; here it decides how a
  // client of a device that has not registered yet is treated.
  if (const auto text =
          tree.get_optional<std::string>(std::string(kSection) + "GATEWAY_EXCEPTIONS")) {
    // An unusable value leaves the field at its initial true, which is the 1 the error text speaks
    // of.
    const auto value = ParseDecimal<uint32_t>(*text);
    if (value && *value <= 1) {
      s.gateway_exceptions = *value == 1;
    } else {
      result.errors.push_back("ModbusTcp.GATEWAY_EXCEPTIONS = \"" + *text +
                              "\" is neither 0 nor 1; using 1");
    }
  }
  return result;
}

}  // namespace calm_nest::connection_hub
