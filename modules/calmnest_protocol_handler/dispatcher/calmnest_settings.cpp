#include "calmnest_settings.h"

#include <limits>

namespace calm_nest::calmnest_protocol {

namespace {

constexpr const char* kFileUnreadable =
    "Не удалось получить настройки таймаутов. Будут использованы значения по умолчанию: ";
constexpr const char* kKeyUnreadable =
    "Не удалось загрузить файл настроек. Будут использованы значения по умолчанию: ";
// Planning splits blocks into halves of the block budget, which needs at least two registers.
constexpr uint32_t kMinBlockMaxSize = 2;
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

struct KeyTarget {
  const char* key;
  uint32_t CalmnestSettings::*field;
  uint32_t min;  // below it the dispatcher cannot work
};

constexpr KeyTarget kKeys[] = {
    {"KEEP_ALIVE_SEC", &CalmnestSettings::keep_alive_sec, 0},
    {"CASH_LIFE_TIME_MS", &CalmnestSettings::cache_lifetime_ms, 0},
    {"PERIODICAL_REQUEST_INTERVAL_MS", &CalmnestSettings::poll_interval_ms, 1},
    {"TIMER_CASH_WAITING", &CalmnestSettings::registry_window_ms, 0},
    {"MQTT_BLOCK_MAX_SIZE", &CalmnestSettings::block_max_size, kMinBlockMaxSize},
    {"MQTT_BLOCK_INTERVAL_MS", &CalmnestSettings::block_interval_ms, 1},
    {"REGS_PER_SEC", &CalmnestSettings::regs_per_sec, 0},
    {"MAX_REGS_FOR_REQ", &CalmnestSettings::max_regs_for_req, 0},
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

}  // namespace

CalmnestSettingsResult ReadCalmnestSettings(SettingsReader& reader) {
  CalmnestSettingsResult result;
  CalmnestSettings& s = result.settings;
  SectionReader section = reader.Section("CalmnestProtocol");
  bool missing = false;
  for (const KeyTarget& target : kKeys) {
    missing = missing || !section.Raw(target.key).has_value();
    s.*target.field = section.Number<uint32_t>(target.key, s.*target.field, target.min, kMax);
  }
  s.pacing_queue_max = section.Number<uint32_t>("PACING_QUEUE_MAX", s.pacing_queue_max, 0, kMax);
  if (!reader.File().Readable()) {
    result.error = kFileUnreadable + ValuesInForce(s);
  } else if (missing && !reader.File().Sections().empty()) {
    result.error = kKeyUnreadable + ValuesInForce(s);
  }
  return result;
}

}  // namespace calm_nest::calmnest_protocol
