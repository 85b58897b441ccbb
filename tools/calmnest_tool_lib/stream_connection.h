#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

// One byte stream over TCP or TLS: dials with a deadline, then reads and writes whatever the owner
// hands it. Tools that carry another protocol's bytes unchanged use it as it is; FrameConnection
// cuts Calmnest frames out of it. The owner keeps at most one read and one write outstanding; the
// buffers it passes must stay valid until the handler has run.
//
// Ownership: held by shared_ptr; every pending operation holds a reference too.
// Threads: the io_context is run by exactly one thread; every member is called on it (AsyncConnect
// also before it runs) and every handler runs there.
class StreamConnection : public std::enable_shared_from_this<StreamConnection> {
 public:
  using ConnectHandler = std::function<void(const boost::system::error_code&)>;
  using ReadHandler = std::function<void(const boost::system::error_code&, size_t)>;
  using WriteHandler = std::function<void(const boost::system::error_code&)>;

  // `tls` is null for plain TCP.
  StreamConnection(boost::asio::io_context& io, Endpoint endpoint,
                   std::shared_ptr<boost::asio::ssl::context> tls);

  // Resolves, connects and, for TLS, shakes hands within `timeout`; the handler gets
  // boost::asio::error::timed_out when the deadline came first, operation_aborted after Close.
  void AsyncConnect(std::chrono::milliseconds timeout, ConnectHandler on_connected);
  // Reads what has arrived, at least one byte; an orderly end comes as boost::asio::error::eof.
  void AsyncReadSome(boost::asio::mutable_buffer buffer, ReadHandler on_read);
  // Writes the whole buffer.
  void AsyncWrite(boost::asio::const_buffer buffer, WriteHandler on_written);
  // Ends the connection at once (no TLS close notify); pending operations complete with an error.
  void Close();

  const Endpoint& GetEndpoint() const { return m_endpoint; }

 private:
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  boost::asio::ip::tcp::socket& Socket();
  template <typename F>
  void WithStream(F&& use) {
    if (m_tls_stream) {
      use(*m_tls_stream);
    } else {
      use(m_socket);
    }
  }

  // The dial's handler travels from one step's pending operation to the next and is never kept in
  // a member: the owner's handler usually holds whatever holds this connection, so a member would
  // be a reference cycle that outlives an io_context stopped before the dial completed, whereas a
  // pending operation is destroyed with the io_context.
  void OnResolved(const boost::system::error_code& error,
                  const boost::asio::ip::tcp::resolver::results_type& results,
                  ConnectHandler on_connected);
  void OnTcpConnected(const boost::system::error_code& error, ConnectHandler on_connected);
  void FinishConnect(boost::system::error_code error, ConnectHandler on_connected);

  const Endpoint m_endpoint;
  const std::shared_ptr<boost::asio::ssl::context> m_tls;
  boost::asio::ip::tcp::resolver m_resolver;
  boost::asio::ip::tcp::socket m_socket;    // plain connections only
  std::unique_ptr<TlsStream> m_tls_stream;  // TLS connections only; owns its own socket
  boost::asio::steady_timer m_deadline;     // the dial's deadline

  bool m_connect_done = false;
  bool m_timed_out = false;
  bool m_closed = false;
};

}  // namespace calm_nest::tools
