/*
 * Lets a test play the server side of a TCP or TLS connection step by step. The listener binds a
 * free loopback port, Accept returns a peer once the connection and any TLS handshake are done,
 * and the peer then reads, writes or waits for the other end to close. Each step starts an
 * asynchronous operation and runs the listener's io_context until it completes or times out. Peers
 * share that io_context and keep a reference to the listener, so the listener must outlive them
 * and steps must run one at a time.
 */
#include "scripted_listener.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace calm_nest::tools::test {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kDrainChunk = 4096;

// Begins one operation with `start`, which gets its completion handler, and runs `io` until it has
// completed or `timeout` has passed. On a time-out `cancel` stops the operation and `io` runs on
// until its handler has run, so no buffer it uses is left behind. The error the operation
// completed with, or nothing after a time-out.
template <typename Start, typename Cancel>
std::optional<error_code> RunOperation(asio::io_context& io, std::chrono::milliseconds timeout,
                                       Start start, Cancel cancel) {
  bool done = false;
  error_code result;
  // Takes further arguments because reads and writes also report a byte count, which is ignored
  // here. The handler writes to locals by reference, so it must have run before this function
  // returns.
  start([&](const error_code& error, auto&&...) {
    result = error;
    done = true;
  });
  // A context that ran out of work stays stopped, and without restart the loop below would end at
  // once.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (done) return result;
  // Cancelling does not run the handler directly; it is queued with an error, so the context has
  // to run again.
  cancel();
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  return std::nullopt;
}

// False for a time-out as well as for an error.
bool Succeeded(const std::optional<error_code>& result) { return result && !*result; }

}  // namespace

ScriptedListener::ScriptedListener(const TestCertificate* certificate)
    : m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      m_port(m_acceptor.local_endpoint().port()) {
  if (certificate != nullptr) {
    m_tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    m_tls->use_certificate(asio::buffer(certificate->certificate_pem), asio::ssl::context::pem);
    m_tls->use_private_key(asio::buffer(certificate->private_key_pem), asio::ssl::context::pem);
  }
}

ScriptedListener::~ScriptedListener() = default;

std::unique_ptr<ScriptedPeer> ScriptedListener::Accept(std::chrono::milliseconds timeout) {
  tcp::socket accepted(m_io);
  const auto result = RunOperation(
      m_io, timeout, [&](auto on_done) { m_acceptor.async_accept(accepted, on_done); },
      [&] { m_acceptor.cancel(); });
  if (!Succeeded(result)) return nullptr;
  auto peer = std::make_unique<ScriptedPeer>(*this, std::move(accepted));
  // The handshake gets the full timeout again, so Accept may take up to twice that long.
  if (!peer->Handshake(timeout)) return nullptr;
  return peer;
}

// Sets exactly one of the two streams, depending on whether the listener has a TLS context; Socket
// relies on this.
ScriptedPeer::ScriptedPeer(ScriptedListener& listener, tcp::socket socket) : m_listener(listener) {
  if (listener.m_tls) {
    m_tls_stream = std::make_unique<TlsStream>(std::move(socket), *listener.m_tls);
  } else {
    m_socket = std::make_unique<tcp::socket>(std::move(socket));
  }
  error_code ignored;
  Socket().set_option(tcp::no_delay(true), ignored);
}

ScriptedPeer::~ScriptedPeer() { Close(); }

tcp::socket& ScriptedPeer::Socket() {
  return m_tls_stream ? m_tls_stream->next_layer() : *m_socket;
}

bool ScriptedPeer::Handshake(std::chrono::milliseconds timeout) {
  if (!m_tls_stream) return true;
  return Succeeded(RunOperation(
      m_listener.m_io, timeout,
      [&](auto on_done) { m_tls_stream->async_handshake(asio::ssl::stream_base::server, on_done); },
      [&] { Socket().cancel(); }));
}

template <typename Start>
std::optional<error_code> ScriptedPeer::RunOnStream(std::chrono::milliseconds timeout,
                                                    Start start) {
  return RunOperation(
      m_listener.m_io, timeout,
      [&](auto on_done) {
        // The streams have different types, so `start` must be generic enough to accept either.
        if (m_tls_stream) {
          start(*m_tls_stream, on_done);
        } else {
          start(*m_socket, on_done);
        }
      },
      [&] { Socket().cancel(); });
}

std::optional<Bytes> ScriptedPeer::Read(size_t size, std::chrono::milliseconds timeout) {
  Bytes bytes(size);
  // Completes only when all `size` bytes are in; a part that came before a time-out or a close is
  // not returned.
  const auto result = RunOnStream(timeout, [&](auto& stream, auto on_done) {
    asio::async_read(stream, asio::buffer(bytes), on_done);
  });
  if (!Succeeded(result)) return std::nullopt;
  return bytes;
}

bool ScriptedPeer::Write(const Bytes& bytes, std::chrono::milliseconds timeout) {
  return Succeeded(RunOnStream(timeout, [&](auto& stream, auto on_done) {
    asio::async_write(stream, asio::buffer(bytes), on_done);
  }));
}

bool ScriptedPeer::WaitClosed(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a peer that keeps sending cannot prolong the wait. Received
  // data is thrown away.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<uint8_t, kDrainChunk> sink{};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const auto result = RunOnStream(left, [&](auto& stream, auto on_done) {
      stream.async_read_some(asio::buffer(sink), on_done);
    });
    if (!result) return false;
    // Any error counts as closed, be it an orderly end of the stream or a reset.
    if (*result) return true;
  }
}

void ScriptedPeer::Close() {
  // Closes the TCP socket without a TLS shutdown. Errors are ignored, so the destructor may close
  // again after an explicit call.
  error_code ignored;
  Socket().close(ignored);
}

}  // namespace calm_nest::tools::test
