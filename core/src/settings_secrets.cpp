#include "calm_nest/core/settings_secrets.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace calm_nest::core {

namespace {

constexpr std::string_view kSecretWords[] = {"PASSWORD", "TOKEN", "SECRET", "KEY"};
constexpr std::string_view kLocationSuffixes[] = {"_FILE", "_PATH", "_DIR"};
constexpr mode_t kPermissionBits = 07777;

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool IsSecretName(std::string_view key) {
  std::string upper(key);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string_view name = upper;
  for (std::string_view suffix : kLocationSuffixes) {
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      return false;
    }
  }
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

}  // namespace

std::vector<std::string> SecretSettingNames(std::string_view text) {
  std::vector<std::string> names;
  std::string section;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close != std::string_view::npos) section = std::string(Trim(line.substr(1, close - 1)));
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view key = Trim(line.substr(0, equals));
    if (Trim(line.substr(equals + 1)).empty() || !IsSecretName(key)) continue;
    names.push_back(section.empty() ? std::string(key) : section + "." + std::string(key));
  }
  return names;
}

std::string SettingsExposureWarning(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || (info.st_mode & S_IROTH) == 0) return {};
  std::ifstream file(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  const std::vector<std::string> names = SecretSettingNames(text);
  if (names.empty()) return {};
  std::array<char, 8> mode{};
  std::snprintf(mode.data(), mode.size(), "%04o",
                static_cast<unsigned>(info.st_mode & kPermissionBits));
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
  return path + " may be read by every user of this machine (mode " + mode.data() +
         ") and holds secrets: " + listed + "; close it to others (chmod o-r " + path + ")";
}

}  // namespace calm_nest::core
