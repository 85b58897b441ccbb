/*
 * Splits a client's byte stream into length-prefixed frames and builds the refusal for a frame
 * that reached no owner. Push keeps the unfinished tail in m_buffer between calls, so a frame may
 * arrive over several reads and one read may complete several frames. DeviceAwayAnswer holds no
 * state; it reads the frame only for Modbus.
 */
#include "tunnel_frames.h"

#include "calm_nest/modbus_exception.h"
#include "register_frames.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr size_t kLengthOffset = 4;
constexpr size_t kLengthBias = 6;
constexpr size_t kCalmnestMinFrame = 64;
constexpr size_t kCalmnestMaxFrame = 2048 + kLengthBias;
constexpr size_t kModbusHeader = 6;
constexpr size_t kModbusMinFrame = 8;
constexpr size_t kModbusMaxFrame = 260;

}  // namespace

std::vector<std::vector<uint8_t>> TunnelFramer::Push(const uint8_t* data, size_t size) {
  m_buffer.insert(m_buffer.end(), data, data + size);
  std::vector<std::vector<uint8_t>> frames;
  // Calmnest waits for its whole 64-byte minimum before the length is read, Modbus only for the 6
  // bytes that end with its length field.
  const size_t header = m_modbus ? kModbusHeader : kCalmnestMinFrame;
  const size_t min_frame = m_modbus ? kModbusMinFrame : kCalmnestMinFrame;
  const size_t max_frame = m_modbus ? kModbusMaxFrame : kCalmnestMaxFrame;
  size_t at = 0;
  while (m_buffer.size() - at >= header) {
    const uint8_t* head = m_buffer.data() + at;
    const size_t declared =
        m_modbus ? static_cast<size_t>(head[kLengthOffset] << 8 | head[kLengthOffset + 1])
                 : static_cast<size_t>(head[kLengthOffset] | head[kLengthOffset + 1] << 8);
    // A Modbus field of 6 gives a frame of 12 bytes; a field of 1 gives 7, below the minimum of 8,
    // and counts as garbage.
    const size_t length = declared + kLengthBias;
    if (length < min_frame || length > max_frame) {
      // Not a frame start: hand everything on for the owner's handler to resynchronise.
      frames.emplace_back(m_buffer.begin() + static_cast<std::ptrdiff_t>(at), m_buffer.end());
      at = m_buffer.size();
      break;
    }
    if (m_buffer.size() - at < length) break;
    frames.emplace_back(head, head + length);
    at += length;
  }
  // Erased once after the loop: an erase for each frame would move the remaining bytes every time.
  m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(at));
  return frames;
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
