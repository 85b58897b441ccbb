#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace calm_nest {

// Text from outside made safe for a log line, a journal line or the operator's terminal: every
// control byte (C0 with newline and tab, DEL, and the C1 controls U+0080..U+009F written as UTF-8)
// becomes the four characters "\xNN" with lower-case hex digits, so a line break or a terminal
// escape in it cannot start a forged line or drive the terminal. Every other byte, UTF-8 text
// included, passes unchanged. A backslash is not escaped itself, so the result contains no control
// byte and escaping it again changes nothing: text that passes through the journal and then the
// log is escaped exactly once. Header-only, because the logger library, which carries no framework
// code of its own, uses it too. Pure.
inline bool IsControlByte(uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

inline void AppendEscapedByte(std::string& out, uint8_t byte) {
  constexpr char kHex[] = "0123456789abcdef";
  constexpr int kNibbleBits = 4;
  constexpr uint8_t kNibbleMask = 0x0F;
  out += "\\x";
  out += kHex[byte >> kNibbleBits];
  out += kHex[byte & kNibbleMask];
}

inline void AppendEscapedText(std::string& out, std::string_view text) {
  // U+0080..U+009F in UTF-8: a lead byte of 0xC2 and a second byte in 0x80..0x9F.
  constexpr uint8_t kC1Lead = 0xC2;
  constexpr uint8_t kC1First = 0x80;
  constexpr uint8_t kC1Last = 0x9F;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<uint8_t>(text[i]);
    if (IsControlByte(byte)) {
      AppendEscapedByte(out, byte);
      continue;
    }
    if (byte == kC1Lead && i + 1 < text.size()) {
      const auto next = static_cast<uint8_t>(text[i + 1]);
      if (next >= kC1First && next <= kC1Last) {
        AppendEscapedByte(out, byte);
        AppendEscapedByte(out, next);
        ++i;
        continue;
      }
    }
    out += text[i];
  }
}

inline std::string EscapedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedText(out, text);
  return out;
}

}  // namespace calm_nest
