#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace calm_nest {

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
