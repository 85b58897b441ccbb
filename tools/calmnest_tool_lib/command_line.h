#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

// The tools' argument parser: long options only, "--name VALUE", "--name=VALUE" or a bare
// "--flag"; no positional arguments. An option that is not repeatable may be given once.
class CommandLine {
 public:
  void AddFlag(std::string name, std::string help);
  void AddOption(std::string name, std::string value_name, std::string help,
                 bool repeatable = false);

  // An error message, or nothing when the arguments fit the declared options.
  std::optional<std::string> Parse(int argc, const char* const* argv);

  bool Has(std::string_view name) const;
  std::optional<std::string> Value(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  // One aligned line per option, in declaration order.
  std::string OptionsHelp() const;

 private:
  struct Option {
    std::string name;
    std::string value_name;  // empty for a flag
    std::string help;
    bool repeatable = false;
  };

  const Option* Find(std::string_view name) const;

  std::vector<Option> m_options;
  std::map<std::string, std::vector<std::string>, std::less<>> m_given;
};

// A whole-text unsigned number, decimal or hexadecimal with a "0x" prefix, at most `max`.
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max);
// A port to dial, 1..65535.
std::optional<uint16_t> ParsePort(std::string_view text);
// "START:COUNT", COUNT at least 1, START + COUNT at most 65536.
std::optional<ReadRange> ParseReadRange(std::string_view text);
// "ADDR=VALUE".
std::optional<WriteItem> ParseWriteItem(std::string_view text);

}  // namespace calm_nest::tools
