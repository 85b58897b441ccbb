/*
 * Cuts a client's bytes into frames and builds the refusal for a frame whose device nobody serves.
 * Push adds the bytes to m_buffer and hands over to one of two cutters; the Calmnest one leaves an
 * unfinished frame there for a later Push. Once the Modbus cutter reports failure, m_lost makes
 * later calls return nothing. DeviceAwayAnswer uses none of this state.
 */
#include "tunnel_frames.h"

#include "calm_nest/modbus_exception.h"
#include "modbus_tcp_frame.h"
#include "register_frames.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr size_t kLengthOffset = 4;
constexpr size_t kLengthBias = 6;
constexpr size_t kCalmnestMinFrame = 64;
constexpr size_t kCalmnestMaxFrame = 2048 + kLengthBias;

}  // namespace

std::vector<std::vector<uint8_t>> TunnelFramer::Push(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> frames;
  if (m_lost) return frames;
  m_buffer.insert(m_buffer.end(), data, data + size);
  if (m_modbus) {
    CutModbus(frames);
  } else {
    CutCalmnest(frames);
  }
  return frames;
}

void TunnelFramer::CutModbus(std::vector<std::vector<uint8_t>>& frames) {
  m_lost = !modbus_tcp::CutMbapFrames(m_buffer, [&frames](const uint8_t* frame, size_t size) {
    frames.emplace_back(frame, frame + size);
  });
}

void TunnelFramer::CutCalmnest(std::vector<std::vector<uint8_t>>& frames) {
  size_t at = 0;
  // 64 bytes must be there before a length is judged, which also keeps both length bytes in range.
  // A declared 58 gives the smallest frame, 58 + 6 = 64; 57 gives 63 and goes on as garbage.
  while (m_buffer.size() - at >= kCalmnestMinFrame) {
    const uint8_t* head = m_buffer.data() + at;
    const size_t declared = static_cast<size_t>(head[kLengthOffset] | head[kLengthOffset + 1] << 8);
    const size_t length = declared + kLengthBias;
    if (length < kCalmnestMinFrame || length > kCalmnestMaxFrame) {
      // Not a frame start: hand everything on for the owner's handler to resynchronise.
      frames.emplace_back(m_buffer.begin() + static_cast<std::ptrdiff_t>(at), m_buffer.end());
      at = m_buffer.size();
      break;
    }
    if (m_buffer.size() - at < length) break;
    frames.emplace_back(head, head + length);
    at += length;
  }
  // Erasing once after the loop moves the remaining bytes a single time, not once per frame; what
  // stays is the start of an unfinished frame.
  m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(at));
}

std::vector<uint8_t> DeviceAwayAnswer(bool modbus, const std::vector<uint8_t>& frame,
                                      const DeviceId& device, uint32_t request_id,
                                      uint16_t echo_word, uint16_t auth_word,
                                      uint32_t now_seconds) {
  if (modbus) {
    const auto head = ReadModbusRequestHead(frame.data(), frame.size());
    if (!head) return {};
    return BuildModbusException(*head, kModbusGatewayPathUnavailable);
  }
  return calmnest_protocol::BuildDeviceAwayAnswer(request_id, echo_word, auth_word, device,
                                                  now_seconds);
}

}  // namespace calm_nest::nats_cluster
