/*
 * Reads one port number from an INI file and falls back to the default, with an error text, when
 * that fails.
 */
#include "self_check_settings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "calm_nest/parse_number.h"

namespace calm_nest::self_check {

namespace {

constexpr const char* kHttpPortKey = "SelfCheck.HTTP_PORT";
constexpr const char* kFileError =
    "Не удалось получить настройки самопроверки. Будут использованы значения по умолчанию: порт "
    "HTTP = ";
constexpr const char* kKeyError =
    "Не удалось загрузить порт HTTP самопроверки. Будут использованы значения по умолчанию: порт "
    "HTTP = ";

}  // namespace

SelfCheckSettingsResult LoadSelfCheckSettings(const std::string& path) {
  SelfCheckSettingsResult result;
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    // The result still holds the default here, so the message names the port that will be used.
    result.error = kFileError + std::to_string(result.http_port);
    return result;
  }
  if (tree.empty()) return result;
  const auto text = tree.get_optional<std::string>(kHttpPortKey);
  // A missing key and text that is no port both end as an empty optional and share one error. The
  // uint16_t type sets the upper bound of 65535.
  const auto port = text ? ParseDecimal<uint16_t>(*text) : std::nullopt;
  if (!port) {
    result.error = kKeyError + std::to_string(result.http_port);
    return result;
  }
  result.http_port = *port;
  return result;
}

}  // namespace calm_nest::self_check
