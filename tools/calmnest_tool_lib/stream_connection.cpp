/*
 * Dials an endpoint and then moves bytes over plain TCP or TLS. A dial runs from AsyncConnect
 * through OnResolved and OnTcpConnected, plus a handshake for TLS, and ends in FinishConnect,
 * which settles the result and calls the owner's handler. A deadline timer runs beside these
 * steps, and three flags tell them whether the dial is done, timed out or closed. Reads and writes
 * belong after a successful dial.
 */
#include "calmnest_tool_lib/stream_connection.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace calm_nest::tools {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

std::string Endpoint::Describe() const {
  return host + ":" + std::to_string(port) + (tls ? " (TLS)" : "");
}

std::shared_ptr<asio::ssl::context> MakeTlsContext(const Endpoint& endpoint) {
  if (!endpoint.tls) return nullptr;
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  if (endpoint.ca_file.empty()) {
    context->set_verify_mode(asio::ssl::verify_none);
  } else {
    error_code error;
    context->load_verify_file(endpoint.ca_file, error);
    if (error) {
      throw std::runtime_error("cannot load CA file " + endpoint.ca_file + ": " + error.message());
    }
    // Makes the handshake fail when the certificate does not chain to the loaded file. The host
    // name check is added per connection in OnTcpConnected.
    context->set_verify_mode(asio::ssl::verify_peer);
  }
  return context;
}

StreamConnection::StreamConnection(asio::io_context& io, Endpoint endpoint,
                                   std::shared_ptr<asio::ssl::context> tls)
    : m_endpoint(std::move(endpoint)),
      m_tls(std::move(tls)),
      m_resolver(io),
      m_socket(io),
      m_deadline(io) {
  // The context pointer decides between TLS and plain TCP from here on, not the endpoint's tls
  // flag.
  if (m_tls) m_tls_stream = std::make_unique<TlsStream>(io, *m_tls);
}

// With TLS the stream has its own socket and m_socket stays unopened, so closing and setting
// options must go through here.
tcp::socket& StreamConnection::Socket() {
  return m_tls_stream ? m_tls_stream->next_layer() : m_socket;
}

void StreamConnection::AsyncConnect(std::chrono::milliseconds timeout,
                                    ConnectHandler on_connected) {
  m_deadline.expires_after(timeout);
  m_deadline.async_wait([self = shared_from_this()](const error_code& error) {
    // Cancelling cannot recall a timer handler that is already queued, so m_connect_done keeps a
    // late one from closing a finished connection.
    if (error || self->m_connect_done) return;
    // The owner's handler is not called here. Closing aborts the pending step, whose completion
    // leads to FinishConnect, and the flag turns its error into timed_out.
    self->m_timed_out = true;
    self->m_resolver.cancel();
    error_code ignored;
    self->Socket().close(ignored);
  });
  m_resolver.async_resolve(
      m_endpoint.host, std::to_string(m_endpoint.port),
      [self = shared_from_this(), on_connected = std::move(on_connected)](
          const error_code& error, tcp::resolver::results_type results) mutable {
        self->OnResolved(error, results, std::move(on_connected));
      });
}

void StreamConnection::OnResolved(const error_code& error,
                                  const tcp::resolver::results_type& results,
                                  ConnectHandler on_connected) {
  // Close can run when a successful result is already queued. The error is then clear although
  // m_closed is set, so operation_aborted is reported instead.
  if (error || m_closed) {
    return FinishConnect(error ? error : asio::error::operation_aborted, std::move(on_connected));
  }
  asio::async_connect(Socket(), results,
                      [self = shared_from_this(), on_connected = std::move(on_connected)](
                          const error_code& connect_error, const tcp::endpoint&) mutable {
                        self->OnTcpConnected(connect_error, std::move(on_connected));
                      });
}

void StreamConnection::OnTcpConnected(const error_code& error, ConnectHandler on_connected) {
  if (error || m_closed || !m_tls_stream) return FinishConnect(error, std::move(on_connected));
  error_code not_an_address;
  asio::ip::make_address(m_endpoint.host, not_an_address);
  if (not_an_address) {
    // Server name indication, for servers that pick their certificate by name.
    SSL_set_tlsext_host_name(m_tls_stream->native_handle(), m_endpoint.host.c_str());
  }
  // Must be set before the handshake, which runs the check. Without it, a certificate the CA
  // issued for another host would pass.
  if (!m_endpoint.ca_file.empty()) {
    m_tls_stream->set_verify_callback(asio::ssl::host_name_verification(m_endpoint.host));
  }
  m_tls_stream->async_handshake(asio::ssl::stream_base::client,
                                [self = shared_from_this(), on_connected = std::move(on_connected)](
                                    const error_code& handshake_error) mutable {
                                  self->FinishConnect(handshake_error, std::move(on_connected));
                                });
}

void StreamConnection::FinishConnect(error_code error, ConnectHandler on_connected) {
  m_connect_done = true;
  m_deadline.cancel();
  // The deadline's close makes the aborted step report a cancellation, so the timeout has to
  // override it.
  if (m_timed_out) error = asio::error::timed_out;
  if (!error && m_closed) error = asio::error::operation_aborted;
  error_code ignored;
  if (!error) {
    // Turns off Nagle's algorithm so that small frames are sent without waiting for earlier data
    // to be acknowledged.
    Socket().set_option(tcp::no_delay(true), ignored);
  } else {
    // A failed dial leaves the object closed for good, so a retry needs a new StreamConnection.
    m_closed = true;
    Socket().close(ignored);
  }
  if (on_connected) on_connected(error);
}

void StreamConnection::AsyncReadSome(asio::mutable_buffer buffer, ReadHandler on_read) {
  WithStream([&](auto& stream) {
    stream.async_read_some(buffer,
                           [self = shared_from_this(), on_read = std::move(on_read)](
                               const error_code& error, size_t size) { on_read(error, size); });
  });
}

// The write may take several partial sends, so a second one started before the handler runs could
// mix its bytes into the first.
void StreamConnection::AsyncWrite(asio::const_buffer buffer, WriteHandler on_written) {
  WithStream([&](auto& stream) {
    asio::async_write(stream, buffer,
                      [self = shared_from_this(), on_written = std::move(on_written)](
                          const error_code& error, size_t) { on_written(error); });
  });
}

// May be called repeatedly and at any stage. m_closed is never reset, so a later dial on this
// object ends in an error.
void StreamConnection::Close() {
  m_closed = true;
  m_resolver.cancel();
  m_deadline.cancel();
  error_code ignored;
  Socket().close(ignored);
}

}  // namespace calm_nest::tools
