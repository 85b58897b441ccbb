#pragma once

namespace calm_nest {

// Marks the Calmnest line handlers (client side, device side and the one embedded in the
// authentication worker).
class ICalmnestProtocolHandler {
 public:
  virtual ~ICalmnestProtocolHandler() = default;
};

}  // namespace calm_nest
