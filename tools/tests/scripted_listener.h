#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "test_certificate.h"

namespace calm_nest::tools::test {

using Bytes = std::vector<uint8_t>;

class ScriptedPeer;

// A listening socket on 127.0.0.1 (port 0), plain or TLS, that a test drives step by step from its
// own thread: each call runs the listener's io_context until its one operation has completed or
// its time-out has passed, so nothing happens between the steps. A stand-in for the server's
// device port or for a Modbus TCP device, to see exactly what a tool sends and when.
//
// Threads: the test's thread only. The peers it accepts share its io_context, so it must outlive
// them.
class ScriptedListener {
 public:
  // With a certificate, accepted connections shake hands as a TLS server.
  explicit ScriptedListener(const TestCertificate* certificate = nullptr);
  ~ScriptedListener();

  uint16_t Port() const { return m_port; }
  // The next connection (after its handshake), or null when none came within `timeout`.
  std::unique_ptr<ScriptedPeer> Accept(std::chrono::milliseconds timeout);

 private:
  friend class ScriptedPeer;

  boost::asio::io_context m_io;
  std::unique_ptr<boost::asio::ssl::context> m_tls;
  boost::asio::ip::tcp::acceptor m_acceptor;
  uint16_t m_port = 0;
};

// One accepted connection of a ScriptedListener.
class ScriptedPeer {
 public:
  ScriptedPeer(ScriptedListener& listener, boost::asio::ip::tcp::socket socket);
  ~ScriptedPeer();

  // Exactly `size` bytes; nothing when the connection ended or `timeout` passed first.
  std::optional<Bytes> Read(size_t size, std::chrono::milliseconds timeout);
  bool Write(const Bytes& bytes, std::chrono::milliseconds timeout);
  // True once the other end has closed the connection within `timeout`; bytes that arrive before
  // are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  friend class ScriptedListener;
  using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  boost::asio::ip::tcp::socket& Socket();
  bool Handshake(std::chrono::milliseconds timeout);
  // Begins one operation on the TLS or the plain stream, `start(stream, handler)`, and runs the
  // listener's io_context until it has completed (its error) or `timeout` has passed (nothing).
  template <typename Start>
  std::optional<boost::system::error_code> RunOnStream(std::chrono::milliseconds timeout,
                                                       Start start);

  ScriptedListener& m_listener;
  std::unique_ptr<boost::asio::ip::tcp::socket> m_socket;
  std::unique_ptr<TlsStream> m_tls_stream;
};

}  // namespace calm_nest::tools::test
