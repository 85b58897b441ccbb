/*
 * Runs two tables of cases, one for reading the self-check port and one for making request text
 * fit for the console. A settings row passes through SettingsFile and SettingsReader into
 * ReadSelfCheckSettings; the test then compares the port, the defaults line in the result and the
 * errors gathered by the reader. A text row is a single PrintableText call compared with its exact
 * output. The rows share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "calm_nest/settings_file.h"
#include "printable_text.h"
#include "self_check_settings.h"

namespace calm_nest::self_check::test {
namespace {

constexpr const char* kFileFallback =
    "Не удалось получить настройки самопроверки. Будут использованы значения по умолчанию: порт "
    "HTTP = 443";
// Expected when the file has settings but no HTTP_PORT under [SelfCheck], even if that key stands
// in another section. An empty file yields neither fallback line.
constexpr const char* kKeyFallback =
    "Не удалось загрузить порт HTTP самопроверки. Будут использованы значения по умолчанию: порт "
    "HTTP = 443";

struct SettingsCase {
  const char* name;
  const char* file;  // nullptr: no settings.ini at all
  uint32_t port;
  const char* error;    // the defaults line; nullptr: none
  const char* problem;  // the reader's error, which stops the start; nullptr: none
};

class SelfCheckSettingsTest : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SelfCheckSettingsTest, ReadsThePortOrNamesTheDefaultInForce) {
  const SettingsCase& param = GetParam();
  // An absent file and an empty one are distinct cases: nullptr reads a path that does not exist,
  // while "" is parsed as text.
  const SettingsFile file = param.file ? SettingsFile::Parse(param.file)
                                       : SettingsFile::Read("/nonexistent/settings.ini");
  SettingsReader reader(file);
  const auto result = ReadSelfCheckSettings(reader);
  EXPECT_EQ(result.http_port, param.port);
  EXPECT_EQ(result.error, param.error ? std::optional<std::string>(param.error) : std::nullopt);
  std::vector<std::string> errors;
  for (const SettingsProblem& problem : reader.Problems()) {
    if (problem.IsError() && problem.line != 0) errors.push_back(problem.text);
  }
  EXPECT_EQ(errors,
            param.problem ? std::vector<std::string>{param.problem} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfCheckSettingsTest,
    ::testing::Values(
        SettingsCase{"NoFile", nullptr, 443, kFileFallback, nullptr},
        SettingsCase{"EmptyFile", "", 443, nullptr, nullptr},
        SettingsCase{"KeyMissing", "[General]\nDEVICE_PORT=503\n", 443, kKeyFallback, nullptr},
        SettingsCase{"Port", "[SelfCheck]\nHTTP_PORT = 8443\n", 8443, nullptr, nullptr},
        SettingsCase{"HighestPort", "[SelfCheck]\nHTTP_PORT=65535\n", 65535, nullptr, nullptr},
        SettingsCase{"ZeroTurnsItOff", "[SelfCheck]\nHTTP_PORT=0\n", 0, nullptr, nullptr},
        SettingsCase{"OutOfRange", "[SelfCheck]\nHTTP_PORT=65536\n", 443, nullptr,
                     "settings.ini:2: [SelfCheck] HTTP_PORT = 65536: a whole number from 0 to "
                     "65535"},
        SettingsCase{"Negative", "[SelfCheck]\nHTTP_PORT=-1\n", 443, nullptr,
                     "settings.ini:2: [SelfCheck] HTTP_PORT = -1: a whole number from 0 to 65535"},
        SettingsCase{"NotANumber", "[SelfCheck]\nHTTP_PORT=https\n", 443, nullptr,
                     "settings.ini:2: [SelfCheck] HTTP_PORT = https: a whole number from 0 to "
                     "65535"},
        SettingsCase{"WrongSection", "[General]\nHTTP_PORT=8080\n", 443, kKeyFallback, nullptr},
        SettingsCase{"DuplicateKey", "[SelfCheck]\nHTTP_PORT=1\nHTTP_PORT=2\n", 1, nullptr,
                     "settings.ini:3: [SelfCheck] HTTP_PORT again (first at line 2)"}),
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

// The limit counts input bytes, not printed ones: four escape bytes with limit 2 print as two
// four-character escapes, then "+2 bytes". C2 A0 and C2 9B share a lead byte, so the second byte
// decides between text and control. The literals are split because a hex escape would otherwise
// swallow the following "b" or "2".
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
