#pragma once

#include <memory>

#include "calm_nest/bidirectional_handler.h"

namespace calm_nest {

// The links every concrete handler shares: on each side either a weak neighbour or a callback
// (setting one clears the other). Links are weak: a handler never keeps its neighbours alive; the
// tract's owner holds the strong references. A callback keeps alive whatever it captured.
//
// No lock: the setters run before traffic starts (see IBiderectionalHandler), and PassForward /
// PassBackward only read the links. The strong reference taken from a weak link is held for the
// duration of the neighbour's call.
class BaseBidirectionalHandler : public IBiderectionalHandler {
 public:
  ~BaseBidirectionalHandler() override = default;

  void SetForwardHandler(std::weak_ptr<IBiderectionalHandler> handler) override;
  void SetBackwardHandler(std::weak_ptr<IBiderectionalHandler> handler) override;
  void SetForwardCallback(HandlerCallback callback) override;
  void SetBackwardCallback(HandlerCallback callback) override;

 protected:
  // Callback if set, else the live neighbour, else NoReceiver.
  HandleResult PassForward(Span<uint8_t> block, AsyncHandleResult status);
  HandleResult PassBackward(Span<uint8_t> block, AsyncHandleResult status);

 private:
  std::weak_ptr<IBiderectionalHandler> m_forward_handler;
  std::weak_ptr<IBiderectionalHandler> m_backward_handler;
  HandlerCallback m_forward_callback;
  HandlerCallback m_backward_callback;
};

}  // namespace calm_nest
