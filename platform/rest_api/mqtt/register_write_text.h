#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/dispatcher.h"

namespace calm_nest::rest_api {

// Writes of this many registers or fewer are logged register by register; longer ones by their
// first address and count, so one line stays short whatever a write carries.
inline constexpr size_t kListedWriteRegisters = 8;

// The log text of a register write that was handed to a device, for REST and MQTT alike:
//   key "admin" wrote device 00112233445566778899aabbccddeeff: 2 registers 100=5 101=65535
//   mqtt wrote device 00112233445566778899aabbccddeeff: 120 registers from 100
// `who` names the writer ("key \"<name>\"" or "mqtt"); `items` are in ascending address order.
std::string DescribeRegisterWrite(std::string_view who, const DeviceId& device,
                                  const std::vector<RegisterItem>& items);

}  // namespace calm_nest::rest_api
