/*
 * Copies text byte by byte, turning control bytes into visible hex escapes and noting how much was
 * cut off.
 */
#include "printable_text.h"

#include <cstdint>

namespace calm_nest::self_check {

namespace {

constexpr uint8_t kFirstPrintable = 0x20;
constexpr uint8_t kDelete = 0x7F;
// U+0080..U+009F in UTF-8: a lead byte of 0xC2 and a second byte in 0x80..0x9F.
constexpr uint8_t kC1Lead = 0xC2;
constexpr uint8_t kC1First = 0x80;
constexpr uint8_t kC1Last = 0x9F;

void AppendEscaped(std::string& out, uint8_t byte) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace

std::string PrintableText(std::string_view text, size_t limit) {
  const std::string_view shown = text.substr(0, limit);
  std::string out;
  out.reserve(shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    // Plain char may be signed; without the cast, UTF-8 bytes would be negative and compare below
    // 0x20.
    const auto byte = static_cast<uint8_t>(shown[i]);
    if (byte < kFirstPrintable || byte == kDelete) {
      AppendEscaped(out, byte);
      continue;
    }
    // 0xC2 also leads printable characters, such as C2 A9, so the second byte decides: C2 9B
    // becomes "\xC2\x9B". The bound check keeps a 0xC2 in last place from being read past the cut.
    if (byte == kC1Lead && i + 1 < shown.size()) {
      const auto next = static_cast<uint8_t>(shown[i + 1]);
      if (next >= kC1First && next <= kC1Last) {
        AppendEscaped(out, byte);
        AppendEscaped(out, next);
        ++i;
        continue;
      }
    }
    out += shown[i];
  }
  if (text.size() > shown.size()) {
    out += "...(+" + std::to_string(text.size() - shown.size()) + " bytes)";
  }
  return out;
}

}  // namespace calm_nest::self_check
