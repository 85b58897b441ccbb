#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "calm_nest/span.h"

namespace calm_nest {

// One link of a tract: blocks travel forward (from a connection inward, toward the dispatcher) and
// backward (from the dispatcher outward, toward the connection). Every hop is a synchronous call.
// The slot order is fixed so every library agrees on the virtual table.
//
// Setters (slots 1-4) are called by the tract builder before traffic starts, never concurrently
// with HandleForward/HandleBackward on the same handler. HandleForward for one connection runs on
// that connection's strand; HandleBackward runs on the sender's thread.
class IBiderectionalHandler {
 public:
  // Synchronous outcome of handing a block on.
  enum class HandleResult : uint32_t {
    Success = 0,
    NoReceiver = 1,
    NotSupported = 3,
    ProtocolError = 4,
    WriteError = 6,
    // The byte stream cannot be framed any further (a protocol without a resynchronisation
    // marker met a bad header): nothing more of it may be handed on, and the connection adapter
    // closes the connection it read the block from.
    StreamLost = 7,
  };

  // Status the sender attaches to a block.
  enum class AsyncHandleResult : uint32_t {
    Ok = 0,
    ServerLost = 1,
  };

  // A receiver installed on one side instead of a neighbour handler.
  using HandlerCallback = std::function<HandleResult(Span<uint8_t>, AsyncHandleResult)>;

  virtual ~IBiderectionalHandler() = default;
  virtual void SetForwardHandler(std::weak_ptr<IBiderectionalHandler> handler) = 0;
  virtual void SetBackwardHandler(std::weak_ptr<IBiderectionalHandler> handler) = 0;
  virtual void SetForwardCallback(HandlerCallback callback) = 0;
  virtual void SetBackwardCallback(HandlerCallback callback) = 0;
  // A block arrives from the backward side and is to travel forward.
  virtual HandleResult HandleForward(Span<uint8_t> block, AsyncHandleResult status) = 0;
  // A block arrives from the forward side and is to travel backward.
  virtual HandleResult HandleBackward(Span<uint8_t> block, AsyncHandleResult status) = 0;
};

using HandleResult = IBiderectionalHandler::HandleResult;
using AsyncHandleResult = IBiderectionalHandler::AsyncHandleResult;
using HandlerCallback = IBiderectionalHandler::HandlerCallback;

}  // namespace calm_nest
