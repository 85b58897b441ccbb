/*
 * Builds protocol frames for tests from a few settable fields. The long form of MakeFrame writes
 * the header, copies the payload and seals the result; the short form fills a FrameLayout and goes
 * through the long one, and Join glues finished frames into one byte stream.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "calm_nest/device_id.h"
#include "calmnest_frame.h"

namespace calm_nest::calmnest_protocol::test {

using Bytes = std::vector<uint8_t>;

// Builds a sealed Calmnest frame of `size` bytes (byte_data_length = size - 6), payload from
// offset 26, optional wrong checksum.
struct FrameLayout {
  size_t size = kMinFrameSize;
  uint8_t function_code = 33;
  uint32_t request_id = 0x0A0B0C0D;
  uint16_t echo_word = 0x1122;
  DeviceId device_id = [] {
    DeviceId id;
    for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    return id;
  }();
  Bytes payload;
  bool corrupt_checksum = false;
};

inline Bytes MakeFrame(const FrameLayout& layout) {
  // Laid out in a buffer large enough for the header, then cut to the requested size.
  Bytes frame(std::max(layout.size, kPayloadOffset), 0);
  WriteU32(frame.data() + kRequestIdOffset, layout.request_id);
  // A size of 64 gives a length field of 58. A size below 6 wraps in 16 bits, so 4 gives 65534.
  WriteU16(frame.data() + kByteDataLengthOffset,
           static_cast<uint16_t>(layout.size - kLengthFieldBias));
  WriteU16(frame.data() + kEchoWordOffset, layout.echo_word);
  std::copy(layout.device_id.bytes.begin(), layout.device_id.bytes.end(),
            frame.begin() + kDeviceIdOffset);
  frame[kFunctionCodeOffset] = layout.function_code;
  // Stops short of the checksum, so a payload too long for the requested size is cut and not
  // written over it.
  for (size_t i = 0; i < layout.payload.size() && kPayloadOffset + i + kChecksumSize < layout.size;
       ++i) {
    frame[kPayloadOffset + i] = layout.payload[i];
  }
  frame.resize(layout.size);
  SealFrame(frame.data(), frame.size());
  // Done after sealing, as sealing would put the checksum right again.
  if (layout.corrupt_checksum) frame[layout.size - 1] ^= 0xFF;
  return frame;
}

inline Bytes MakeFrame(size_t size, uint8_t code = 33, uint32_t request_id = 0x0A0B0C0D) {
  FrameLayout layout;
  layout.size = size;
  layout.function_code = code;
  layout.request_id = request_id;
  return MakeFrame(layout);
}

inline Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace calm_nest::calmnest_protocol::test
