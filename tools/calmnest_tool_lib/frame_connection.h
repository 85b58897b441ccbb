#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "calmnest_tool_lib/frame_reader.h"
#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

// Where a tool dials: a host and port, plain TCP or TLS.
struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  bool tls = false;
  // With TLS: the server's certificate is verified against this file (and its name against
  // `host`) only when it is given, because the server's working directory ships a self-signed one.
  std::string ca_file;

  // "host:port", followed by " (TLS)" for TLS.
  std::string Describe() const;
};

// The TLS client context shared by every connection to `endpoint` (TLS 1.2 or later); null for a
// plain endpoint. Throws std::runtime_error when the CA file cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const Endpoint& endpoint);

// One Calmnest connection over TCP or TLS: dials with a deadline, cuts the incoming bytes into
// frames and writes queued frames one after another.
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

  const Endpoint& GetEndpoint() const { return m_endpoint; }

 private:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  static constexpr size_t kReadChunkSize = 8192;

  boost::asio::ip::tcp::socket& Socket();
  template <typename F>
  void WithStream(F&& use) {
    if (m_tls_stream) {
      use(*m_tls_stream);
    } else {
      use(m_socket);
    }
  }

  void OnResolved(const boost::system::error_code& error,
                  const boost::asio::ip::tcp::resolver::results_type& results);
  void OnTcpConnected(const boost::system::error_code& error);
  void FinishConnect(boost::system::error_code error);
  void ReadSome();
  void OnRead(const boost::system::error_code& error, size_t size);
  void WriteNext();
  void Shutdown(const boost::system::error_code& reason);

  boost::asio::io_context& m_io;
  const Endpoint m_endpoint;
  const std::shared_ptr<boost::asio::ssl::context> m_tls;
  boost::asio::ip::tcp::resolver m_resolver;
  boost::asio::ip::tcp::socket m_socket;    // plain connections only
  std::unique_ptr<TlsStream> m_tls_stream;  // TLS connections only; owns its own socket
  boost::asio::steady_timer m_deadline;

  ConnectHandler m_on_connected;
  FrameHandler m_on_frame;
  CloseHandler m_on_closed;
  bool m_connect_done = false;
  bool m_timed_out = false;
  bool m_closed = false;

  FrameReader m_reader;
  std::array<uint8_t, kReadChunkSize> m_read_buffer{};
  std::deque<Frame> m_outgoing;  // the front one is being written while m_writing
  bool m_writing = false;
};

}  // namespace calm_nest::tools
