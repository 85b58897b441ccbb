#include "calm_nest/settings_file.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>

namespace calm_nest {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// A name further than this many edits from every known one gets no suggestion: it is more likely
// a key of another version than a slip of the keyboard.
constexpr size_t kMaxSuggestionDistance = 3;

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Edits (insert, delete, replace) from `a` to `b`, ignoring case.
size_t Distance(std::string_view a, std::string_view b) {
  const std::string x = Upper(a);
  const std::string y = Upper(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

template <typename Names>
std::string Nearest(std::string_view name, const Names& known) {
  std::string best;
  size_t best_distance = kMaxSuggestionDistance + 1;
  for (const auto& candidate : known) {
    const size_t distance = Distance(name, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace

SettingsFile SettingsFile::Read(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    SettingsFile file;
    file.m_name = std::move(name);
    file.m_problems.push_back(
        {SettingsProblem::Severity::Error, 0, file.Where(0) + "the file cannot be read"});
    return file;
  }
  std::ostringstream text;
  text << stream.rdbuf();
  return Parse(text.str(), std::move(name));
}

SettingsFile SettingsFile::Parse(std::string_view text, std::string name) {
  SettingsFile file;
  file.m_name = std::move(name);
  file.m_readable = true;
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  const auto error = [&file](size_t line, const std::string& what) {
    file.m_problems.push_back({SettingsProblem::Severity::Error, line, file.Where(line) + what});
  };
  std::string section;
  size_t number = 0;
  for (size_t position = 0; position <= text.size();) {
    ++number;
    const size_t end = std::min(text.find('\n', position), text.size());
    const std::string_view line = TrimSettingBlanks(text.substr(position, end - position));
    position = end + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos || close + 1 != line.size()) {
        error(number, "\"" + std::string(line) + "\" is not a section header ([Name])");
        continue;
      }
      section = std::string(TrimSettingBlanks(line.substr(1, close - 1)));
      const auto [at, fresh] = file.m_section_lines.emplace(section, number);
      if (!fresh) {
        error(number,
              "section [" + section + "] again (first at line " + std::to_string(at->second) + ")");
      }
      file.m_sections[section];
      continue;
    }
    const size_t equals = line.find('=');
    const std::string key(TrimSettingBlanks(line.substr(0, equals)));
    if (equals == std::string_view::npos || key.empty()) {
      error(number, "\"" + std::string(line) + "\" is not KEY = VALUE");
      continue;
    }
    auto& keys = file.m_sections[section];
    const auto [at, fresh] =
        keys.emplace(key, Entry{std::string(TrimSettingBlanks(line.substr(equals + 1))), number});
    if (!fresh) {
      error(number, "[" + section + "] " + key + " again (first at line " +
                        std::to_string(at->second.line) + ")");
    }
  }
  return file;
}

bool SettingsFile::HasSection(std::string_view section) const {
  return m_sections.find(section) != m_sections.end();
}

size_t SettingsFile::SectionLine(std::string_view section) const {
  const auto found = m_section_lines.find(section);
  return found == m_section_lines.end() ? 0 : found->second;
}

const SettingsFile::Entry* SettingsFile::Find(std::string_view section,
                                              std::string_view key) const {
  const auto keys = m_sections.find(section);
  if (keys == m_sections.end()) return nullptr;
  const auto entry = keys->second.find(key);
  return entry == keys->second.end() ? nullptr : &entry->second;
}

std::string SettingsFile::Where(size_t line) const {
  return line == 0 ? m_name + ": " : m_name + ":" + std::to_string(line) + ": ";
}

SectionReader SettingsReader::Section(std::string section) {
  m_known[section];
  return SectionReader(*this, std::move(section));
}

void SettingsReader::AddUnknownNames() {
  const size_t first = m_problems.size();
  std::vector<std::string> sections;
  for (const auto& [name, keys] : m_known) sections.push_back(name);
  for (const auto& [section, keys] : m_file.Sections()) {
    const auto known = m_known.find(section);
    if (known == m_known.end()) {
      const std::string nearest = Nearest(section, sections);
      AddProblem(SettingsProblem::Severity::Warning, m_file.SectionLine(section),
                 "unknown section [" + section + "]" +
                     (nearest.empty() ? "" : " (did you mean [" + nearest + "]?)") +
                     ": its keys are not read");
      continue;
    }
    if (m_all_known.count(section) != 0) continue;
    for (const auto& [key, entry] : keys) {
      if (known->second.count(key) != 0) continue;
      const std::string nearest = Nearest(key, known->second);
      AddProblem(SettingsProblem::Severity::Warning, entry.line,
                 "unknown key [" + section + "] " + key +
                     (nearest.empty() ? "" : " (did you mean " + nearest + "?)") +
                     ": it is not read");
    }
  }
  // In the order of the file, as an editor shows it.
  std::stable_sort(
      m_problems.begin() + static_cast<std::ptrdiff_t>(first), m_problems.end(),
      [](const SettingsProblem& a, const SettingsProblem& b) { return a.line < b.line; });
}

std::vector<SettingsProblem> SettingsReader::Problems() const {
  std::vector<SettingsProblem> all = m_file.Problems();
  all.insert(all.end(), m_problems.begin(), m_problems.end());
  return all;
}

bool SettingsReader::HasErrors() const {
  const auto is_error = [](const SettingsProblem& problem) { return problem.IsError(); };
  return std::any_of(m_file.Problems().begin(), m_file.Problems().end(), is_error) ||
         std::any_of(m_problems.begin(), m_problems.end(), is_error);
}

void SettingsReader::AddProblem(SettingsProblem::Severity severity, size_t line, std::string text) {
  m_problems.push_back({severity, line, m_file.Where(line) + std::move(text)});
}

std::optional<std::string> SectionReader::Raw(std::string_view key) {
  m_reader.m_known[m_section].emplace(key);
  const SettingsFile::Entry* entry = m_reader.m_file.Find(m_section, key);
  if (!entry) return std::nullopt;
  return entry->value;
}

bool SectionReader::Flag(std::string_view key, bool fallback) {
  const SettingsFile::Entry* entry = Lookup(key, fallback ? "1" : "0");
  if (!entry) return fallback;
  for (const std::string_view yes : {"1", "true", "yes", "on"}) {
    if (SameWord(entry->value, yes)) return true;
  }
  for (const std::string_view no : {"0", "false", "no", "off"}) {
    if (SameWord(entry->value, no)) return false;
  }
  Refuse(key, *entry, "0 or 1");
  return fallback;
}

std::string SectionReader::Text(std::string_view key, std::string fallback) {
  const SettingsFile::Entry* entry = Lookup(key, fallback);
  return entry ? entry->value : fallback;
}

void SectionReader::AllKnown() { m_reader.m_all_known.insert(m_section); }

void SectionReader::Reject(std::string_view key, const std::string& why) {
  const SettingsFile::Entry* entry = m_reader.m_file.Find(m_section, key);
  m_reader.AddProblem(SettingsProblem::Severity::Error,
                      entry ? entry->line : m_reader.m_file.SectionLine(m_section),
                      "[" + m_section + "] " + std::string(key) + ": " + why);
}

const SettingsFile::Entry* SectionReader::Lookup(std::string_view key,
                                                 const std::string& fallback_text) {
  m_reader.m_known[m_section].emplace(key);
  const SettingsFile::Entry* entry = m_reader.m_file.Find(m_section, key);
  if (!entry) m_defaulted.push_back(std::string(key) + " = " + fallback_text);
  return entry;
}

void SectionReader::Refuse(std::string_view key, const SettingsFile::Entry& entry,
                           const std::string& allowed) {
  const bool inline_comment =
      entry.value.find(" ;") != std::string::npos || entry.value.find(" #") != std::string::npos;
  m_reader.AddProblem(SettingsProblem::Severity::Error, entry.line,
                      "[" + m_section + "] " + std::string(key) + " = " + entry.value + ": " +
                          allowed + (inline_comment ? " (comments take a line of their own)" : ""));
}

bool SectionReader::SameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Upper(a) == Upper(b);
}

}  // namespace calm_nest
