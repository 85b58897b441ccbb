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

#include "calm_nest/allowed_network.h"
#include "connection_budget.h"
#include "connection_core.h"
#include "proxy_header.h"

namespace calm_nest::network {

// Which peers put a PROXY header before their bytes: a balancer's connections carry the client's
// own address in it. Empty `from`: nobody's header is read (or believed).
struct ProxyPolicy {
  std::vector<AllowedNetwork> from;
  std::chrono::milliseconds timeout{0};
};

// One listening socket and its accept loop, shared by the TCP/TLS listeners and the HTTP server.
// Each accepted socket takes a slot of its role's budget (ListenerBudget: the role's open
// connections and its source address's connections not yet authenticated) and one of the
// plug-in's overall cap; a socket refused by either is closed at once, counted in the budget by
// the reason, with at most one WARNING per second for this listener. An admitted socket gets
// TCP_NODELAY and keep-alive and goes to the sink with its ConnectionSlot; the sink then owns both
// places (ConnectionCore and HttpSession give the overall one back when they close, the slot gives
// back its own when destroyed).
//
// A socket from an address of the proxy policy takes the overall place at once and reads its
// PROXY header first (ProxyHeaderReader, on the socket's strand); the role's budget is then drawn
// on for the address the header names, which is the peer address the sink and everything after it
// see. Without a valid header within the policy's time-out the socket is closed (WARNING, at most
// one a second). Other peers' bytes are never read here: a header from them is theirs to send, and
// the protocol handlers refuse it like any other garbage.
//
// Owned by shared_ptr by its user and by its pending accept. Open and Stop run on any thread;
// the accept handler, the sink and every use of the socket run on m_strand. The budget guards
// itself and is called with no lock held.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  using Sink = std::function<void(boost::asio::ip::tcp::socket socket, ConnectionEndpoints,
                                  std::unique_ptr<ConnectionSlot> slot)>;

  // Opens, binds and listens; nullptr with `error` describing the failure otherwise.
  static std::shared_ptr<AcceptLoop> Open(boost::asio::io_context& io, const std::string& address,
                                          uint32_t port, uint32_t max_connections,
                                          std::shared_ptr<ListenerBudget> budget,
                                          std::string& error);

  AcceptLoop(boost::asio::io_context& io, uint32_t max_connections,
             std::shared_ptr<ListenerBudget> budget);

  // The bound port (the one the system chose when 0 was asked for).
  uint16_t LocalPort() const { return m_local_port; }
  // Before Start.
  void SetProxyPolicy(ProxyPolicy policy) { m_proxy = std::move(policy); }
  void Start(Sink sink);
  // Closes the listening socket. Waits until it is closed unless called on a network thread.
  void Stop();

 private:
  void AcceptNext();
  void OnAccept(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
  void LogRefusal(const std::string& peer, ConnectionRefusal refusal);
  // The budget's verdict and the sink, for an address known (proxied: from its header).
  void Admit(boost::asio::ip::tcp::socket socket, ConnectionEndpoints endpoints,
             bool overall_taken);
  void OnProxyHeader(boost::asio::ip::tcp::socket socket, ConnectionEndpoints endpoints,
                     const ProxyParse& parse);

  boost::asio::io_context& m_io;
  boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
  boost::asio::ip::tcp::acceptor m_acceptor;
  boost::asio::steady_timer m_retry_timer;
  const uint32_t m_max_connections;
  const std::shared_ptr<ListenerBudget> m_budget;
  ProxyPolicy m_proxy;  // written before Start
  uint16_t m_local_port = 0;
  Sink m_sink;                                               // strand only
  uint64_t m_refused_unlogged = 0;                           // strand only
  std::chrono::steady_clock::time_point m_last_refusal_log;  // strand only
};

}  // namespace calm_nest::network
