/*
 * Gives this module local names for its handler and dispatcher ids, defined in object_ids.
 */
#pragma once

#include <string_view>

#include "calm_nest/object_ids.h"

namespace calm_nest::modbus_tcp {

inline constexpr std::string_view kHandlerId = object_ids::kModbusTcpHandler;
inline constexpr std::string_view kDispatcherId = object_ids::kModbusTcpDispatcher;

}  // namespace calm_nest::modbus_tcp
