/*
 * Builds Modbus TCP frames byte by byte for the tests. ReadHolding, ExceptionResponse and
 * HoldingResponse each assemble a PDU and pass it to Frame, which puts the header in front. Join
 * strings frames together to imitate several arriving in one read, and TransactionIdOf reads back
 * the id that Frame wrote.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "modbus_tcp_frame.h"

namespace calm_nest::modbus_tcp::test {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kReadHoldingRegisters = 0x03;
constexpr uint8_t kReadCoils = 0x01;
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
