#include "printable_text.h"

#include "calm_nest/escaped_text.h"

namespace calm_nest::self_check {

std::string PrintableText(std::string_view text, size_t limit) {
  const std::string_view shown = text.substr(0, limit);
  std::string out = EscapedText(shown);
  if (text.size() > shown.size()) {
    out += "...(+" + std::to_string(text.size() - shown.size()) + " bytes)";
  }
  return out;
}

}  // namespace calm_nest::self_check
