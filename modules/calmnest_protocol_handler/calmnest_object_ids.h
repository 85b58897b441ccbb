/*
 * Gives the shared object ids names local to the plug-in, so its code refers to them without
 * repeating the id text and a changed id needs no edit here.
 */
#pragma once

#include <string_view>

#include "calm_nest/object_ids.h"

namespace calm_nest::calmnest_protocol {

inline constexpr std::string_view kClientHandlerId = object_ids::kCalmnestClientHandler;
inline constexpr std::string_view kDeviceHandlerId = object_ids::kCalmnestDeviceHandler;
inline constexpr std::string_view kDispatcherId = object_ids::kCalmnestDispatcher;
inline constexpr std::string_view kAuthWorkerId = object_ids::kCalmnestAuthWorker;

inline constexpr std::string_view kModbusRegistrationWorkerId =
    object_ids::kModbusRegistrationWorker;

}  // namespace calm_nest::calmnest_protocol
