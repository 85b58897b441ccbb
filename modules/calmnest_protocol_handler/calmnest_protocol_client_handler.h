#pragma once

#include "calmnest_protocol_handler.h"

namespace calm_nest::calmnest_protocol {

// The Calmnest line handler on the client side of a relay; behaves exactly like
// CalmnestProtocolHandler and logs under its own name.
class CalmnestProtocolClientHandler : public CalmnestProtocolHandler {
 public:
  CalmnestProtocolClientHandler() : CalmnestProtocolHandler("CalmnestProtocolClientHandler") {}
};

}  // namespace calm_nest::calmnest_protocol
