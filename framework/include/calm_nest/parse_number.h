#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace calm_nest {

// A settings value without the blanks and line breaks around it.
inline std::string_view TrimSettingBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// A settings value that must be a decimal number as a whole: no blanks, no unit suffix, no sign
// for unsigned types, and within the range of T. Nothing otherwise.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace calm_nest
