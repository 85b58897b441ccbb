/*
 * Starts from the default settings and overwrites them with what an INI file holds. The required
 * keys are read in table order, the optional queue length separately, and the range checks come
 * last so that they see the values that will be used. Trouble with the file or a key ends up in
 * the error text, a replaced value in the corrections. The caller gets both with the settings and
 * does the logging.
 */
#include "calmnest_settings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <limits>

#include "calm_nest/parse_number.h"

namespace calm_nest::calmnest_protocol {

namespace {

constexpr const char* kFileUnreadable =
    "Не удалось получить настройки таймаутов. Будут использованы значения по умолчанию: ";
constexpr const char* kKeyUnreadable =
    "Не удалось загрузить файл настроек. Будут использованы значения по умолчанию: ";
// Planning splits blocks into halves of the block budget, which needs at least two registers.
constexpr uint32_t kMinBlockMaxSize = 2;

struct KeyTarget {
  const char* key;
  uint32_t CalmnestSettings::*field;
};

// The order matters: reading stops at the first key that is missing or not a number, so moving a
// row changes which settings survive a bad file. If TIMER_CASH_WAITING is missing, the three rows
// above it keep the file's values and the rest their defaults.
constexpr KeyTarget kKeys[] = {
    {"CalmnestProtocol.KEEP_ALIVE_SEC", &CalmnestSettings::keep_alive_sec},
    {"CalmnestProtocol.CASH_LIFE_TIME_MS", &CalmnestSettings::cache_lifetime_ms},
    {"CalmnestProtocol.PERIODICAL_REQUEST_INTERVAL_MS", &CalmnestSettings::poll_interval_ms},
    {"CalmnestProtocol.TIMER_CASH_WAITING", &CalmnestSettings::registry_window_ms},
    {"CalmnestProtocol.MQTT_BLOCK_MAX_SIZE", &CalmnestSettings::block_max_size},
    {"CalmnestProtocol.MQTT_BLOCK_INTERVAL_MS", &CalmnestSettings::block_interval_ms},
    {"CalmnestProtocol.REGS_PER_SEC", &CalmnestSettings::regs_per_sec},
    {"CalmnestProtocol.MAX_REGS_FOR_REQ", &CalmnestSettings::max_regs_for_req},
};

// Lists the values held at the moment of the call: the defaults when the file could not be read, a
// mix of file values and defaults when a key stopped the reading.
std::string ValuesInForce(const CalmnestSettings& s) {
  return "\nвремя жизни соединения = " + std::to_string(s.keep_alive_sec) +
         "\nвремя жизнии данных в кэше = " + std::to_string(s.cache_lifetime_ms) +
         "\nинтервал периодического запроса = " + std::to_string(s.poll_interval_ms) +
         "\nмаксимальный размер блока mqtt обновления = " + std::to_string(s.block_max_size) +
         "\nинтервал между боками mqtt запросов = " + std::to_string(s.block_interval_ms) +
         "\nколичество регистров в секунду = " + std::to_string(s.regs_per_sec);
}

// The message is built before the value is overwritten, because it has to show the rejected
// number.
void Correct(uint32_t& value, bool bad, uint32_t replacement, const char* key,
             std::vector<std::string>& corrections) {
  if (!bad) return;
  corrections.push_back(std::string(key) + " = " + std::to_string(value) +
                        " cannot be used; using " + std::to_string(replacement));
  value = replacement;
}

}  // namespace

CalmnestSettingsResult LoadCalmnestSettings(const std::string& path) {
  CalmnestSettingsResult result;
  CalmnestSettings& s = result.settings;
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    result.error = kFileUnreadable + ValuesInForce(s);
    return result;
  }
  // An empty file parses without an exception into an empty tree; it keeps every default and adds
  // no error line.
  if (!tree.empty()) {
    for (const KeyTarget& target : kKeys) {
      const auto text = tree.get_optional<std::string>(target.key);
      const auto value = text ? ParseDecimal<uint32_t>(*text) : std::nullopt;
      if (!value) {
        result.error = kKeyUnreadable + ValuesInForce(s);
        break;
      }
      s.*target.field = *value;
    }
  }

  // Runs even when the loop above stopped early, so a bad required key does not hide this one; a
  // second error goes on its own line below the first.
  if (!tree.empty()) {
    constexpr const char* kQueueKey = "CalmnestProtocol.PACING_QUEUE_MAX";
    if (const auto text = tree.get_optional<std::string>(kQueueKey)) {
      if (const auto value = ParseDecimal<uint32_t>(*text)) {
        s.pacing_queue_max = *value;
      } else {
        const std::string line = std::string(kQueueKey) + " = \"" + *text +
                                 "\" is not a whole number; using " +
                                 std::to_string(s.pacing_queue_max);
        result.error = result.error.empty() ? line : result.error + "\n" + line;
      }
    }
  }

  const CalmnestSettings defaults;
  Correct(s.poll_interval_ms, s.poll_interval_ms == 0, defaults.poll_interval_ms,
          "CalmnestProtocol.PERIODICAL_REQUEST_INTERVAL_MS", result.corrections);
  // With a limit of 1 the half used in planning would be 0, no block could fit it, and
  // PlanReadBlocks would never return.
  Correct(s.block_max_size, s.block_max_size < kMinBlockMaxSize, defaults.block_max_size,
          "CalmnestProtocol.MQTT_BLOCK_MAX_SIZE", result.corrections);
  Correct(s.block_interval_ms, s.block_interval_ms == 0, defaults.block_interval_ms,
          "CalmnestProtocol.MQTT_BLOCK_INTERVAL_MS", result.corrections);
  return result;
}

}  // namespace calm_nest::calmnest_protocol
