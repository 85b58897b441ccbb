#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace calm_nest {

// The answer a Modbus TCP gateway gives in place of its device: the request's MBAP header with
// the length set to 3, the function code with its top bit set, and one exception code.
//
//  0                2                4                6         7                   8
//  +----------------+----------------+----------------+---------+-------------------+-----------+
//  | transaction id | protocol id 0  | length 3       | unit id | function | 0x80   | exception |
//  +----------------+----------------+----------------+---------+-------------------+-----------+
//   copied from the request (big-endian)               copied     copied, top bit set
inline constexpr uint8_t kModbusServerDeviceBusy = 0x06;
inline constexpr uint8_t kModbusGatewayPathUnavailable = 0x0A;
inline constexpr uint8_t kModbusGatewayTargetFailed = 0x0B;

inline constexpr size_t kModbusExceptionFrameSize = 9;
inline constexpr uint8_t kModbusExceptionFlag = 0x80;

// The request fields an exception answer repeats.
struct ModbusRequestHead {
  uint16_t transaction_id = 0;
  uint8_t unit_id = 0;
  uint8_t function_code = 0;
};

// The head of a request, or nothing when the bytes are too short to hold a function code.
inline std::optional<ModbusRequestHead> ReadModbusRequestHead(const uint8_t* request, size_t size) {
  constexpr size_t kTransactionIdOffset = 0;
  constexpr size_t kUnitIdOffset = 6;
  constexpr size_t kFunctionCodeOffset = 7;
  if (request == nullptr || size <= kFunctionCodeOffset) return std::nullopt;
  ModbusRequestHead head;
  head.transaction_id = static_cast<uint16_t>((request[kTransactionIdOffset] << 8) |
                                              request[kTransactionIdOffset + 1]);
  head.unit_id = request[kUnitIdOffset];
  head.function_code = request[kFunctionCodeOffset];
  return head;
}

inline std::vector<uint8_t> BuildModbusException(const ModbusRequestHead& head,
                                                 uint8_t exception_code) {
  constexpr uint8_t kExceptionLength = 3;  // unit id, function code, exception code
  return {static_cast<uint8_t>(head.transaction_id >> 8),
          static_cast<uint8_t>(head.transaction_id & 0xFF),
          0,
          0,
          0,
          kExceptionLength,
          head.unit_id,
          static_cast<uint8_t>(head.function_code | kModbusExceptionFlag),
          exception_code};
}

}  // namespace calm_nest
