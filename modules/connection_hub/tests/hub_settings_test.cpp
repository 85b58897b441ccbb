/*
 * Checks how LoadHubSettings turns an INI file into ports, an authentication timeout and a list of
 * error texts. Each case pairs a file's content with the settings and messages it must give; one
 * parameterized test writes the file to a temporary directory, loads it and compares the results.
 * The message constants hold the fixed parts of the expected texts, and the cases append the
 * numbers in force. The cases treat plain ports, SSL ports and the timeout as separate groups, so
 * a bad key in one leaves the others as read.
 */
#include "hub_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace calm_nest::connection_hub {
namespace {

// Expected, together with kSslPortsFile, when the file is absent or cannot be parsed. Those cases
// expect no message about the timeout, though it falls back to 10 as well.
const std::string kPortsFile =
    "Не удалось получить настройки портов. Будут использованы значения по умолчанию: порт для "
    "устройств = ";
const std::string kSslPortsFile =
    "Не удалось получить настройки ssl портов. Будут использованы значения по умолчанию: порт для "
    "устройств = ";
// Expected when the file was parsed but a port key is missing or out of range. Plain and SSL ports
// share this text, so only the numbers after it tell which pair is meant.
const std::string kKey =
    "Не удалось загрузить файл настроек. Будут использованы значения по умолчанию: порт для "
    "устройств = ";
// The leading space separates it from the device port: kKey + "503" + kClients + "501" ends in "=
// 503 порт для клиентов = 501".
const std::string kClients = " порт для клиентов = ";
const std::string kAuthTimeout =
    "Не удалось получить настройки. Будут использованы значения по умолчанию: таймаут для "
    "аутентификации = ";

// One row of the table; name becomes the test's suffix, so it must be unique and hold only
// characters GoogleTest accepts in test names.
struct SettingsCase {
  const char* name;
  std::optional<std::string> file;  // nothing: no file at all
  // Filled by position in the cases: device port, client port, device SSL port, client SSL port,
  // timeout in seconds. Reordering the members of HubSettings would change what every row means.
  HubSettings expected;
  // Compared as a whole, so order counts: plain ports, then SSL ports, then timeout.
  std::vector<std::string> errors;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SettingsCase; without it a failure would print the parameter as raw bytes.
void PrintTo(const SettingsCase& param, std::ostream* out) { *out << param.name; }

std::string General(const std::string& keys) { return "[General]\n" + keys; }

// Every value differs from its default and from the others, so an ignored or swapped key shows up
// in the comparison.
const std::string kAllKeys =
    "DEVICE_PORT=6001\nCLIENT_PORT=6002\nDEVICE_SSL_PORT=6003\nCLIENT_SSL_PORT=6004\n"
    "AUTH_TIMEOUT_SEC=7\n";

class HubSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(HubSettingsTest, ReadsTheKeysOrSaysWhichDefaultsAreInForce) {
  const SettingsCase& param = GetParam();
  test::TempDir dir;
  // A disengaged optional leaves the path without a file, while an engaged one creates the file
  // even if its text is empty.
  if (param.file) dir.Write("settings.ini", *param.file);

  const HubSettingsResult result = LoadHubSettings((dir.Path() / "settings.ini").string());

  // EXPECT rather than ASSERT lets one run report every field that differs.
  EXPECT_EQ(result.settings.device_port, param.expected.device_port);
  EXPECT_EQ(result.settings.client_port, param.expected.client_port);
  EXPECT_EQ(result.settings.device_ssl_port, param.expected.device_ssl_port);
  EXPECT_EQ(result.settings.client_ssl_port, param.expected.client_ssl_port);
  EXPECT_EQ(result.settings.auth_timeout_sec, param.expected.auth_timeout_sec);
  EXPECT_EQ(result.errors, param.errors);
}

// Within a port pair the device key is read first and a failure ends the pair. With DEVICE_PORT
// missing, a valid CLIENT_PORT=6002 is dropped and 503/501 apply; with CLIENT_PORT=70000, the
// device port stays 6001 and only the client falls back to 501. Ports 1 and 65535 are accepted, 0
// and -6001 are not. A timeout of 0 is kept without an error, but "5s" is rejected as a whole and
// gives 10.
INSTANTIATE_TEST_SUITE_P(
    Files, HubSettingsTest,
    ::testing::Values(
        SettingsCase{"AllKeys", General(kAllKeys), {6001, 6002, 6003, 6004, 7}, {}},
        SettingsCase{
            "NoFile",
            std::nullopt,
            {503, 501, 543, 534, 10},
            {kPortsFile + "503" + kClients + "501", kSslPortsFile + "543" + kClients + "534"}},
        SettingsCase{
            "Unparsable",
            "[General\nDEVICE_PORT=6001\n",
            {503, 501, 543, 534, 10},
            {kPortsFile + "503" + kClients + "501", kSslPortsFile + "543" + kClients + "534"}},
        SettingsCase{"EmptyFile", "", {503, 501, 543, 534, 10}, {}},
        SettingsCase{"NoDevicePort",
                     General("CLIENT_PORT=6002\nDEVICE_SSL_PORT=6003\nCLIENT_SSL_PORT=6004\n"
                             "AUTH_TIMEOUT_SEC=7\n"),
                     {503, 501, 6003, 6004, 7},
                     {kKey + "503" + kClients + "501"}},
        SettingsCase{"ClientPortNotANumber",
                     General("DEVICE_PORT=6001\nCLIENT_PORT=port\nDEVICE_SSL_PORT=6003\n"
                             "CLIENT_SSL_PORT=6004\nAUTH_TIMEOUT_SEC=7\n"),
                     {6001, 501, 6003, 6004, 7},
                     {kKey + "6001" + kClients + "501"}},
        SettingsCase{"PortZero",
                     General("DEVICE_PORT=0\nCLIENT_PORT=6002\nDEVICE_SSL_PORT=6003\n"
                             "CLIENT_SSL_PORT=6004\nAUTH_TIMEOUT_SEC=7\n"),
                     {503, 501, 6003, 6004, 7},
                     {kKey + "503" + kClients + "501"}},
        SettingsCase{"PortAboveRange",
                     General("DEVICE_PORT=6001\nCLIENT_PORT=70000\nDEVICE_SSL_PORT=6003\n"
                             "CLIENT_SSL_PORT=6004\nAUTH_TIMEOUT_SEC=7\n"),
                     {6001, 501, 6003, 6004, 7},
                     {kKey + "6001" + kClients + "501"}},
        SettingsCase{"PortsAtTheEndsOfTheRange",
                     General("DEVICE_PORT=1\nCLIENT_PORT=65535\nDEVICE_SSL_PORT=6003\n"
                             "CLIENT_SSL_PORT=6004\nAUTH_TIMEOUT_SEC=7\n"),
                     {1, 65535, 6003, 6004, 7},
                     {}},
        SettingsCase{"NegativePort",
                     General("DEVICE_PORT=-6001\nCLIENT_PORT=6002\nDEVICE_SSL_PORT=6003\n"
                             "CLIENT_SSL_PORT=6004\nAUTH_TIMEOUT_SEC=7\n"),
                     {503, 501, 6003, 6004, 7},
                     {kKey + "503" + kClients + "501"}},
        SettingsCase{"NoClientSslPort",
                     General("DEVICE_PORT=6001\nCLIENT_PORT=6002\nDEVICE_SSL_PORT=6003\n"
                             "AUTH_TIMEOUT_SEC=7\n"),
                     {6001, 6002, 6003, 534, 7},
                     {kKey + "6003" + kClients + "534"}},
        SettingsCase{"NoAuthTimeout",
                     General("DEVICE_PORT=6001\nCLIENT_PORT=6002\nDEVICE_SSL_PORT=6003\n"
                             "CLIENT_SSL_PORT=6004\n"),
                     {6001, 6002, 6003, 6004, 10},
                     {kAuthTimeout + "10 секунд"}},
        SettingsCase{"AuthTimeoutWithUnit",
                     General("DEVICE_PORT=6001\nCLIENT_PORT=6002\nDEVICE_SSL_PORT=6003\n"
                             "CLIENT_SSL_PORT=6004\nAUTH_TIMEOUT_SEC=5s\n"),
                     {6001, 6002, 6003, 6004, 10},
                     {kAuthTimeout + "10 секунд"}},
        SettingsCase{"AuthTimeoutZero",
                     General("DEVICE_PORT=6001\nCLIENT_PORT=6002\nDEVICE_SSL_PORT=6003\n"
                             "CLIENT_SSL_PORT=6004\nAUTH_TIMEOUT_SEC=0\n"),
                     {6001, 6002, 6003, 6004, 0},
                     {}},
        SettingsCase{"EveryGroupBroken",
                     "[Other]\nKEY=1\n",
                     {503, 501, 543, 534, 10},
                     {kKey + "503" + kClients + "501", kKey + "543" + kClients + "534",
                      kAuthTimeout + "10 секунд"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calm_nest::connection_hub
