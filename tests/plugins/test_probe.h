#pragma once

#include <string>
#include <string_view>

#include "calm_nest/object_ids.h"

namespace calm_nest::test {

// Implemented by objects of one test plug-in and cast to from another: proves that dynamic casts
// of shared pointers work across plug-in libraries that each compile this header in.
class ITestProbe {
 public:
  virtual ~ITestProbe() = default;
  virtual std::string Origin() = 0;
};

inline constexpr const char* kProbeId = "CastProbe_{7D0C4B8E-2F1A-4C55-9E0B-3A6F1D2C8B10}";
inline constexpr const char* kSharedId = "SharedProbe_{B1E7F2A4-5C3D-4E6F-8A9B-0C1D2E3F4A5B}";
inline constexpr std::string_view kHubId = object_ids::kConnectionHub;
inline constexpr std::string_view kGuiId = object_ids::kConsoleView;

}  // namespace calm_nest::test
