/*
 * Loads two optional gateway settings from an INI file, where an absent key keeps its default
 * silently and a rejected value keeps it and adds a message to the result's errors.
 */
#include "modbus_gateway_settings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "calm_nest/parse_number.h"

namespace calm_nest::modbus_tcp {

namespace {
// The dot separates section from key: this is RESPONSE_TIMEOUT_MS under [ModbusTcp].
constexpr const char* kTimeoutKey = "ModbusTcp.RESPONSE_TIMEOUT_MS";
constexpr const char* kExceptionsKey = "ModbusTcp.GATEWAY_EXCEPTIONS";
}  // namespace

ModbusGatewaySettingsResult LoadModbusGatewaySettings(const std::string& path) {
  ModbusGatewaySettingsResult result;
  ModbusGatewaySettings& s = result.settings;
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    // A file that cannot be opened or parsed yields plain defaults with no error entry, so callers
    // cannot tell this from an empty file.
    return result;
  }
  if (const auto text = tree.get_optional<std::string>(kTimeoutKey)) {
    if (const auto value = ParseDecimal<uint32_t>(*text)) {
      s.response_timeout_ms = *value;
    } else {
      result.errors.push_back(std::string(kTimeoutKey) + " = \"" + *text +
                              "\" is not a whole number of milliseconds; using " +
                              std::to_string(s.response_timeout_ms));
    }
  }
  if (const auto text = tree.get_optional<std::string>(kExceptionsKey)) {
    const auto value = ParseDecimal<uint32_t>(*text);
    // The null check must come first; "2" parses but is still rejected, leaving the default that
    // the message reports.
    if (value && *value <= 1) {
      s.gateway_exceptions = *value == 1;
    } else {
      result.errors.push_back(std::string(kExceptionsKey) + " = \"" + *text +
                              "\" is neither 0 nor 1; using " + (s.gateway_exceptions ? "1" : "0"));
    }
  }
  return result;
}

}  // namespace calm_nest::modbus_tcp
