/*
 * Listens on one port, decides for each accepted socket whether it may stay, and hands those that
 * may to a sink. Open prepares the listening socket, Start stores the sink and begins accepting,
 * and each OnAccept ends by arranging the next accept until Stop closes the acceptor. A plain
 * socket goes straight to Admit; one from a proxy network first passes through ProxyHeaderReader
 * and OnProxyHeader. Two counts run side by side, the role's slot and the overall place in
 * IoRuntime, and a refusal by one must give back what was already taken from the other.
 */
#include "accept_loop.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <future>

#include "calm_nest/log_limiter.h"
#include "io_runtime.h"
#include "proxy_header_reader.h"

namespace calm_nest::network {

namespace {

// Pause before accepting again after an accept error (for example out of file descriptors).
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// At most one refusal line per this interval; the others are counted into the next line.
constexpr std::chrono::seconds kRefusalLogInterval{1};
// How long Stop waits for the listening socket to close.
constexpr std::chrono::seconds kStopWait{2};
constexpr uint32_t kMaxPort = 65535;

}  // namespace

// The acceptor and the timer are built on m_strand, so their handlers run one at a time and share
// the sink and the refusal counters without a lock. m_strand has to be declared before both, since
// members are initialised in declaration order.
AcceptLoop::AcceptLoop(boost::asio::io_context& io, uint32_t max_connections,
                       std::shared_ptr<ListenerBudget> budget)
    : m_io(io),
      m_strand(boost::asio::make_strand(io)),
      m_acceptor(m_strand),
      m_retry_timer(m_strand),
      m_max_connections(max_connections),
      m_budget(std::move(budget)) {}

std::shared_ptr<AcceptLoop> AcceptLoop::Open(boost::asio::io_context& io,
                                             const std::string& address, uint32_t port,
                                             uint32_t max_connections,
                                             std::shared_ptr<ListenerBudget> budget,
                                             std::string& error) {
  namespace ip = boost::asio::ip;
  // Checked before the cast to 16 bits below: 65536 would turn into 0, which asks the system for
  // any free port.
  if (port > kMaxPort) {
    error = "port out of range";
    return nullptr;
  }
  boost::system::error_code ec;
  const ip::address bind_address = ip::make_address(address, ec);
  if (ec) {
    error = "invalid bind address \"" + address + "\": " + ec.message();
    return nullptr;
  }
  // Must be owned by a shared_ptr from the start, because Start and Stop call shared_from_this.
  auto loop = std::make_shared<AcceptLoop>(io, max_connections, std::move(budget));
  const ip::tcp::endpoint endpoint(bind_address, static_cast<uint16_t>(port));
  ip::tcp::acceptor& acceptor = loop->m_acceptor;
  // Each call returns its error, so the chain stops at the first failure and leaves the cause in
  // ec. The port is read back only after listen succeeded, which yields the real number when 0 was
  // asked for.
  if (!acceptor.open(endpoint.protocol(), ec) &&
      !acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec) &&
      !acceptor.bind(endpoint, ec) &&
      !acceptor.listen(ip::tcp::socket::max_listen_connections, ec)) {
    loop->m_local_port = acceptor.local_endpoint(ec).port();
  }
  if (ec) {
    // The message is copied first because close overwrites ec.
    error = ec.message();
    acceptor.close(ec);
    return nullptr;
  }
  return loop;
}

void AcceptLoop::Start(Sink sink) {
  // The sink is stored on the strand ahead of the first accept, so no accepted socket can arrive
  // before it is there.
  boost::asio::post(m_strand, [self = shared_from_this(), sink = std::move(sink)]() mutable {
    self->m_sink = std::move(sink);
    self->AcceptNext();
  });
}

void AcceptLoop::Stop() {
  // The promise is shared with the posted handler, so it still exists if Stop gives up waiting and
  // the handler runs later.
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  boost::asio::post(m_strand, [self = shared_from_this(), closed] {
    boost::system::error_code ignored;
    self->m_acceptor.close(ignored);
    self->m_retry_timer.cancel();
    // Releases whatever the sink captured. A PROXY header that finishes after this finds no sink
    // in Admit.
    self->m_sink = nullptr;
    closed->set_value();
  });
  // A network thread does not wait, since it may be the very thread needed to run the posted
  // handler.
  if (!IoRuntime::OnIoThread() && done.wait_for(kStopWait) != std::future_status::ready) {
    CALM_LOG(kLogWarning,
             "listening socket of port " + std::to_string(m_local_port) + " did not close in time");
  }
}

void AcceptLoop::AcceptNext() {
  if (!m_acceptor.is_open()) return;
  // Each connection gets a strand of its own, so its work does not queue behind the accept loop.
  // The handler itself runs on the acceptor's strand and keeps this object alive while the accept
  // is pending.
  m_acceptor.async_accept(boost::asio::make_strand(m_io),
                          [self = shared_from_this()](const boost::system::error_code& error,
                                                      boost::asio::ip::tcp::socket socket) {
                            self->OnAccept(error, std::move(socket));
                          });
}

void AcceptLoop::OnAccept(const boost::system::error_code& error,
                          boost::asio::ip::tcp::socket socket) {
  // An accept may have completed and be queued when Stop closes the acceptor; the socket is then
  // dropped here and no new accept begins.
  if (!m_acceptor.is_open() || error == boost::asio::error::operation_aborted) return;
  if (error) {
    CALM_LOG_LIMITED(kLogError, "accept on port " + std::to_string(m_local_port) +
                                    " failed: " + error.message());
    // A lasting error such as exhausted descriptors would fail again at once, so retrying without
    // a pause would spin. Stop cancels the timer, and the cancelled wait starts nothing.
    m_retry_timer.expires_after(kAcceptRetryDelay);
    m_retry_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->AcceptNext();
    });
    return;
  }
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const auto local = socket.local_endpoint(ec);
  if (ec) {
    AcceptNext();  // the peer is gone already
    return;
  }
  ConnectionEndpoints endpoints{remote.address().to_string(), remote.port(),
                                local.address().to_string(), local.port()};
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  socket.set_option(boost::asio::socket_base::keep_alive(true), ec);
  if (!m_proxy.from.empty() && IsAllowed(m_proxy.from, endpoints.peer_ip)) {
    // The overall place is taken before the header is read, so sockets that are slow to send one
    // still count against the cap. The role's budget has to wait, as the client's address is not
    // known yet.
    if (!IoRuntime::Instance().TryAddConnection(m_max_connections)) {
      m_budget->CountRefusal(ConnectionRefusal::kOverall);
      socket.close(ec);
      LogRefusal(endpoints.peer_ip + ":" + std::to_string(endpoints.peer_port),
                 ConnectionRefusal::kOverall);
    } else {
      ProxyHeaderReader::Read(
          std::move(socket), m_proxy.timeout,
          [self = shared_from_this(), endpoints](boost::asio::ip::tcp::socket read,
                                                 const ProxyParse& parse) mutable {
            // Goes back to this loop's strand, because Admit uses the sink and the refusal
            // counters.
            boost::asio::post(self->m_strand, [self, read = std::move(read),
                                               endpoints = std::move(endpoints), parse]() mutable {
              self->OnProxyHeader(std::move(read), std::move(endpoints), parse);
            });
          });
    }
    // Accepting goes on while the header is being read, so a slow proxy connection does not hold
    // up the others.
    AcceptNext();
    return;
  }
  Admit(std::move(socket), std::move(endpoints), false);
  AcceptNext();
}

void AcceptLoop::OnProxyHeader(boost::asio::ip::tcp::socket socket, ConnectionEndpoints endpoints,
                               const ProxyParse& parse) {
  if (parse.status != ProxyParse::Status::kDone) {
    boost::system::error_code ignored;
    socket.close(ignored);
    // Only the overall place is held at this point; no slot has been drawn yet.
    IoRuntime::Instance().RemoveConnection();
    CALM_LOG_LIMITED(kLogWarning, "port " + std::to_string(m_local_port) + ": connection from " +
                                      endpoints.peer_ip + ":" +
                                      std::to_string(endpoints.peer_port) +
                                      " (PROXY_PROTOCOL_FROM) closed: " + parse.error);
    return;
  }
  // A valid header may carry no address; the socket's own peer address then stands and is the one
  // counted.
  if (parse.header.has_address) {
    endpoints.peer_ip = parse.header.source_ip;
    endpoints.peer_port = parse.header.source_port;
  }
  Admit(std::move(socket), std::move(endpoints), true);
}

void AcceptLoop::Admit(boost::asio::ip::tcp::socket socket, ConnectionEndpoints endpoints,
                       bool overall_taken) {
  boost::system::error_code ec;
  // TryAdmit changes this only when it refuses. If it grants a slot and the overall cap then
  // refuses, the starting value is already the right reason.
  ConnectionRefusal refusal = ConnectionRefusal::kOverall;
  std::unique_ptr<ConnectionSlot> slot = m_budget->TryAdmit(endpoints.peer_ip, refusal);
  if (slot && !overall_taken && !IoRuntime::Instance().TryAddConnection(m_max_connections)) {
    // Destroying the slot gives back the role's place and the source's count. The refusal is
    // counted here because TryAdmit counts only its own.
    slot.reset();
    m_budget->CountRefusal(ConnectionRefusal::kOverall);
  } else if (!slot && overall_taken) {
    // The place taken before the header was read goes back, since the role's budget refused the
    // client.
    IoRuntime::Instance().RemoveConnection();
  }
  if (!slot) {
    socket.close(ec);
    LogRefusal(endpoints.peer_ip + ":" + std::to_string(endpoints.peer_port), refusal);
    return;
  }
  // Stopped in the meantime: the overall place is returned by hand, while the slot and the socket
  // clean up after themselves on return.
  if (!m_sink) {
    IoRuntime::Instance().RemoveConnection();
    return;
  }
  // An exception leaving Admit would skip the AcceptNext that follows it in OnAccept, and the
  // listener would stop accepting.
  try {
    m_sink(std::move(socket), std::move(endpoints), std::move(slot));
  } catch (const std::exception& exception) {
    CALM_LOG(kLogError, std::string("accepted connection dropped: ") + exception.what());
  }
}

void AcceptLoop::LogRefusal(const std::string& peer, ConnectionRefusal refusal) {
  const auto now = std::chrono::steady_clock::now();
  // Counted before the interval check so that silent refusals are kept. After a line at 0 s, three
  // refusals within the second and one at 1.2 s make the count 4, and the next line names the last
  // peer "and 3 more". Without a later refusal the silent ones stay unwritten.
  ++m_refused_unlogged;
  if (now - m_last_refusal_log < kRefusalLogInterval) return;
  // Read anew for each line, because SetLimits may have changed them since.
  const ListenerLimits limits = m_budget->Limits();
  std::string reason;
  switch (refusal) {
    case ConnectionRefusal::kBudget:
      reason = "connection limit of " + std::to_string(limits.budget) + " reached (its budget)";
      break;
    case ConnectionRefusal::kPerSource:
      reason = "limit of " + std::to_string(limits.per_source) +
               " connections not yet authenticated from one address reached";
      break;
    case ConnectionRefusal::kOverall:
      reason = "connection limit of " + std::to_string(m_max_connections) +
               " reached (all listeners together)";
      break;
  }
  CALM_LOG(kLogWarning,
           std::string(ListenerRoleName(m_budget->Role())) + " listener on port " +
               std::to_string(m_local_port) + ": " + reason + "; closed " + peer +
               (m_refused_unlogged > 1 ? " and " + std::to_string(m_refused_unlogged - 1) + " more"
                                       : std::string()));
  m_refused_unlogged = 0;
  m_last_refusal_log = now;
}

}  // namespace calm_nest::network
