#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <type_traits>

#include "calm_nest/log.h"
#include "connection_core.h"

namespace calm_nest::network {

// Bytes asked of the socket per read; one TLS record fits.
inline constexpr size_t kReadChunkBytes = 16 * 1024;
// How long Close keeps sending queued bytes before it closes anyway.
inline constexpr std::chrono::milliseconds kCloseLinger{2000};

using TcpStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The socket side of a connection over a plain TCP socket or a TLS stream: the handshake with its
// time-out (TLS), the read loop, the write loop and the close. Everything here runs on m_strand;
// the members below are touched only there, except m_stream's construction.
// Shares ownership of itself with every pending operation (see ConnectionCore).
template <typename Stream>
class StreamConnection final : public ConnectionCore {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  StreamConnection(boost::asio::io_context& io, TcpStream socket, ConnectionEndpoints endpoints,
                   ConnectionLimits limits) requires(!kTls)
      : ConnectionCore(io, std::move(endpoints), limits, false),
        m_stream(std::move(socket)),
        m_timer(m_strand),
        m_read_buffer(std::make_unique_for_overwrite<uint8_t[]>(kReadChunkBytes)) {}

  StreamConnection(boost::asio::io_context& io, TcpStream socket,
                   std::shared_ptr<boost::asio::ssl::context> tls_context,
                   std::chrono::milliseconds handshake_timeout, ConnectionEndpoints endpoints,
                   ConnectionLimits limits) requires(kTls)
      : ConnectionCore(io, std::move(endpoints), limits, true),
        m_tls_context(std::move(tls_context)),
        m_stream(std::move(socket), *m_tls_context),
        m_timer(m_strand),
        m_handshake_timeout(handshake_timeout),
        m_read_buffer(std::make_unique_for_overwrite<uint8_t[]>(kReadChunkBytes)) {}

  void Start(EstablishedHandler on_established) override {
    boost::asio::post(m_strand, [self = Self(), handler = std::move(on_established)]() mutable {
      if constexpr (kTls) {
        self->StartHandshake(std::move(handler));
      } else {
        self->ReadLoop();
        handler(self);
      }
    });
  }

 protected:
  // Plain TCP only: a TLS record must be produced by the stream on the strand.
  size_t SendNow(const uint8_t* data, size_t size) override {
    if constexpr (kTls) {
      return 0;
    } else {
      const ssize_t sent =
          ::send(m_stream.native_handle(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      return sent > 0 ? static_cast<size_t>(sent) : 0;
    }
  }
  // A Write made on the strand (from a callback) starts sending at once.
  void PostFlush() override {
    if (m_strand.running_in_this_thread()) {
      Flush();
      return;
    }
    boost::asio::post(m_strand, [self = Self()] { self->Flush(); });
  }
  void PostResumeRead() override {
    boost::asio::post(m_strand, [self = Self()] { self->ReadLoop(); });
  }
  void PostGracefulClose() override {
    boost::asio::post(m_strand, [self = Self()] { self->GracefulClose(); });
  }
  void PostCloseTransport() override {
    boost::asio::post(m_strand, [self = Self()] { self->CloseTransport(); });
  }

 private:
  std::shared_ptr<StreamConnection> Self() {
    return std::static_pointer_cast<StreamConnection>(shared_from_this());
  }

  void StartHandshake(EstablishedHandler handler) {
    m_timer.expires_after(m_handshake_timeout);
    m_timer.async_wait([self = Self()](const boost::system::error_code& error) {
      if (error || self->m_handshake_done) return;
      CALM_LOG(kLogDebug, "TLS handshake with " + self->GetPeerInfo() + " timed out");
      self->CloseTransport();
    });
    m_stream.async_handshake(
        boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(m_strand, [self = Self(), handler = std::move(handler)](
                                                 const boost::system::error_code& error) mutable {
          self->OnHandshake(error, std::move(handler));
        }));
  }

  void OnHandshake(const boost::system::error_code& error, EstablishedHandler handler) {
    m_handshake_done = true;
    m_timer.cancel();
    if (error || !IsOpenForReading()) {
      if (error) {
        CALM_LOG(kLogDebug, "TLS handshake with " + GetPeerInfo() + " failed: " + error.message());
      }
      CloseTransport();
      return;
    }
    if constexpr (kTls) {
      const char* version = SSL_get_version(m_stream.native_handle());
      SetTlsVersion(version != nullptr ? version : "TLS");
    }
    ReadLoop();
    handler(Self());
  }

  void ReadLoop() {
    const size_t room = ReadRoom();
    if (room == 0) return;
    m_stream.async_read_some(
        boost::asio::buffer(m_read_buffer.get(), std::min(room, kReadChunkBytes)),
        boost::asio::bind_executor(
            m_strand, [self = Self()](const boost::system::error_code& error, size_t size) {
              self->OnRead(error, size);
            }));
  }

  void OnRead(const boost::system::error_code& error, size_t size) {
    if (error) {
      if (IsOpenForReading()) {
        CALM_LOG(kLogDebug, "peer " + GetPeerInfo() + " gone: " + error.message());
      }
      CloseTransport();
      return;
    }
    const bool deliver = OnBytesReceived(m_read_buffer.get(), size);
    ReadLoop();
    if (deliver) DeliverEvents();
  }

  void Flush() {
    bool close_now = false;
    if (!TakePending(m_sending, close_now)) {
      if (close_now) CloseTransport();
      return;
    }
    boost::asio::async_write(
        m_stream, boost::asio::buffer(m_sending),
        boost::asio::bind_executor(m_strand, [self = Self()](const boost::system::error_code& error,
                                                             size_t) { self->OnWrite(error); }));
  }

  void OnWrite(const boost::system::error_code& error) {
    OnWriteDone();
    ReleaseSent(m_sending);
    if (error) {
      CloseTransport();
      return;
    }
    Flush();
  }

  void GracefulClose() {
    if (!IsWriting()) {
      CloseTransport();
      return;
    }
    m_timer.expires_after(kCloseLinger);
    m_timer.async_wait([self = Self()](const boost::system::error_code& error) {
      if (!error) self->CloseTransport();
    });
  }

  void CloseTransport() {
    bool deliver = false;
    if (!MarkClosed(deliver)) return;
    m_timer.cancel();
    boost::system::error_code ignored;
    auto& socket = m_stream.lowest_layer();
    socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
    if (deliver) DeliverEvents();
  }

  std::shared_ptr<boost::asio::ssl::context> m_tls_context;  // kept alive for the stream
  Stream m_stream;
  boost::asio::steady_timer m_timer;  // handshake time-out, then close linger
  std::chrono::milliseconds m_handshake_timeout{0};
  bool m_handshake_done = false;
  // Left uninitialised: only the pages a read fills become resident, so an idle connection stays
  // small.
  std::unique_ptr<uint8_t[]> m_read_buffer;
  std::vector<uint8_t> m_sending;  // the bytes of the write in flight
};

}  // namespace calm_nest::network
