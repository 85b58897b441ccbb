#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "calm_nest/bidirectional_handler.h"
#include "calm_nest/span.h"

namespace calm_nest {

// What a protocol's frame cutter found at the start of a working range.
//
//   working range:  [ garbage ... | frame .............. | rest ... ]
//                   ^data          ^frame.data            ^frame.data + frame.size
//
// `frame` is the first complete valid frame, a sub-range of the input carrying the input's
// `writable` flag, or empty when none is complete yet. Bytes before `frame.data` are garbage
// consumed together with the frame. When `frame` is empty, `garbage` counts the bytes at the front
// of the input that can never begin a frame, whatever arrives later (the cutter's scan has passed
// them); the reassembler may drop them to bound its buffer. `lost` (with `frame` empty) says that
// the bytes at the front cannot be framed and that no later byte of the stream can be trusted to
// begin a frame either: the stream ends there, unlike garbage, which is skipped.
struct FrameCut {
  Span<uint8_t> frame;
  uint64_t garbage = 0;
  bool lost = false;
};

// A pure function from bytes to FrameCut (it may log, but keeps no state between calls).
using FrameCutter = std::function<FrameCut(Span<uint8_t>)>;
// Receives each complete frame in order; its result decides whether later frames are handed on.
using FrameSink = std::function<HandleResult(Span<uint8_t>)>;

// The stream reassembly every protocol handler runs in its HandleForward: cuts complete frames out
// of the incoming bytes (in place while nothing is buffered), hands them to a sink, and keeps the
// incomplete tail for the next call. After a refused frame, the remaining complete frames of that
// input are dropped with one DEBUG line and the refusal is returned.
//
// When the cutter reports the stream lost (and logs why), the frames complete before that point
// have been handed on; the buffer is emptied and Feed returns StreamLost, for that input and for
// every later one, whose bytes are dropped unread: the connection adapter closes the connection on
// StreamLost, but bytes it has already read may still arrive.
//
// The buffer is bounded: when more than `max_pending` unconsumed bytes remain after a call, the
// garbage the cutter reported at their front is dropped (one DEBUG line); only then, if still above
// the bound, the oldest bytes. With max_pending at least the protocol's largest frame, a valid
// frame is never lost by the bound: the cutter's scan always stops less than one frame before the
// end.
//
// Owned by one handler; Feed and Clear are called from that handler's connection strand only (or
// under the owner's lock). The cutter and sink must not call Feed or Clear re-entrantly.
class StreamReassembler {
 public:
  // `buffer_writable` is the writable flag of the working range over the buffer; `log_name` is the
  // qualified name of the owner's HandleForward that prefixes the DEBUG lines.
  StreamReassembler(bool buffer_writable, uint64_t max_pending, std::string log_name);

  HandleResult Feed(Span<uint8_t> block, const FrameCutter& cut, const FrameSink& sink);
  // Empties the buffer; a lost stream stays lost.
  void Clear();
  uint64_t BufferedSize() const { return m_buffer.size(); }
  bool Lost() const { return m_lost; }

 private:
  void Log(const std::string& message) const;

  const bool m_buffer_writable;
  const uint64_t m_max_pending;
  const std::string m_log_name;
  std::vector<uint8_t> m_buffer;
  bool m_lost = false;
};

}  // namespace calm_nest
