#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace calm_nest::core {

// Secrets kept in settings.ini (broker, cluster and database passwords) and the start-up warning
// when every user of the machine may read them. Pure apart from the stat and read of the file;
// called once, on the launcher's thread, while the core starts.

// The "Section.KEY" names of the settings in INI `text` that hold a secret: a key whose name
// contains PASSWORD, TOKEN, SECRET or KEY (in any letter case), with a non-empty value. A key
// ending in _FILE, _PATH or _DIR names where a secret lives (TLS_KEY_FILE, API_KEYS_FILE), which
// is no secret itself. Values are never returned. Lines the INI reader would refuse are skipped.
std::vector<std::string> SecretSettingNames(std::string_view text);

// The WARNING for the settings file at `path` when others may read it and it holds a secret;
// empty otherwise (no file, a file closed to others, or no secret in it).
std::string SettingsExposureWarning(const std::string& path);

}  // namespace calm_nest::core
