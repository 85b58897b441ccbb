#pragma once

#include <string>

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
inline constexpr const char* kHubId = "ConnectionHub_{950557A7-6C58-4E93-9B78-C3EB0A2B32D5}";
inline constexpr const char* kGuiId = "ConsoleView_{C373E2A7-35FE-425D-9960-A4E63798023A}";

}  // namespace calm_nest::test
