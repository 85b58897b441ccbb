#pragma once

#include <string>
#include <string_view>

#include "calm_nest/globals.h"
#include "calm_nest/task.h"

namespace calm_nest {

// Turns a compiler function signature (__PRETTY_FUNCTION__) into the qualified name that begins
// every plug-in log line: "calm_nest::ns::Class::Method", and inside a lambda
// "calm_nest::ns::Class::Method::<lambda_1>::operator ()".
std::string QualifiedFunctionName(std::string_view pretty_function);

}  // namespace calm_nest

// CALM_LOG(level, text): logs "<qualified function name> <text>" through this library's logger.
// The name is computed once per call site; the text is not built for a level the log drops.
#define CALM_LOG(level, text)                                                                   \
  do {                                                                                          \
    if (!::calm_nest::GlobalLogger::Enabled(level)) break;                                      \
    static const std::string calm_log_function_name_ =                                          \
        ::calm_nest::QualifiedFunctionName(__PRETTY_FUNCTION__);                                \
    ::calm_nest::GlobalLogger::Log((level), calm_log_function_name_ + " " + std::string(text)); \
  } while (false)
