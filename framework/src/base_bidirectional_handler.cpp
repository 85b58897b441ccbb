/*
 * Links a handler to its neighbour in each direction, which is either a weakly held handler or a
 * callback. Each setter clears the other kind, so the last one set wins, and the Pass methods
 * return the receiver's own result. No lock is taken here, so receivers must not be changed while
 * a block is being passed.
 */
#include "calm_nest/base_bidirectional_handler.h"

#include <utility>

namespace calm_nest {

void BaseBidirectionalHandler::SetForwardHandler(std::weak_ptr<IBiderectionalHandler> handler) {
  m_forward_callback = nullptr;
  m_forward_handler = std::move(handler);
}

void BaseBidirectionalHandler::SetBackwardHandler(std::weak_ptr<IBiderectionalHandler> handler) {
  m_backward_callback = nullptr;
  m_backward_handler = std::move(handler);
}

void BaseBidirectionalHandler::SetForwardCallback(HandlerCallback callback) {
  m_forward_handler.reset();
  m_forward_callback = std::move(callback);
}

void BaseBidirectionalHandler::SetBackwardCallback(HandlerCallback callback) {
  m_backward_handler.reset();
  m_backward_callback = std::move(callback);
}

HandleResult BaseBidirectionalHandler::PassForward(Span<uint8_t> block, AsyncHandleResult status) {
  if (m_forward_callback) return m_forward_callback(block, status);
  // lock() keeps the neighbour alive during the call. An expired neighbour gives NoReceiver, like
  // one never set.
  if (auto neighbour = m_forward_handler.lock()) return neighbour->HandleForward(block, status);
  return HandleResult::NoReceiver;
}

HandleResult BaseBidirectionalHandler::PassBackward(Span<uint8_t> block, AsyncHandleResult status) {
  if (m_backward_callback) return m_backward_callback(block, status);
  if (auto neighbour = m_backward_handler.lock()) return neighbour->HandleBackward(block, status);
  return HandleResult::NoReceiver;
}

}  // namespace calm_nest
