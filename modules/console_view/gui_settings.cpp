/*
 * Reads the period and the terminal switch from the General section, then adds an error text if
 * the period was left out of the file.
 */
#include "gui_settings.h"

#include <limits>

namespace calm_nest::console_view {

namespace {

constexpr const char* kFileError =
    "Не удалось получить частота таймера gui. Будут использованы значения по умолчанию: частота "
    "таймера gui = ";
constexpr const char* kKeyError =
    "Не удалось загрузить частоту таймера gui. Будут использованы значения по умолчанию: частота "
    "таймера gui = ";

}  // namespace

GuiSettingsResult ReadGuiSettings(SettingsReader& reader) {
  GuiSettingsResult result;
  SectionReader general = reader.Section("General");
  result.without_terminal = general.Flag("GUI_WITHOUT_TERMINAL", false);
  result.update_period_sec = general.Number<uint32_t>("GUI_UPDATE_PERIOD", kDefaultUpdatePeriodSec,
                                                      0, std::numeric_limits<uint32_t>::max());
  // An unreadable file is tested first, since it lacks the key as well. A value that is present
  // but malformed sets no text here: Raw still finds it, and the reader reports it.
  if (!reader.File().Readable()) {
    result.error = kFileError + std::to_string(result.update_period_sec);
  } else if (!reader.File().Sections().empty() && !general.Raw("GUI_UPDATE_PERIOD").has_value()) {
    result.error = kKeyError + std::to_string(result.update_period_sec);
  }
  return result;
}

}  // namespace calm_nest::console_view
