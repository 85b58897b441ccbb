#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "calm_nest/base_bidirectional_handler.h"

namespace calm_nest::test {

// A chain end for tests: records every block handed to it in either direction (as copies) and
// answers with a configurable result. It also exposes PassForward/PassBackward so a test can push
// blocks through whatever is wired to it. m_mutex guards the records; safe from any thread.
class RecordingHandler : public BaseBidirectionalHandler {
 public:
  struct Block {
    std::vector<uint8_t> bytes;
    AsyncHandleResult status;
    bool writable;
  };

  HandleResult HandleForward(Span<uint8_t> block, AsyncHandleResult status) override {
    return Record(m_forward, block, status);
  }
  HandleResult HandleBackward(Span<uint8_t> block, AsyncHandleResult status) override {
    return Record(m_backward, block, status);
  }

  // Results returned for the 1st, 2nd, ... block of each direction; Success after the list.
  void SetResults(std::vector<HandleResult> results) {
    std::lock_guard lock(m_mutex);
    m_results = std::move(results);
  }
  std::vector<Block> Forward() const {
    std::lock_guard lock(m_mutex);
    return m_forward;
  }
  std::vector<Block> Backward() const {
    std::lock_guard lock(m_mutex);
    return m_backward;
  }

  HandleResult SendForward(Span<uint8_t> block, AsyncHandleResult status) {
    return PassForward(block, status);
  }
  HandleResult SendBackward(Span<uint8_t> block, AsyncHandleResult status) {
    return PassBackward(block, status);
  }

 private:
  HandleResult Record(std::vector<Block>& into, Span<uint8_t> block, AsyncHandleResult status) {
    std::lock_guard lock(m_mutex);
    const size_t index = into.size();
    into.push_back({std::vector<uint8_t>(block.begin(), block.end()), status, block.writable});
    return index < m_results.size() ? m_results[index] : HandleResult::Success;
  }

  mutable std::mutex m_mutex;
  std::vector<Block> m_forward;         // guarded by m_mutex
  std::vector<Block> m_backward;        // guarded by m_mutex
  std::vector<HandleResult> m_results;  // guarded by m_mutex
};

}  // namespace calm_nest::test
