/*
 * Reads the rules for accepting device registrations from the General section, over the defaults
 * in IdentitySettings. The file is parsed once; the rekey word is checked in place and the three
 * numbers go through ReadNumber, which shares the error list. Each key is judged by itself, so a
 * bad one does not stop those after it.
 */
#include "identity_settings.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <optional>

#include "calm_nest/parse_number.h"

namespace calm_nest::connection_hub {

namespace {

using Tree = boost::property_tree::ptree;

// Reads an unsigned key of at least `minimum`; on a bad value `value` keeps its default and an
// error naming it is added.
void ReadNumber(const Tree& tree, const char* key, uint32_t minimum, uint32_t& value,
                std::vector<std::string>& errors) {
  const auto text = tree.get_optional<std::string>(key);
  if (!text) return;
  const auto number = ParseDecimal<uint32_t>(*text);
  // The minimum turns away numbers that parse but make no sense for the key: MAX_DEVICES = 0 is
  // reported and 100000 stays.
  if (number && *number >= minimum) {
    value = *number;
    return;
  }
  // Nothing has been assigned yet, so the text prints the default that remains in force.
  errors.push_back(std::string("Неверное значение ") + key + ". Будет использовано значение по " +
                   "умолчанию: " + std::to_string(value));
}

}  // namespace

IdentitySettingsResult LoadIdentitySettings(const std::string& path) {
  IdentitySettingsResult result;
  IdentitySettings& s = result.settings;
  Tree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    return result;
  }
  if (const auto rekey = tree.get_optional<std::string>("General.DEVICE_REKEY")) {
    const std::string value = boost::algorithm::to_lower_copy(*rekey);
    if (value == "allow") {
      s.rekey_allowed = true;
    } else if (value != "deny") {
      // Any other word leaves rekeying denied, so a typing error cannot open it.
      result.errors.push_back(
          "Неверное значение General.DEVICE_REKEY (допустимы allow и deny). Будет использовано "
          "значение по умолчанию: deny");
    }
  }
  ReadNumber(tree, "General.MAX_DEVICES", 1, s.max_devices, result.errors);
  ReadNumber(tree, "General.NEW_DEVICES_PER_MINUTE_PER_IP", 0, s.new_devices_per_minute_per_ip,
             result.errors);
  ReadNumber(tree, "General.FORGET_DEVICE_DAYS", 0, s.forget_device_days, result.errors);
  return result;
}

}  // namespace calm_nest::connection_hub
