#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "calm_nest/device_id.h"

namespace calm_nest::nats_cluster {

// Cuts a client's byte stream into whole frames on the client's node, so that each frame travels
// to the device's owner as one message and a refusal can answer it. Only the length fields are
// read; the owner's protocol handler checks everything else and resynchronises on garbage, so bytes
// that cannot start a frame go on as they are.
//
//   Calmnest:   | request_id u32 | byte_data_length u16 LE | ... |   frame = length + 6, 64..2054
//   Modbus TCP: | transaction u16 | protocol u16 | length u16 BE | unit | function | ...
//                                                                  frame = length + 6, 8..260
//
// Not thread-safe: one per client connection, fed from its read callback.
class TunnelFramer {
 public:
  explicit TunnelFramer(bool modbus) : m_modbus(modbus) {}

  // Appends `size` bytes and returns every whole frame (or garbage chunk) now complete.
  std::vector<std::vector<uint8_t>> Push(const uint8_t* data, size_t size);
  size_t Buffered() const { return m_buffer.size(); }

 private:
  bool m_modbus;
  std::vector<uint8_t> m_buffer;
};

// What the client hears for one frame that found nobody serving its device: the device-away
// answer (code 102) for Calmnest, under the request id and words of the client's admission; the
// gateway exception 0x0A for Modbus TCP, under the request's own transaction. Empty when the frame
// is too short to answer.
std::vector<uint8_t> DeviceAwayAnswer(bool modbus, const std::vector<uint8_t>& frame,
                                      const DeviceId& device, uint32_t request_id,
                                      uint16_t echo_word, uint16_t auth_word, uint32_t now_seconds);

}  // namespace calm_nest::nats_cluster
