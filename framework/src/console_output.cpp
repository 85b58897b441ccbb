#include "calm_nest/console_output.h"

#include "calm_nest/log.h"

namespace calm_nest {

void PrintToStandardOutput(std::string_view text) {
  if (g_standard_output.Write(text) == ConsoleOutput::Result::kGoneNow) {
    CALM_LOG(kLogWarning, std::string(kStandardOutputGone));
  }
}

}  // namespace calm_nest
