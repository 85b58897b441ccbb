/*
 * Turns a byte stream that arrives in arbitrary blocks into whole frames. Feed joins a new block
 * to the tail left in m_buffer, lets the caller's cut function find one frame at a time, passes
 * each to the sink and keeps the unfinished rest for the next call. A refusal by the sink stops
 * delivery but not cutting. A cut that reports loss sets m_lost, and while that is set Feed takes
 * no input.
 */
#include "calm_nest/stream_reassembler.h"

#include <algorithm>
#include <utility>

#include "calm_nest/globals.h"
#include "calm_nest/task.h"

namespace calm_nest {

namespace {

// Bytes from the start of `range` to the end of `frame`, capped at the range size.
uint64_t AdvanceTo(Span<uint8_t> range, Span<uint8_t> frame) {
  // Junk skipped before the frame counts too: with 2 stray bytes ahead of a 3-byte frame the
  // result is 5.
  const uint64_t advance = static_cast<uint64_t>((frame.data + frame.size) - range.data);
  return std::min(advance, range.size);
}

Span<uint8_t> DropFront(Span<uint8_t> range, uint64_t count) {
  return {range.data + count, range.size - count, range.writable};
}

}  // namespace

StreamReassembler::StreamReassembler(bool buffer_writable, uint64_t max_pending,
                                     std::string log_name)
    : m_buffer_writable(buffer_writable),
      m_max_pending(max_pending),
      m_log_name(std::move(log_name)) {}

void StreamReassembler::Log(const std::string& message) const {
  if (!GlobalLogger::Enabled(kLogDebug)) return;
  GlobalLogger::Log(kLogDebug, m_log_name + " " + message);
}

HandleResult StreamReassembler::Feed(Span<uint8_t> block, const FrameCutter& cut,
                                     const FrameSink& sink) {
  if (m_lost) return HandleResult::StreamLost;
  // Declared outside the branch because work and the frames given to the sink point into it until
  // Feed returns.
  std::vector<uint8_t> private_copy;
  if (!block.writable && block.size != 0) {
    private_copy.assign(block.begin(), block.end());
    block = {private_copy.data(), private_copy.size(), true};
  }

  const bool had_buffer = !m_buffer.empty();
  Span<uint8_t> work = block;
  if (had_buffer) {
    if (block.size != 0) m_buffer.insert(m_buffer.end(), block.begin(), block.end());
    work = {m_buffer.data(), m_buffer.size(), m_buffer_writable};
  }
  if (work.size == 0) return HandleResult::Success;
  const uint64_t total = work.size;

  uint64_t consumed = 0;
  HandleResult result = HandleResult::Success;
  FrameCut found = cut(work);
  while (!found.frame.empty() && result == HandleResult::Success) {
    const uint64_t advance = AdvanceTo(work, found.frame);
    work = DropFront(work, advance);
    result = sink(found.frame);
    // Cutting again on each pass leaves found describing the unconsumed rest when the loop ends,
    // so lost and garbage below refer to that rest.
    found = cut(work);
    consumed += advance;
  }
  if (result != HandleResult::Success) {
    Log("Не удалось отправить данные, HandleResult = " +
        std::to_string(static_cast<uint32_t>(result)));
    while (!found.frame.empty()) {
      const uint64_t advance = AdvanceTo(work, found.frame);
      work = DropFront(work, advance);
      found = cut(work);
      consumed += advance;
    }
  }

  if (found.lost) {
    // Whatever follows the bad bytes is as untrustworthy as they are, so none of it is kept; the
    // frames before them have been handed on (or refused). The loss outranks a refusal: it is what
    // makes the adapter close the connection.
    m_lost = true;
    Clear();
    return HandleResult::StreamLost;
  }

  const uint64_t pending = total - consumed;
  if (pending > m_max_pending) {
    uint64_t drop = std::min(found.garbage, pending);
    // Garbage goes first; if that is not enough, the oldest bytes go as well. With a limit of 12,
    // 20 pending bytes and 5 of garbage, drop rises from 5 to 8.
    if (pending - drop > m_max_pending) drop = pending - m_max_pending;
    consumed += drop;
    Log("Отброшены байты, из которых не может сложиться кадр. Количество = " +
        std::to_string(drop));
  }

  if (!had_buffer) {
    if (consumed < block.size) m_buffer.assign(block.data + consumed, block.data + block.size);
  } else if (consumed != 0) {
    if (consumed < m_buffer.size()) {
      m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(consumed));
    } else {
      m_buffer.clear();
    }
  }
  return result;
}

void StreamReassembler::Clear() {
  m_buffer.clear();
  m_buffer.shrink_to_fit();
}

}  // namespace calm_nest
