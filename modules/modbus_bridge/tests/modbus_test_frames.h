#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "modbus_tcp_frame.h"

namespace calm_nest::modbus_tcp::test {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kReadCoils = 0x01;
constexpr uint8_t kWriteMultipleRegisters = 0x10;
constexpr uint8_t kExceptionFlag = 0x80;
constexpr uint8_t kIllegalDataAddress = 0x02;

// A frame with the given header fields; `length` defaults to what the PDU needs.
inline Bytes Frame(uint16_t transaction_id, uint8_t unit_id, const Bytes& pdu,
                   uint16_t protocol_id = 0, int length = -1) {
  Bytes frame(kMbapHeaderSize);
  WriteBigEndian16(frame.data() + kTransactionIdOffset, transaction_id);
  WriteBigEndian16(frame.data() + kProtocolIdOffset, protocol_id);
  // The length field counts the unit id and the PDU, so a 5-byte PDU gives 6. An explicit `length`
  // is written as given, even when it contradicts the PDU, which allows malformed headers.
  const uint16_t declared =
      length < 0 ? static_cast<uint16_t>(pdu.size() + 1) : static_cast<uint16_t>(length);
  WriteBigEndian16(frame.data() + kLengthOffset, declared);
  frame[kUnitIdOffset] = unit_id;
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

// The 12-byte request most clients start with.
inline Bytes ReadHolding(uint16_t transaction_id, uint16_t address, uint16_t count = 1,
                         uint8_t unit_id = 1) {
  Bytes pdu{kReadHoldingRegisters, 0, 0, 0, 0};
  WriteBigEndian16(pdu.data() + 1, address);
  WriteBigEndian16(pdu.data() + 3, count);
  return Frame(transaction_id, unit_id, pdu);
}

// Write multiple registers from `address` on; `protocol_id` other than 0 makes a bad header.
inline Bytes WriteMultiple(uint16_t transaction_id, uint16_t address,
                           std::initializer_list<uint16_t> values, uint16_t protocol_id = 0,
                           uint8_t unit_id = 1) {
  Bytes pdu{kWriteMultipleRegisters, 0, 0, 0, 0, static_cast<uint8_t>(2 * values.size())};
  WriteBigEndian16(pdu.data() + 1, address);
  WriteBigEndian16(pdu.data() + 3, static_cast<uint16_t>(values.size()));
  for (uint16_t value : values) {
    pdu.push_back(static_cast<uint8_t>(value >> 8));
    pdu.push_back(static_cast<uint8_t>(value & 0xFF));
  }
  return Frame(transaction_id, unit_id, pdu, protocol_id);
}

// Bad headers whose payloads look like headers, as a byte-wise resynchronisation would find them.
// Both carry protocol id 1.
//
// Write multiple registers 100..104: from offset 11 on its bytes read as a header with protocol
// id 0 and length 6, followed by "write single register 5 = 0x1234", a register never named.
inline Bytes ForgingWrite() {
  return WriteMultiple(0x0001, 100, {0x0000, 0x0006, 0x0106, 0x0005, 0x1234}, 0x0001);
}
// Read holding register 0: from offset 7 on its bytes read as a header of length 256, which would
// swallow the valid requests behind it into one forged frame.
inline Bytes ForgingRead() { return Frame(0x0007, 1, {kReadHoldingRegisters, 0, 0, 0, 1}, 0x0001); }

// The 9-byte answer of a device that refuses a request.
inline Bytes ExceptionResponse(uint16_t transaction_id, uint8_t function = kReadHoldingRegisters,
                               uint8_t code = kIllegalDataAddress, uint8_t unit_id = 1) {
  // 0x03 | 0x80 = 0x83 marks the refusal; the cast is needed because | yields int, which would
  // narrow inside the braces.
  return Frame(transaction_id, unit_id, {static_cast<uint8_t>(function | kExceptionFlag), code});
}

// A read-holding answer carrying `values`.
inline Bytes HoldingResponse(uint16_t transaction_id, std::initializer_list<uint16_t> values,
                             uint8_t unit_id = 1) {
  // The byte count is a single byte, so at most 127 values fit. {0x1234} gives 03 02 12 34.
  Bytes pdu{kReadHoldingRegisters, static_cast<uint8_t>(2 * values.size())};
  for (uint16_t value : values) {
    pdu.push_back(static_cast<uint8_t>(value >> 8));
    pdu.push_back(static_cast<uint8_t>(value & 0xFF));
  }
  return Frame(transaction_id, unit_id, pdu);
}

inline Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// `frame` must hold at least the transaction id; its size is not checked here.
inline uint16_t TransactionIdOf(const Bytes& frame) {
  return ReadBigEndian16(frame.data() + kTransactionIdOffset);
}

}  // namespace calm_nest::modbus_tcp::test
