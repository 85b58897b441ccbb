#pragma once

#include "calmnest_protocol_handler.h"

namespace calm_nest::calmnest_protocol {

// The Calmnest line handler on the device side of a relay; behaves exactly like
// CalmnestProtocolHandler and logs under its own name.
class CalmnestProtocolDeviceHandler : public CalmnestProtocolHandler {
 public:
  CalmnestProtocolDeviceHandler() : CalmnestProtocolHandler("CalmnestProtocolDeviceHandler") {}
};

}  // namespace calm_nest::calmnest_protocol
