#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "connection_core.h"

namespace calm_nest::network {

// One listening socket and its accept loop, shared by the TCP/TLS listeners and the HTTP server.
// Each accepted socket gets TCP_NODELAY and keep-alive, takes one slot of the plug-in's connection
// cap (sockets over the cap are closed at once, with a rate-limited WARNING) and goes to the sink,
// which then owns the slot (ConnectionCore and HttpSession give it back when they close).
//
// Owned by shared_ptr by its user and by its pending accept. Open and Stop run on any thread;
// the accept handler, the sink and every use of the socket run on m_strand.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  using Sink = std::function<void(boost::asio::ip::tcp::socket socket, ConnectionEndpoints)>;

  // Opens, binds and listens; nullptr with `error` describing the failure otherwise.
  static std::shared_ptr<AcceptLoop> Open(boost::asio::io_context& io, const std::string& address,
                                          uint32_t port, uint32_t max_connections,
                                          std::string& error);

  AcceptLoop(boost::asio::io_context& io, uint32_t max_connections);

  // The bound port (the one the system chose when 0 was asked for).
  uint16_t LocalPort() const { return m_local_port; }
  void Start(Sink sink);
  // Closes the listening socket. Waits until it is closed unless called on a network thread.
  void Stop();

 private:
  void AcceptNext();
  void OnAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
  void LogRefusal(const std::string& peer);

  boost::asio::io_context& m_io;
  boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
  boost::asio::ip::tcp::acceptor m_acceptor;
  boost::asio::steady_timer m_retry_timer;
  const uint32_t m_max_connections;
  uint16_t m_local_port = 0;
  Sink m_sink;                                               // strand only
  uint64_t m_refused_unlogged = 0;                           // strand only
  std::chrono::steady_clock::time_point m_last_refusal_log;  // strand only
};

}  // namespace calm_nest::network
