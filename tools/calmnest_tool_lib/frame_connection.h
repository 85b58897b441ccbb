#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "calmnest_tool_lib/frame_reader.h"
#include "calmnest_tool_lib/stream_connection.h"
#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

// One Calmnest connection over TCP or TLS: dials with a deadline (through a StreamConnection), cuts
// the incoming bytes into frames and writes queued frames one after another.
//
// Ownership: held by shared_ptr; pending operations hold a reference too. The handlers are released
// when the connection ends, so an owner they capture is not kept alive by it.
// Threads: the io_context must be run by exactly one thread, which serves as the connection's
// strand: every handler runs there. AsyncConnect and StartReading are called on that thread (or
// before it runs); Send and Close may be called from any thread, they post to it.
class FrameConnection : public std::enable_shared_from_this<FrameConnection> {
 public:
  using ConnectHandler = std::function<void(const boost::system::error_code&)>;
  using FrameHandler = std::function<void(Frame&&)>;
  using CloseHandler = std::function<void(const boost::system::error_code&)>;

  // `tls` is null for plain TCP.
  FrameConnection(boost::asio::io_context& io, Endpoint endpoint,
                  std::shared_ptr<boost::asio::ssl::context> tls);

  // Resolves, connects and, for TLS, shakes hands within `timeout`; the handler gets
  // boost::asio::error::timed_out when the deadline came first.
  void AsyncConnect(std::chrono::milliseconds timeout, ConnectHandler on_connected);
  // Reads until the connection ends. `on_closed` runs once, also after Close (with
  // operation_aborted).
  void StartReading(FrameHandler on_frame, CloseHandler on_closed);
  // Queues a sealed frame; dropped once the connection has ended.
  void Send(Frame frame);
  void Close();

  const Endpoint& GetEndpoint() const { return m_stream->GetEndpoint(); }

 private:
  static constexpr size_t kReadChunkSize = 8192;

  void ReadSome();
  void OnRead(const boost::system::error_code& error, size_t size);
  void WriteNext();
  void Shutdown(const boost::system::error_code& reason);

  boost::asio::io_context& m_io;
  const std::shared_ptr<StreamConnection> m_stream;

  FrameHandler m_on_frame;
  CloseHandler m_on_closed;
  bool m_closed = false;

  FrameReader m_reader;
  std::array<uint8_t, kReadChunkSize> m_read_buffer{};
  std::deque<Frame> m_outgoing;  // the front one is being written while m_writing
  bool m_writing = false;
};

}  // namespace calm_nest::tools
