/*
 * Reads the dashboard's redraw period and terminal switch from an INI file, starting from the
 * defaults in the result and overwriting only what parses. Problems come back as texts in the
 * result for the caller to log, with a separate slot for each key, so one bad key does not hide
 * the other.
 */
#include "gui_settings.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "calm_nest/parse_number.h"

namespace calm_nest::console_view {

namespace {

constexpr const char* kPeriodKey = "General.GUI_UPDATE_PERIOD";
constexpr const char* kWithoutTerminalKey = "General.GUI_WITHOUT_TERMINAL";
constexpr const char* kWithoutTerminalError =
    "Не удалось загрузить General.GUI_WITHOUT_TERMINAL (ожидается 0, 1, false или true). Будет "
    "использовано значение по умолчанию: GUI_WITHOUT_TERMINAL = 0";

constexpr const char* kFileError =
    "Не удалось получить частота таймера gui. Будут использованы значения по умолчанию: частота "
    "таймера gui = ";
constexpr const char* kKeyError =
    "Не удалось загрузить частоту таймера gui. Будут использованы значения по умолчанию: частота "
    "таймера gui = ";

// 0, 1, false or true in any letter case.
std::optional<bool> ParseSwitch(std::string text) {
  // The text was passed by value, so lowering its case leaves the caller's string alone.
  boost::algorithm::to_lower(text);
  if (text == "1" || text == "true") return true;
  if (text == "0" || text == "false") return false;
  return std::nullopt;
}

}  // namespace

GuiSettingsResult LoadGuiSettings(const std::string& path) {
  GuiSettingsResult result;
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    // The result still holds the default here, so the message names the period that will really be
    // used.
    result.error = kFileError + std::to_string(result.update_period_sec);
    return result;
  }
  // Without this return an empty file would be reported as a missing period.
  if (tree.empty()) return result;
  // Read before the period, whose failure returns early, so a valid switch survives a bad period.
  // An absent switch is no error.
  if (const auto switch_text = tree.get_optional<std::string>(kWithoutTerminalKey)) {
    const std::optional<bool> without_terminal = ParseSwitch(*switch_text);
    if (without_terminal) {
      result.without_terminal = *without_terminal;
    } else {
      result.terminal_error = kWithoutTerminalError;
    }
  }
  const auto text = tree.get_optional<std::string>(kPeriodKey);
  // An absent key and a text that is not a number both end as nullopt and share one message. Zero
  // parses normally and is passed on, so it is not mistaken for a failure.
  const auto period = text ? ParseDecimal<uint32_t>(*text) : std::nullopt;
  if (!period) {
    result.error = kKeyError + std::to_string(result.update_period_sec);
    return result;
  }
  result.update_period_sec = *period;
  return result;
}

}  // namespace calm_nest::console_view
