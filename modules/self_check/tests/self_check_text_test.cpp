#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "printable_text.h"
#include "self_check_settings.h"
#include "temp_dir.h"

namespace calm_nest::self_check::test {
namespace {

constexpr const char* kFileFallback =
    "Не удалось получить настройки самопроверки. Будут использованы значения по умолчанию: порт "
    "HTTP = 443";
constexpr const char* kKeyFallback =
    "Не удалось загрузить порт HTTP самопроверки. Будут использованы значения по умолчанию: порт "
    "HTTP = 443";

struct SettingsCase {
  const char* name;
  const char* file;  // nullptr: no settings.ini at all
  uint32_t port;
  const char* error;  // nullptr: none
};

class SelfCheckSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SelfCheckSettingsTest, ReadsThePortOrNamesTheDefaultInForce) {
  const SettingsCase& param = GetParam();
  calm_nest::test::TempDir dir;
  if (param.file) dir.Write("settings.ini", param.file);
  const auto result = LoadSelfCheckSettings((dir.Path() / "settings.ini").string());
  EXPECT_EQ(result.http_port, param.port);
  EXPECT_EQ(result.error, param.error ? std::optional<std::string>(param.error) : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfCheckSettingsTest,
    ::testing::Values(
        SettingsCase{"NoFile", nullptr, 443, kFileFallback},
        SettingsCase{"EmptyFile", "", 443, nullptr},
        SettingsCase{"KeyMissing", "[General]\nDEVICE_PORT=503\n", 443, kKeyFallback},
        SettingsCase{"Port", "[SelfCheck]\nHTTP_PORT = 8443\n", 8443, nullptr},
        SettingsCase{"HighestPort", "[SelfCheck]\nHTTP_PORT=65535\n", 65535, nullptr},
        SettingsCase{"ZeroTurnsItOff", "[SelfCheck]\nHTTP_PORT=0\n", 0, nullptr},
        SettingsCase{"OutOfRange", "[SelfCheck]\nHTTP_PORT=65536\n", 443, kKeyFallback},
        SettingsCase{"Negative", "[SelfCheck]\nHTTP_PORT=-1\n", 443, kKeyFallback},
        SettingsCase{"NotANumber", "[SelfCheck]\nHTTP_PORT=https\n", 443, kKeyFallback},
        SettingsCase{"WrongSection", "[General]\nHTTP_PORT=8080\n", 443, kKeyFallback},
        SettingsCase{"DuplicateKey", "[SelfCheck]\nHTTP_PORT=1\nHTTP_PORT=2\n", 443,
                     kFileFallback}),
    [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
  const char* name;
  std::string text;
  size_t limit;
  std::string printed;
};

class PrintableTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(PrintableTextTest, KeepsTextAndDefusesWhatWouldDriveTheTerminal) {
  EXPECT_EQ(PrintableText(GetParam().text, GetParam().limit), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrintableTextTest,
    ::testing::Values(TextCase{"Plain", "a=1&b=2 {json: [1, 2]}", 1024, "a=1&b=2 {json: [1, 2]}"},
                      TextCase{"Empty", "", 1024, ""},
                      TextCase{"Utf8", "Привет, мир", 1024, "Привет, мир"},
                      TextCase{"NoBreakSpaceIsText",
                               "a\xC2\xA0"
                               "b",
                               1024,
                               "a\xC2\xA0"
                               "b"},
                      TextCase{"ClearScreen", "\x1b[2J\x1b[H", 1024, "\\x1b[2J\\x1b[H"},
                      TextCase{"LineBreaksAndTab", "a\r\nb\tc", 1024, "a\\x0d\\x0ab\\x09c"},
                      TextCase{"Delete", "a\x7f", 1024, "a\\x7f"},
                      TextCase{"NulByte", std::string("a\0b", 3), 1024, "a\\x00b"},
                      TextCase{"C1ControlInUtf8",
                               "a\xC2\x9B"
                               "2J",
                               1024, "a\\xc2\\x9b2J"},
                      TextCase{"Cut", "abcdefgh", 3, "abc...(+5 bytes)"},
                      TextCase{"CutCountsRawBytes", "\x1b\x1b\x1b\x1b", 2,
                               "\\x1b\\x1b...(+2 bytes)"},
                      TextCase{"AtTheLimit", "abc", 3, "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calm_nest::self_check::test
