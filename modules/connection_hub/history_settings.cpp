/*
 * Reads two keys of an INI file into a result that starts out holding the defaults, so a step only
 * overwrites a default once its value has been accepted, and a rejected value adds an error text
 * and leaves the rest as it was.
 */
#include "history_settings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <optional>

#include "calm_nest/parse_number.h"

namespace calm_nest::connection_hub {

HistorySettingsResult LoadHistorySettings(const std::string& path) {
  HistorySettingsResult result;
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    return result;
  }
  if (const auto text = tree.get_optional<std::string>("Database.KEEP_HISTORY")) {
    const auto value = ParseDecimal<uint32_t>(*text);
    // The empty case is tested first because `value` may be dereferenced only when it holds a
    // number; 2 parses but is refused here.
    if (!value || *value > 1) {
      result.errors.push_back(
          "Database.KEEP_HISTORY must be 0 or 1; the history is kept in the database (1)");
    } else {
      result.settings.keep_history = *value == 1;
    }
  }
  if (const auto text = tree.get_optional<std::string>("Database.JOURNAL_KEEP_DAYS")) {
    const auto value = ParseDecimal<uint32_t>(*text);
    if (!value) {
      result.errors.push_back(
          "Database.JOURNAL_KEEP_DAYS must be a whole number of days (0: keep every line); "
          "using " +
          std::to_string(result.settings.journal_keep_days));
    } else {
      result.settings.journal_keep_days = *value;
    }
  }
  return result;
}

}  // namespace calm_nest::connection_hub
