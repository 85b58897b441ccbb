#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "calm_nest/device_id.h"

namespace calm_nest::nats_cluster {

// Cuts a client's byte stream into whole frames on the client's node, so that each frame travels
// to the device's owner as one message and a refusal can answer it.
//
//   Calmnest:   | request_id u32 | byte_data_length u16 LE | ... |   frame = length + 6, 64..2054
//   Modbus TCP: | transaction u16 | protocol u16 | length u16 BE | unit | function | ...
//                                                                  frame = length + 6, 8..305
//
// Calmnest: only the length field is read; the owner's protocol handler checks everything else
// and resynchronises on garbage, so bytes that cannot start a frame go on as they are. Modbus TCP
// has nothing to resynchronise on, so its header is checked here as the owner's handler checks
// it (modbus_tcp::ProbeMbap): at a bad header the stream is lost, nothing of it or after it is
// handed out, and Lost() tells the caller to close the client's connection.
//
// Not thread-safe: one per client connection, fed from its read callback.
class TunnelFramer {
 public:
  explicit TunnelFramer(bool modbus) : m_modbus(modbus) {}

  // Appends `size` bytes and returns every whole frame (or Calmnest garbage chunk) now complete.
  std::vector<std::vector<uint8_t>> Push(const uint8_t* data, size_t size);
  size_t Buffered() const { return m_buffer.size(); }
  bool Lost() const { return m_lost; }

 private:
  void CutModbus(std::vector<std::vector<uint8_t>>& frames);
  void CutCalmnest(std::vector<std::vector<uint8_t>>& frames);

  bool m_modbus;
  bool m_lost = false;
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
