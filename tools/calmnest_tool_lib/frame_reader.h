#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

// Cuts Calmnest frames out of the bytes of one connection, with the server's own judgement of what
// a frame is (calmnest_protocol::ProbeFrame):
//
//   buffer:  [ consumed | garbage | frame ........ | frame ... | incomplete tail ]
//                       ^m_start
//
// A declared length above the limit costs one byte of resynchronisation, a frame with a bad CRC is
// skipped whole; both are counted. Nothing is looked for before 64 bytes are buffered, as on the
// server. Not thread-safe: owned by one connection and used from its I/O thread.
class FrameReader {
 public:
  void Append(const uint8_t* data, size_t size);
  // The next complete frame with a valid CRC, or nothing until more bytes arrive.
  std::optional<Frame> Next();

  uint64_t SkippedBytes() const { return m_skipped_bytes; }
  uint64_t BadFrames() const { return m_bad_frames; }
  size_t Buffered() const { return m_buffer.size() - m_start; }

 private:
  std::vector<uint8_t> m_buffer;
  size_t m_start = 0;
  uint64_t m_skipped_bytes = 0;
  uint64_t m_bad_frames = 0;
};

}  // namespace calm_nest::tools
