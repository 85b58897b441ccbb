/*
 * Reads and writes the Calmnest envelope at byte level. SealFrame closes an outgoing frame with
 * its checksum, and ProbeFrame judges the start of received bytes in a fixed order: enough bytes,
 * plausible length, complete frame, matching checksum. None of these functions keeps state, so
 * they may run on several threads at once.
 */
#include "calmnest_frame.h"

#include <array>

namespace calm_nest::calmnest_protocol {

namespace {
constexpr uint16_t kCrcInitial = 0xFFFF;
constexpr uint16_t kCrcPolynomial = 0xA001;
constexpr int kBitsPerByte = 8;
}  // namespace

uint16_t Crc16Modbus(const uint8_t* data, size_t size) {
  // The table is computed at compile time, so the first call pays nothing and needs no
  // initialisation guard.
  static constexpr std::array<uint16_t, 256> kTable = [] {
    std::array<uint16_t, 256> table{};
    for (uint32_t byte = 0; byte < table.size(); ++byte) {
      uint16_t crc = static_cast<uint16_t>(byte);
      for (int bit = 0; bit < kBitsPerByte; ++bit) {
        crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ kCrcPolynomial)
                         : static_cast<uint16_t>(crc >> 1);
      }
      table[byte] = crc;
    }
    return table;
  }();
  uint16_t crc = kCrcInitial;
  for (size_t i = 0; i < size; ++i) {
    // The low byte of the running value, mixed with the data byte, picks the entry that stands for
    // eight single-bit steps.
    crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ data[i]) & 0xFFu]);
  }
  return crc;
}

uint16_t ReadU16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | (static_cast<uint16_t>(at[1]) << 8));
}

uint32_t ReadU32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

void WriteU16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void WriteU32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void SealFrame(uint8_t* frame, size_t size) {
  WriteU16(frame + size - kChecksumSize, Crc16Modbus(frame, size - kChecksumSize));
}

FrameProbe ProbeFrame(const uint8_t* data, uint64_t size) {
  FrameProbe probe;
  if (size < kMinFrameSize) return probe;
  probe.declared = ReadU16(data + kByteDataLengthOffset);
  if (probe.declared > kMaxByteDataLength) {
    probe.kind = FrameProbe::Kind::Oversize;
    return probe;
  }
  // A declared 58 makes a 64-byte frame. Even a declared 0 gives 6, so taking off the checksum
  // size below cannot wrap, and a caller that skips by this length moves forward.
  probe.length = probe.declared + kLengthFieldBias;
  if (probe.length > size) {
    probe.kind = FrameProbe::Kind::NeedMore;
    return probe;
  }
  const uint16_t computed = Crc16Modbus(data, probe.length - kChecksumSize);
  const uint16_t stored = ReadU16(data + probe.length - kChecksumSize);
  probe.kind = computed == stored ? FrameProbe::Kind::Frame : FrameProbe::Kind::BadChecksum;
  return probe;
}

}  // namespace calm_nest::calmnest_protocol
