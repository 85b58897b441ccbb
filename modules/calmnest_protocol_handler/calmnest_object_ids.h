#pragma once

#include <string_view>

namespace calm_nest::calmnest_protocol {

inline constexpr std::string_view kClientHandlerId =
    "CalmnestProtocolClientHandler_{63F48F34-D5F1-4D1B-A4D3-33E1C92BA7D4}";
inline constexpr std::string_view kDeviceHandlerId =
    "CalmnestProtocolDeviceHandler_{6EFF876D-7671-49FD-8266-1EA568F651E1}";
inline constexpr std::string_view kDispatcherId =
    "CalmnestProtocolDispatcher_{50968D9B-A7BB-4BB8-9B98-72E723ACA0B3}";
inline constexpr std::string_view kAuthWorkerId =
    "CalmnestAuthWorker_{46B75947-761B-42FC-B9A3-B8BFE5A9971D}";

inline constexpr std::string_view kModbusRegistrationWorkerId =
    "ModbusRegistrationWorker_{D4C3F1A2-5B6E-4F70-8A91-2C3D4E5F6071}";

}  // namespace calm_nest::calmnest_protocol
