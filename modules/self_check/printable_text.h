#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace calm_nest::self_check {

// Longest part of one request field that is printed to the console.
inline constexpr size_t kMaxPrintedBytes = 1024;

// Text received from the network, made fit for the operator's console: escaped as every outside
// text is (calm_nest::EscapedText: control bytes shown as "\xNN"), so a request cannot drive the
// terminal through escape sequences. A text longer than `limit` bytes is cut there and
// "...(+N bytes)" tells how much was left out. Pure.
std::string PrintableText(std::string_view text, size_t limit = kMaxPrintedBytes);

}  // namespace calm_nest::self_check
