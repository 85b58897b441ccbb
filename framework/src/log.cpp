#include "calm_nest/log.h"

namespace calm_nest {

namespace {

constexpr std::string_view kLambdaMarker = "::<lambda";
constexpr std::string_view kLambdaSuffix = "::<lambda_1>::operator ()";

// Position of the '(' that opens the parameter list of the function named in `text`, skipping
// template argument lists and the parentheses of "operator()".
size_t ParameterListStart(std::string_view text) {
  int angle_depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      ++angle_depth;
    } else if (c == '>') {
      if (angle_depth > 0) --angle_depth;
    } else if (c == '(' && angle_depth == 0) {
      constexpr std::string_view kOperatorCall = "operator";
      if (i >= kOperatorCall.size() &&
          text.substr(i - kOperatorCall.size(), kOperatorCall.size()) == kOperatorCall &&
          i + 1 < text.size() && text[i + 1] == ')') {
        ++i;  // "operator()" keeps its own parentheses.
        continue;
      }
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string QualifiedFunctionName(std::string_view pretty) {
  const size_t params = ParameterListStart(pretty);
  std::string_view head = pretty.substr(0, params);
  // The name starts after the last blank outside template arguments (the return type ends there).
  int angle_depth = 0;
  size_t name_start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '<')
      ++angle_depth;
    else if (head[i] == '>' && angle_depth > 0)
      --angle_depth;
    else if (head[i] == ' ' && angle_depth == 0)
      name_start = i + 1;
  }
  std::string name(head.substr(name_start));
  if (params != std::string_view::npos &&
      pretty.find(kLambdaMarker, params) != std::string_view::npos) {
    name += kLambdaSuffix;
  }
  return name;
}

}  // namespace calm_nest
