/*
 * Turns a tool's arguments into named values and turns value texts into numbers, register ranges
 * and write items. The tool declares its options first; Parse checks the arguments against
 * m_options and collects the values in m_given, which Has, Value and Values then read. OptionsHelp
 * prints the same declarations, so help and parsing cannot drift apart. Bad input is reported
 * through return values: a message from Parse, an empty optional from the Parse* functions, which
 * all rest on the strict whole-text check in ParseUnsigned.
 */
#include "calmnest_tool_lib/command_line.h"

#include <algorithm>
#include <charconv>

namespace calm_nest::tools {

namespace {
constexpr std::string_view kOptionPrefix = "--";
constexpr std::string_view kHexPrefix = "0x";
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;
constexpr uint64_t kAddressSpace = 65536;
constexpr size_t kHelpIndent = 2;
constexpr size_t kHelpGap = 2;
}  // namespace

void CommandLine::AddFlag(std::string name, std::string help) {
  m_options.push_back({std::move(name), {}, std::move(help), false});
}

void CommandLine::AddOption(std::string name, std::string value_name, std::string help,
                            bool repeatable) {
  m_options.push_back({std::move(name), std::move(value_name), std::move(help), repeatable});
}

// The pointer leads into m_options, so declaring another option may invalidate it.
const CommandLine::Option* CommandLine::Find(std::string_view name) const {
  const auto found = std::find_if(m_options.begin(), m_options.end(),
                                  [&](const Option& option) { return option.name == name; });
  return found == m_options.end() ? nullptr : &*found;
}

// Starts at 1 because argv[0] is the program's name. The first error ends parsing, and values
// collected before it stay in m_given.
std::optional<std::string> CommandLine::Parse(int argc, const char* const* argv) {
  m_given.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with(kOptionPrefix) || argument.size() == kOptionPrefix.size()) {
      return "unexpected argument '" + std::string(argument) + "'";
    }
    std::string_view name = argument.substr(kOptionPrefix.size());
    std::optional<std::string> value;
    // Only the first '=' splits, so "--set=5=7" gives the name "set" and the value "5=7".
    if (const size_t equals = name.find('='); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    const Option* option = Find(name);
    if (option == nullptr) return "unknown option --" + std::string(name);
    if (option->value_name.empty()) {
      if (value) return "option --" + option->name + " takes no value";
      // A flag stores an empty string, so Has finds its key and the repeat check below sees a list
      // that is not empty.
      value = std::string();
    } else if (!value) {
      if (i + 1 >= argc) return "option --" + option->name + " needs a value";
      // The next argument is taken as the value even if it begins with "--"; advancing i keeps the
      // loop from reading it as an option.
      value = argv[++i];
    }
    auto& values = m_given[option->name];
    if (!values.empty() && !option->repeatable) {
      return "option --" + option->name + " may be given once";
    }
    values.push_back(std::move(*value));
  }
  return std::nullopt;
}

bool CommandLine::Has(std::string_view name) const { return m_given.count(name) != 0; }

std::optional<std::string> CommandLine::Value(std::string_view name) const {
  const auto found = m_given.find(name);
  if (found == m_given.end()) return std::nullopt;
  // back() needs a non-empty list, which holds because Parse leaves no key without a value. For a
  // repeatable option this is the last one given.
  return found->second.back();
}

std::vector<std::string> CommandLine::Values(std::string_view name) const {
  const auto found = m_given.find(name);
  return found == m_given.end() ? std::vector<std::string>{} : found->second;
}

std::string CommandLine::OptionsHelp() const {
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Option& option : m_options) {
    std::string head = std::string(kOptionPrefix) + option.name;
    if (!option.value_name.empty()) head += " " + option.value_name;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string text;
  for (size_t i = 0; i < m_options.size(); ++i) {
    text += std::string(kHelpIndent, ' ') + heads[i];
    // Pads each head to the widest one: with width 12, a head of 7 characters gets 12 - 7 + 2 = 7
    // spaces before its help text.
    text += std::string(width - heads[i].size() + kHelpGap, ' ') + m_options[i].help + "\n";
  }
  return text;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max) {
  int base = kDecimalBase;
  if (text.starts_with(kHexPrefix)) {
    text.remove_prefix(kHexPrefix.size());
    base = kHexBase;
  }
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts no sign or leading space and stops at the first character that is not a
  // digit, so "12x" fails on `stop != end`. A bare "0x" fails as empty text, and a number beyond
  // 64 bits sets `error`.
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || error != std::errc() || stop != end || value > max) return std::nullopt;
  return value;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  const auto port = ParseUnsigned(text, UINT16_MAX);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

std::optional<ReadRange> ParseReadRange(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto start = ParseUnsigned(text.substr(0, colon), UINT16_MAX);
  const auto count = ParseUnsigned(text.substr(colon + 1), UINT16_MAX);
  // The sum is made in 64 bits and cannot wrap: "65535:1" reaches exactly 65536 and passes,
  // "65535:2" is refused.
  if (!start || !count || *count == 0 || *start + *count > kAddressSpace) return std::nullopt;
  return ReadRange{static_cast<uint16_t>(*start), static_cast<uint16_t>(*count)};
}

std::optional<WriteItem> ParseWriteItem(std::string_view text) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const auto address = ParseUnsigned(text.substr(0, equals), UINT16_MAX);
  const auto value = ParseUnsigned(text.substr(equals + 1), UINT16_MAX);
  if (!address || !value) return std::nullopt;
  return WriteItem{static_cast<uint16_t>(*address), static_cast<uint16_t>(*value), 0};
}

}  // namespace calm_nest::tools
