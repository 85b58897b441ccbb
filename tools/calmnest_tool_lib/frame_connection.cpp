/*
 * Joins a StreamConnection to a FrameReader: received chunks go into the reader and its whole
 * frames on to the frame handler, while outgoing frames pass through a queue written one at a
 * time. Send and Close post to the io_context, so the queue and the closed flag need no lock. Read
 * errors, write errors and Close all end in Shutdown.
 */
#include "calmnest_tool_lib/frame_connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <utility>

namespace calm_nest::tools {

namespace asio = boost::asio;
using boost::system::error_code;

FrameConnection::FrameConnection(asio::io_context& io, Endpoint endpoint,
                                 std::shared_ptr<asio::ssl::context> tls)
    : m_io(io),
      m_stream(std::make_shared<StreamConnection>(io, std::move(endpoint), std::move(tls))) {}

void FrameConnection::AsyncConnect(std::chrono::milliseconds timeout, ConnectHandler on_connected) {
  m_stream->AsyncConnect(
      timeout,
      [self = shared_from_this(), on_connected = std::move(on_connected)](const error_code& error) {
        // A failed dial has closed the stream already; StartReading reports it as not connected.
        if (error) self->m_closed = true;
        if (on_connected) on_connected(error);
      });
}

void FrameConnection::StartReading(FrameHandler on_frame, CloseHandler on_closed) {
  // Both handlers are stored before the check, since Shutdown takes the close handler from the
  // member.
  m_on_frame = std::move(on_frame);
  m_on_closed = std::move(on_closed);
  if (m_closed) return Shutdown(asio::error::not_connected);
  ReadSome();
}

void FrameConnection::ReadSome() {
  m_stream->AsyncReadSome(asio::buffer(m_read_buffer),
                          [self = shared_from_this()](const error_code& error, size_t size) {
                            self->OnRead(error, size);
                          });
}

void FrameConnection::OnRead(const error_code& error, size_t size) {
  if (error) return Shutdown(error);
  m_reader.Append(m_read_buffer.data(), size);
  // A chunk may complete several frames or none; an incomplete tail stays in the reader for the
  // next chunk.
  while (!m_closed) {
    auto frame = m_reader.Next();
    if (!frame) break;
    if (m_on_frame) m_on_frame(std::move(*frame));
  }
  if (!m_closed) ReadSome();
}

void FrameConnection::Send(Frame frame) {
  asio::post(m_io, [self = shared_from_this(), frame = std::move(frame)]() mutable {
    if (self->m_closed) return;
    self->m_outgoing.push_back(std::move(frame));
    // If a write is running, its handler picks this frame up; a second write at the same time
    // could mix the bytes of two frames.
    if (!self->m_writing) self->WriteNext();
  });
}

void FrameConnection::WriteNext() {
  if (m_closed || m_outgoing.empty()) {
    m_writing = false;
    return;
  }
  m_writing = true;
  // The buffer refers to the front frame, which is popped only after the write. Adding to the back
  // of a deque leaves that frame in place.
  m_stream->AsyncWrite(asio::buffer(m_outgoing.front()),
                       [self = shared_from_this()](const error_code& error) {
                         if (error) return self->Shutdown(error);
                         self->m_outgoing.pop_front();
                         self->WriteNext();
                       });
}

void FrameConnection::Close() {
  asio::post(m_io, [self = shared_from_this()] { self->Shutdown(asio::error::operation_aborted); });
}

void FrameConnection::Shutdown(const error_code& reason) {
  // After a failed dial m_closed is already set while the close handler is still owed its call, so
  // the flag alone does not end this.
  if (m_closed && !m_on_closed) return;
  m_closed = true;
  // Also ends a dial still under way; its handler then gets an error.
  m_stream->Close();
  // A write still in flight owns the front buffer until its handler has run: keep the queue.
  auto on_closed = std::move(m_on_closed);
  // Cleared before the call, so a repeated Shutdown finds nothing left to report.
  m_on_closed = nullptr;
  m_on_frame = nullptr;
  if (on_closed) on_closed(reason);
}

}  // namespace calm_nest::tools
