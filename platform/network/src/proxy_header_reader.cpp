/*
 * Drives ParseProxyHeader from a socket: wait until readable, peek, parse, then take only what
 * belongs to the header, and repeat until there is a verdict or the timer fires. Each path ends in
 * Finish, which hands the socket back through the callback, on failure too, so closing it is left
 * to the receiver.
 */
#include "proxy_header_reader.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace calm_nest::network {

namespace {

ProxyParse Failure(std::string error) {
  ProxyParse parse;
  parse.status = ProxyParse::Status::kInvalid;
  parse.error = std::move(error);
  return parse;
}

}  // namespace

void ProxyHeaderReader::Read(boost::asio::ip::tcp::socket socket, std::chrono::milliseconds timeout,
                             Done done) {
  // Start is separate from the constructor because shared_from_this works only once a shared_ptr
  // owns the object.
  std::make_shared<ProxyHeaderReader>(std::move(socket), timeout, std::move(done))->Start();
}

ProxyHeaderReader::ProxyHeaderReader(boost::asio::ip::tcp::socket socket,
                                     std::chrono::milliseconds timeout, Done done)
    : m_socket(std::move(socket)),
      m_timer(m_socket.get_executor()),
      m_timeout(timeout),
      m_done(std::move(done)) {
  m_header.reserve(kMaxProxyHeaderBytes);
}

void ProxyHeaderReader::Start() {
  m_timer.expires_after(m_timeout);
  m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    // An expiry already queued when Finish cancels the timer still arrives without an error, so
    // the flag has to be checked as well.
    if (error || self->m_finished) return;
    self->Finish(
        Failure("no PROXY header within " + std::to_string(self->m_timeout.count()) + " ms"));
  });
  Wait();
}

void ProxyHeaderReader::Wait() {
  m_socket.async_wait(boost::asio::socket_base::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& error) {
                        self->OnReadable(error);
                      });
}

void ProxyHeaderReader::OnReadable(const boost::system::error_code& error) {
  if (m_finished) return;
  if (error) {
    Finish(Failure("connection lost before its PROXY header: " + error.message()));
    return;
  }
  std::array<uint8_t, kMaxProxyHeaderBytes> peeked;
  // Never 0 here: a header that fills the maximum has been parsed as done or invalid, so no
  // further wait was started.
  const size_t room = kMaxProxyHeaderBytes - m_header.size();
  const ssize_t seen =
      ::recv(m_socket.native_handle(), peeked.data(), room, MSG_PEEK | MSG_DONTWAIT);
  // Readiness can prove false by the time of the call; waiting again is enough, and the timer
  // keeps running.
  if (seen < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    Wait();
    return;
  }
  if (seen <= 0) {
    Finish(Failure(seen == 0
                       ? "connection closed before its PROXY header"
                       : std::string("reading the PROXY header failed: ") + std::strerror(errno)));
    return;
  }
  const size_t before = m_header.size();
  // Added provisionally so that the parser sees the header from its first byte; the resize below
  // drops what wasn't taken.
  m_header.insert(m_header.end(), peeked.begin(), peeked.begin() + seen);
  const ProxyParse parse = ParseProxyHeader(m_header);
  if (parse.status == ProxyParse::Status::kInvalid) {
    Finish(parse);
    return;
  }
  // Take the header's bytes only: all that was seen while it goes on, up to its end once done.
  const size_t take = parse.status == ProxyParse::Status::kDone ? parse.consumed - before
                                                                : static_cast<size_t>(seen);
  // With 10 bytes held, 60 peeked and a header of 45, this takes 35 and leaves 25 in the socket
  // for the next reader.
  const ssize_t taken = ::recv(m_socket.native_handle(), peeked.data(), take, MSG_DONTWAIT);
  if (taken != static_cast<ssize_t>(take)) {
    Finish(Failure("reading the PROXY header failed"));
    return;
  }
  m_header.resize(before + take);
  if (parse.status == ProxyParse::Status::kDone) {
    Finish(parse);
    return;
  }
  Wait();
}

void ProxyHeaderReader::Finish(const ProxyParse& parse) {
  // Set before the cancellations, so that handlers still to run return without touching the moved
  // socket or callback.
  m_finished = true;
  m_timer.cancel();
  boost::system::error_code ignored;
  m_socket.cancel(ignored);
  Done done = std::move(m_done);
  done(std::move(m_socket), parse);
}

}  // namespace calm_nest::network
