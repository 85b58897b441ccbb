#pragma once

#include <string_view>

namespace calm_nest::modbus_tcp {

inline constexpr std::string_view kHandlerId =
    "ModbusTcpHandler_{B8B8658D-ED37-4D35-9F86-23D5CB8D63E9}";
inline constexpr std::string_view kDispatcherId =
    "ModbusTcpDispatcher_{11A9C034-9D4C-41A5-92B7-1E6462A7E4F0}";

}  // namespace calm_nest::modbus_tcp
