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

// Runs `io` until `done` is set or `timeout` has passed. On a time-out `cancel` stops the pending
// operation and `io` runs on until its handler has run, so no buffer it uses is left behind.
template <typename Cancel>
bool RunUntilDone(asio::io_context& io, const bool& done, std::chrono::milliseconds timeout,
                  Cancel cancel) {
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (done) return true;
  cancel();
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  return false;
}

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
  bool done = false;
  error_code result;
  tcp::socket accepted(m_io);
  m_acceptor.async_accept(accepted, [&](const error_code& error) {
    result = error;
    done = true;
  });
  const bool in_time = RunUntilDone(m_io, done, timeout, [&] { m_acceptor.cancel(); });
  if (!in_time || result) return nullptr;
  auto peer = std::make_unique<ScriptedPeer>(*this, std::move(accepted));
  if (!peer->Handshake(timeout)) return nullptr;
  return peer;
}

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
  bool done = false;
  error_code result;
  m_tls_stream->async_handshake(asio::ssl::stream_base::server, [&](const error_code& error) {
    result = error;
    done = true;
  });
  return RunUntilDone(m_listener.m_io, done, timeout, [&] { Socket().cancel(); }) && !result;
}

std::optional<Bytes> ScriptedPeer::Read(size_t size, std::chrono::milliseconds timeout) {
  Bytes bytes(size);
  bool done = false;
  error_code result;
  const auto on_read = [&](const error_code& error, size_t) {
    result = error;
    done = true;
  };
  if (m_tls_stream) {
    asio::async_read(*m_tls_stream, asio::buffer(bytes), on_read);
  } else {
    asio::async_read(*m_socket, asio::buffer(bytes), on_read);
  }
  if (!RunUntilDone(m_listener.m_io, done, timeout, [&] { Socket().cancel(); }) || result) {
    return std::nullopt;
  }
  return bytes;
}

bool ScriptedPeer::Write(const Bytes& bytes, std::chrono::milliseconds timeout) {
  bool done = false;
  error_code result;
  const auto on_written = [&](const error_code& error, size_t) {
    result = error;
    done = true;
  };
  if (m_tls_stream) {
    asio::async_write(*m_tls_stream, asio::buffer(bytes), on_written);
  } else {
    asio::async_write(*m_socket, asio::buffer(bytes), on_written);
  }
  return RunUntilDone(m_listener.m_io, done, timeout, [&] { Socket().cancel(); }) && !result;
}

bool ScriptedPeer::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<uint8_t, kDrainChunk> sink{};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    bool done = false;
    error_code result;
    const auto on_read = [&](const error_code& error, size_t) {
      result = error;
      done = true;
    };
    if (m_tls_stream) {
      m_tls_stream->async_read_some(asio::buffer(sink), on_read);
    } else {
      m_socket->async_read_some(asio::buffer(sink), on_read);
    }
    if (!RunUntilDone(m_listener.m_io, done, left, [&] { Socket().cancel(); })) return false;
    if (result) return true;
  }
}

void ScriptedPeer::Close() {
  error_code ignored;
  Socket().close(ignored);
}

}  // namespace calm_nest::tools::test
