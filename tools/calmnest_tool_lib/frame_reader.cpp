#include "calmnest_tool_lib/frame_reader.h"

namespace calm_nest::tools {

namespace {
using calmnest_protocol::FrameProbe;
}  // namespace

void FrameReader::Append(const uint8_t* data, size_t size) {
  // Consumed bytes are dropped only once they outweigh the rest, so that a stream of whole frames
  // moves each byte at most about twice.
  if (m_start != 0 && m_start >= Buffered()) {
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
    m_start = 0;
  }
  m_buffer.insert(m_buffer.end(), data, data + size);
}

std::optional<Frame> FrameReader::Next() {
  while (true) {
    const FrameProbe probe = calmnest_protocol::ProbeFrame(m_buffer.data() + m_start, Buffered());
    switch (probe.kind) {
      case FrameProbe::Kind::NeedMore:
        return std::nullopt;
      case FrameProbe::Kind::Oversize:
        ++m_skipped_bytes;
        ++m_start;
        break;
      case FrameProbe::Kind::BadChecksum:
        ++m_bad_frames;
        m_skipped_bytes += probe.length;
        m_start += probe.length;
        break;
      case FrameProbe::Kind::Frame: {
        const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start);
        Frame frame(begin, begin + static_cast<std::ptrdiff_t>(probe.length));
        m_start += probe.length;
        return frame;
      }
    }
  }
}

}  // namespace calm_nest::tools
