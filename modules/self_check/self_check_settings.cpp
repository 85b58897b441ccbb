#include "self_check_settings.h"

namespace calm_nest::self_check {

namespace {

constexpr const char* kFileError =
    "Не удалось получить настройки самопроверки. Будут использованы значения по умолчанию: порт "
    "HTTP = ";
constexpr const char* kKeyError =
    "Не удалось загрузить порт HTTP самопроверки. Будут использованы значения по умолчанию: порт "
    "HTTP = ";

}  // namespace

SelfCheckSettingsResult ReadSelfCheckSettings(SettingsReader& reader) {
  SelfCheckSettingsResult result;
  SectionReader section = reader.Section("SelfCheck");
  result.http_port = section.Number<uint32_t>("HTTP_PORT", kDefaultHttpPort, 0, 65535);
  if (!reader.File().Readable()) {
    result.error = kFileError + std::to_string(result.http_port);
  } else if (!section.Defaulted().empty() && !reader.File().Sections().empty()) {
    result.error = kKeyError + std::to_string(result.http_port);
  }
  return result;
}

}  // namespace calm_nest::self_check
