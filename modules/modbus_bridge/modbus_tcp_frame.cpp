/*
 * Reads and writes big-endian 16-bit fields and judges whether bytes begin with a usable Modbus
 * TCP frame, holding no state between calls.
 */
#include "modbus_tcp_frame.h"

namespace calm_nest::modbus_tcp {

namespace {
constexpr int kBitsPerByte = 8;
constexpr uint16_t kLowByteMask = 0xFF;
}  // namespace

uint16_t ReadBigEndian16(const uint8_t* at) {
  return static_cast<uint16_t>((static_cast<uint16_t>(at[0]) << kBitsPerByte) | at[1]);
}

void WriteBigEndian16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> kBitsPerByte);
  at[1] = static_cast<uint8_t>(value & kLowByteMask);
}

MbapProbe ProbeMbap(const uint8_t* data, uint64_t size) {
  MbapProbe probe;
  if (size < kMbapHeaderSize) return probe;
  if (data[kProtocolIdOffset] != 0 || data[kProtocolIdOffset + 1] != 0) {
    probe.kind = MbapProbe::Kind::BadProtocolId;
    return probe;
  }
  probe.declared_length = ReadBigEndian16(data + kLengthOffset);
  // Both length limits are checked before completeness, so an impossible length is rejected at
  // once instead of being waited for.
  if (probe.declared_length >= kLengthLimit) {
    probe.kind = MbapProbe::Kind::LengthTooLarge;
    return probe;
  }
  if (probe.declared_length < kMinLength) {
    probe.kind = MbapProbe::Kind::LengthTooSmall;
    return probe;
  }
  const uint64_t frame_size = kLengthFieldEnd + probe.declared_length;
  // A declared length of 3 needs 6 + 3 = 9 bytes; with 8 present the result stays NeedMore.
  if (frame_size > size) return probe;
  probe.kind = MbapProbe::Kind::Frame;
  probe.size = frame_size;
  return probe;
}

}  // namespace calm_nest::modbus_tcp
