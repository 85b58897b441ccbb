#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::bench {

struct MassOpenResult {
  size_t opened = 0;  // connections that got as far as asked (frame sent, or admitted)
  size_t failed = 0;
  std::chrono::nanoseconds elapsed{0};
  std::string first_error;
};

// Many plain TCP connections held open by one thread, for the scale run: each dials the server,
// sends one frame (a device or client authentication) and, for clients, waits for the answer;
// a client refused with 102 (its device not admitted yet) dials again after a pause. Whatever
// the server sends later is left unread.
//
// Threads: one caller at a time; Open runs the I/O on the caller's thread until all are done.
class MassConnections {
 public:
  MassConnections() = default;
  ~MassConnections() { CloseAll(); }

  MassConnections(const MassConnections&) = delete;
  MassConnections& operator=(const MassConnections&) = delete;

  // Opens `count` connections to 127.0.0.1:`port`, at most `window` of them dialling or waiting
  // for their answer at a time; connection i sends `frame_of(i)`. With `expect_admission` a
  // connection counts once it is answered 100.
  MassOpenResult Open(uint16_t port, size_t count, size_t window,
                      const std::function<tools::Frame(size_t)>& frame_of, bool expect_admission,
                      std::chrono::milliseconds timeout);
  void CloseAll();
  size_t Held() const { return m_held.size(); }

 private:
  boost::asio::io_context m_io;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> m_held;
};

}  // namespace calm_nest::bench
