#pragma once

#include <cstddef>
#include <cstdint>

namespace calm_nest::calmnest_protocol {

// The Calmnest frame envelope. All integers little-endian.
//
//  0          4          6          8                         24    25     26          len-2   len
//  +----------+----------+----------+-------------------------+-----+------+-----------+-------+
//  |request_id|byte_data_|echo_word | device_id (16 bytes)    |rsvd | func | payload   | CRC16 |
//  |  u32     |length u16|  u16     |                         | u8  | code |           | lo,hi |
//  +----------+----------+----------+-------------------------+-----+------+-----------+-------+
//
// Frame length = byte_data_length + kLengthFieldBias. The CRC (CRC-16/MODBUS) covers every byte
// before it. Sent frames are 64..2048 bytes; on receipt byte_data_length may be up to 2048, and
// frames are looked for only once 64 bytes are buffered.
inline constexpr size_t kRequestIdOffset = 0;
inline constexpr size_t kByteDataLengthOffset = 4;
inline constexpr size_t kEchoWordOffset = 6;
inline constexpr size_t kDeviceIdOffset = 8;
inline constexpr size_t kReservedOffset = 24;
inline constexpr size_t kFunctionCodeOffset = 25;
inline constexpr size_t kPayloadOffset = 26;
inline constexpr size_t kChecksumSize = 2;
inline constexpr size_t kLengthFieldBias = 6;

inline constexpr size_t kMinFrameSize = 64;
inline constexpr size_t kMaxSentFrameSize = 2048;
inline constexpr size_t kMaxByteDataLength = 2048;
inline constexpr size_t kMaxReceivedFrameSize = kMaxByteDataLength + kLengthFieldBias;

// Function codes.
inline constexpr uint8_t kDeviceAuthCode = 31;
inline constexpr uint8_t kClientAuthCode = 131;
inline constexpr uint8_t kAuthAcceptedCode = 100;
inline constexpr uint8_t kAuthWrongPasswordCode = 101;
inline constexpr uint8_t kAuthRefusedCode = 102;

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR; table-driven.
uint16_t Crc16Modbus(const uint8_t* data, size_t size);

uint16_t ReadU16(const uint8_t* at);
uint32_t ReadU32(const uint8_t* at);
void WriteU16(uint8_t* at, uint16_t value);
void WriteU32(uint8_t* at, uint32_t value);

// Stores the CRC of the first size - 2 bytes in the last two, low byte first. size >= 2.
void SealFrame(uint8_t* frame, size_t size);

// What lies at the start of a byte range, judged without side effects.
struct FrameProbe {
  enum class Kind {
    Frame,        // a complete frame with a valid checksum, `length` bytes
    NeedMore,     // fewer than 64 bytes, or the declared frame is not complete yet
    Oversize,     // byte_data_length (`declared`) above the limit: resynchronise by one byte
    BadChecksum,  // complete frame of `length` bytes whose checksum does not match: skip it
  };
  Kind kind = Kind::NeedMore;
  uint64_t length = 0;
  uint32_t declared = 0;
};

FrameProbe ProbeFrame(const uint8_t* data, uint64_t size);

}  // namespace calm_nest::calmnest_protocol
