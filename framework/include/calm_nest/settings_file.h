#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "calm_nest/parse_number.h"

namespace calm_nest {

// One thing wrong with a settings file, with where it is. An error stops the start; a warning
// (an unknown section or key) does not. `text` is the whole line to show, file and line first:
//   settings.ini:12: [General] DEVICE_PORT = 70000: a whole number from 1 to 65535
struct SettingsProblem {
  enum class Severity { Error, Warning };
  Severity severity = Severity::Error;
  size_t line = 0;  // 0: the file as a whole
  std::string text;
  bool IsError() const { return severity == Severity::Error; }
};

// A settings file parsed once: `[Section]` headers and `KEY = VALUE` lines, each kept with its line
// number. The rules are the ones every reader of the file has always relied on: names and values
// are trimmed, lines starting with ';' or '#' are comments, and a line that is none of these, a
// '[' without ']', a repeated section or a repeated key within a section is an error. A UTF-8
// byte-order mark in front of the first line is skipped (editors on other systems write one).
// There are no inline comments: "PORT = 8501 ; clients" is the value "8501 ; clients", which a
// typed reader then refuses, naming the line.
//
// Plain value; const operations are safe from any thread.
class SettingsFile {
 public:
  struct Entry {
    std::string value;
    size_t line = 0;
  };

  // The file at `path`; a missing or unreadable file gives an empty file with one error.
  static SettingsFile Read(const std::string& path);
  // `text` as if read from a file called `name`.
  static SettingsFile Parse(std::string_view text, std::string name = "settings.ini");

  const std::string& Name() const { return m_name; }
  // The file could be read (it may still hold syntax errors).
  bool Readable() const { return m_readable; }
  // Problems of the file itself: unreadable, bad lines, repeated sections or keys.
  const std::vector<SettingsProblem>& Problems() const { return m_problems; }

  bool HasSection(std::string_view section) const;
  // The line of `[section]`, 0 when absent.
  size_t SectionLine(std::string_view section) const;
  const Entry* Find(std::string_view section, std::string_view key) const;
  // Every section with its keys, for the checks of unknown names.
  const std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>>& Sections()
      const {
    return m_sections;
  }

  // "settings.ini:12: " (or "settings.ini: " for line 0), the front of every problem's text.
  std::string Where(size_t line) const;

 private:
  std::string m_name;
  bool m_readable = false;
  std::vector<SettingsProblem> m_problems;
  std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>> m_sections;
  std::map<std::string, size_t, std::less<>> m_section_lines;
};

class SectionReader;

// Reads a parsed file with typed section readers and gathers every problem in one list: the
// file's own, each value that does not parse or is out of range (the key keeps its default and the
// start is to stop), and, from UnknownNames, every section and key that no reader asked for. Each
// key stands on its own: a bad key never resets the others of its section. Not thread-safe; one
// reader per start.
class SettingsReader {
 public:
  explicit SettingsReader(const SettingsFile& file) : m_file(file) {}
  SettingsReader(const SettingsReader&) = delete;
  SettingsReader& operator=(const SettingsReader&) = delete;

  const SettingsFile& File() const { return m_file; }
  SectionReader Section(std::string section);

  // Adds one warning per section and per key of the file that no Section reader asked about,
  // naming its line and the nearest known name. Call once, after every reader has read.
  void AddUnknownNames();

  // The file's problems, then the values', then the unknown names', in that order.
  std::vector<SettingsProblem> Problems() const;
  bool HasErrors() const;

 private:
  friend class SectionReader;
  void AddProblem(SettingsProblem::Severity severity, size_t line, std::string text);

  const SettingsFile& m_file;
  std::vector<SettingsProblem> m_problems;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> m_known;
  std::set<std::string, std::less<>> m_all_known;  // sections whose every key is known
};

// One section's keys, typed. Every read marks its key as known. A missing key takes its default
// and is listed in Defaulted(), so the caller can write its one line naming the defaults in force.
class SectionReader {
 public:
  const std::string& Name() const { return m_section; }
  // Whether the file has the section at all.
  bool Present() const { return m_reader.m_file.HasSection(m_section); }
  // The key's text, trimmed; nothing when absent. Marks the key known.
  std::optional<std::string> Raw(std::string_view key);

  template <typename T>
  T Number(std::string_view key, T fallback, T min, T max) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    const SettingsFile::Entry* entry = Lookup(key, std::to_string(fallback));
    if (!entry) return fallback;
    const auto value = ParseDecimal<T>(entry->value);
    if (value && *value >= min && *value <= max) return *value;
    Refuse(key, *entry,
           "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return fallback;
  }
  // 0 or 1 (also false/true, no/yes, off/on, in any case).
  bool Flag(std::string_view key, bool fallback);
  std::string Text(std::string_view key, std::string fallback = {});
  // One of `choices` (compared without regard to case).
  template <typename E>
  E Choice(std::string_view key, E fallback,
           std::initializer_list<std::pair<std::string_view, E>> choices) {
    std::string names;
    std::string fallback_name;
    for (const auto& [name, value] : choices) {
      names += (names.empty() ? "" : ", ") + std::string(name);
      if (value == fallback && fallback_name.empty()) fallback_name = name;
    }
    const SettingsFile::Entry* entry = Lookup(key, fallback_name);
    if (!entry) return fallback;
    for (const auto& [name, value] : choices) {
      if (SameWord(entry->value, name)) return value;
    }
    Refuse(key, *entry, "one of " + names);
    return fallback;
  }
  // Every key of the section counts as known: for a section whose keys its plug-in still reads on
  // its own, so that none of them is taken for a misspelling.
  void AllKnown();
  // A problem of this section's key that only its caller can see (two keys that exclude each
  // other, a file that does not exist); the start is to stop.
  void Reject(std::string_view key, const std::string& why);

  // "KEY = value" of every key read that was missing, in the order they were read.
  const std::vector<std::string>& Defaulted() const { return m_defaulted; }

 private:
  friend class SettingsReader;
  SectionReader(SettingsReader& reader, std::string section)
      : m_reader(reader), m_section(std::move(section)) {}
  // The key's entry, or nothing (then `fallback_text` is noted as a default in force).
  const SettingsFile::Entry* Lookup(std::string_view key, const std::string& fallback_text);
  void Refuse(std::string_view key, const SettingsFile::Entry& entry, const std::string& allowed);
  static bool SameWord(std::string_view a, std::string_view b);

  SettingsReader& m_reader;
  std::string m_section;
  std::vector<std::string> m_defaulted;
};

}  // namespace calm_nest
