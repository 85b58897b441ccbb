/*
 * Runs one parameterized test over a table of settings texts, each parsed from memory or, when
 * there is none, read from a nonexistent path. The resulting SettingsFile goes through a
 * SettingsReader into ReadCalmnestSettings. The test then compares the resulting settings, the
 * start of the error text and the number of refused values. The reader must outlive that call,
 * because its problems are counted afterwards.
 */
#include "calmnest_settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "calm_nest/settings_file.h"

namespace calm_nest::calmnest_protocol {
namespace {

struct SettingsCase {
  // Becomes the suffix of the test name, so it must be unique and use only characters that gtest
  // accepts.
  const char* name;
  // nullopt stands for a missing file and differs from an empty string: the first expects an error
  // text, the second none.
  std::optional<std::string> file;
  // Filled by position, so reordering the fields of CalmnestSettings changes what the cases mean;
  // {} expects the defaults.
  CalmnestSettings expected;
  const char* error_start;  // empty: no line naming the defaults
  size_t refused;           // values the reader refuses (each stops the start)
};

constexpr const char* kAllKeys =
    "[CalmnestProtocol]\nKEEP_ALIVE_SEC=60\nCASH_LIFE_TIME_MS=0\n"
    "PERIODICAL_REQUEST_INTERVAL_MS=250\nTIMER_CASH_WAITING=100\nMQTT_BLOCK_MAX_SIZE=100\n"
    "MQTT_BLOCK_INTERVAL_MS=50\nREGS_PER_SEC=1000\nMAX_REGS_FOR_REQ=300\n";

class CalmnestSettingsTest : public testing::TestWithParam<SettingsCase> {};

TEST_P(CalmnestSettingsTest, Reads) {
  // The condition tests whether a text is present, not its length, so "" is still parsed.
  const SettingsFile file = GetParam().file ? SettingsFile::Parse(*GetParam().file)
                                            : SettingsFile::Read("/nonexistent/settings.ini");
  SettingsReader reader(file);
  const auto result = ReadCalmnestSettings(reader);
  const CalmnestSettings& s = result.settings;
  const CalmnestSettings& e = GetParam().expected;
  EXPECT_EQ(s.keep_alive_sec, e.keep_alive_sec);
  EXPECT_EQ(s.cache_lifetime_ms, e.cache_lifetime_ms);
  EXPECT_EQ(s.poll_interval_ms, e.poll_interval_ms);
  EXPECT_EQ(s.registry_window_ms, e.registry_window_ms);
  EXPECT_EQ(s.block_max_size, e.block_max_size);
  EXPECT_EQ(s.block_interval_ms, e.block_interval_ms);
  EXPECT_EQ(s.regs_per_sec, e.regs_per_sec);
  EXPECT_EQ(s.max_regs_for_req, e.max_regs_for_req);
  // rfind with position 0 matches only at the start, so a case may give just the opening of a long
  // message.
  EXPECT_EQ(result.error.rfind(GetParam().error_start, 0), 0u) << result.error;
  // An empty prefix matches any text, so the check above would pass even with an unexpected error.
  if (std::string(GetParam().error_start).empty()) {
    EXPECT_TRUE(result.error.empty());
  }
  size_t refused = 0;
  for (const SettingsProblem& problem : reader.Problems()) {
    refused += problem.IsError() && problem.line != 0;
  }
  EXPECT_EQ(refused, GetParam().refused);
}

const char* kFileError =
    "Не удалось получить настройки таймаутов. Будут использованы значения по умолчанию: "
    "\nвремя жизни соединения = 120\nвремя жизнии данных в кэше = 500"
    "\nинтервал периодического запроса = 5000\nмаксимальный размер блока mqtt обновления = 700"
    "\nинтервал между боками mqtt запросов = 200\nколичество регистров в секунду = 4000";

// In the last case the poll interval 0, block size 1 and block interval 0 fall back to 5000, 700
// and 200, giving three refusals, while the other five keys keep their 1.
INSTANTIATE_TEST_SUITE_P(
    Files, CalmnestSettingsTest,
    testing::Values(
        SettingsCase{"Missing", std::nullopt, {}, kFileError, 0},
        SettingsCase{"Malformed", "[CalmnestProtocol\n", {}, "", 1},
        SettingsCase{"Empty", "", {}, "", 0},
        SettingsCase{"All", kAllKeys, {60, 0, 250, 100, 100, 50, 1000, 300}, "", 0},
        // A bad key keeps only its own default: the valid keys beside it are kept.
        SettingsCase{
            "EachKeyStandsOnItsOwn",
            "[CalmnestProtocol]\nKEEP_ALIVE_SEC=60\nCASH_LIFE_TIME_MS=fast\n"
            "PERIODICAL_REQUEST_INTERVAL_MS=250\nMAX_REGS_FOR_REQ=100\n",
            {60, 500, 250, 200, 700, 200, 4000, 100},
            "Не удалось загрузить файл настроек. Будут использованы значения по умолчанию: "
            "\nвремя жизни соединения = 60\n",
            1},
        SettingsCase{"NegativeIsNotANumber",
                     "[CalmnestProtocol]\nKEEP_ALIVE_SEC=-1\n",
                     {},
                     "Не удалось загрузить файл настроек.",
                     1},
        SettingsCase{"OtherSectionsOnly",
                     "[Logger]\nMIN_LOG_LEVEL=INFO\n",
                     {},
                     "Не удалось загрузить файл настроек.",
                     0},
        SettingsCase{
            "UnusableValuesAreRefused",
            "[CalmnestProtocol]\nKEEP_ALIVE_SEC=1\nCASH_LIFE_TIME_MS=1\n"
            "PERIODICAL_REQUEST_INTERVAL_MS=0\nTIMER_CASH_WAITING=1\nMQTT_BLOCK_MAX_SIZE=1\n"
            "MQTT_BLOCK_INTERVAL_MS=0\nREGS_PER_SEC=1\nMAX_REGS_FOR_REQ=1\n",
            {1, 1, 5000, 1, 700, 200, 1, 1},
            "",
            3}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calm_nest::calmnest_protocol
