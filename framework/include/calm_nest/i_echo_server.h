#pragma once

#include <cstdint>

namespace calm_nest {

// A TCP service that answers every block of received bytes with the same bytes in reverse order,
// on the connection they came from. Offered by the self-check plug-in; nothing in the server
// creates it, so it runs only when a tool or a test creates it by its identifier. Every operation
// is safe from any thread.
class IEchoServer {
 public:
  virtual ~IEchoServer() = default;
  // 1. False when no listener could be created or the port cannot be listened on.
  virtual bool Start(uint32_t port) = 0;
  // 2. Closes the listener and every connection it accepted.
  virtual void Stop() = 0;
  // 3.
  virtual bool IsStarted() = 0;
};

}  // namespace calm_nest
