#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "proxy_header.h"

namespace calm_nest::network {

// Reads the PROXY header that a balancer sends first on a connection it forwards, and not one
// byte past it: what follows is the connection's own (for TLS, its handshake). It looks at the
// waiting bytes without taking them (MSG_PEEK) and takes exactly those of the header, so a header
// split over several segments costs no busy loop and the bytes after it stay in the socket.
// At most kMaxProxyHeaderBytes are ever held.
//
// Owned by shared_ptr by its pending wait and timer. Everything runs on the socket's executor
// (the strand the accept loop gave the socket), `done` included, exactly once.
class ProxyHeaderReader : public std::enable_shared_from_this<ProxyHeaderReader> {
 public:
  // The socket back, with the header (kDone) or why there is none (kInvalid).
  using Done = std::function<void(boost::asio::ip::tcp::socket socket, const ProxyParse& parse)>;

  static void Read(boost::asio::ip::tcp::socket socket, std::chrono::milliseconds timeout,
                   Done done);

  ProxyHeaderReader(boost::asio::ip::tcp::socket socket, std::chrono::milliseconds timeout,
                    Done done);

 private:
  void Start();
  void Wait();
  void OnReadable(const boost::system::error_code& error);
  void Finish(const ProxyParse& parse);

  boost::asio::ip::tcp::socket m_socket;
  boost::asio::steady_timer m_timer;
  const std::chrono::milliseconds m_timeout;
  Done m_done;
  std::vector<uint8_t> m_header;  // the header's bytes taken so far
  bool m_finished = false;
};

}  // namespace calm_nest::network
