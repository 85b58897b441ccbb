/*
 * Relays frames between device and client connections on one I/O thread. Each accepted socket
 * becomes a Session that cuts the byte stream into frames and hands them to the server, which
 * takes frames as authentication until the session is admitted and as traffic afterwards. A
 * client's request is renumbered on its way to the device and gets its old id back on the answer,
 * so clients may use equal ids without mixing up answers. Routes and the session list need no lock
 * because the I/O thread alone uses them; the records that tests read or set are under m_mutex.
 */
#include "fake_calmnest_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>

#include "calmnest_frame.h"
#include "calmnest_tool_lib/frame_reader.h"

namespace calm_nest::tools::test {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
namespace cp = calmnest_protocol;

namespace {

constexpr size_t kDeviceAuthSize = 68;
constexpr size_t kClientAuthSize = 82;
constexpr size_t kPasswordOffsetDevice = 26;
constexpr size_t kPasswordOffsetClient = 28;
// In a client's authentication frame these two bytes stand just before the password at 28; the
// answer echoes them.
constexpr size_t kAuthWordAt = 26;
constexpr size_t kAnswerSize = 64;
constexpr uint8_t kRequestCodeBias = 100;
constexpr size_t kReadChunk = 4096;

// The server's 64-byte answer to a client: authentication answers and "device away".
Frame AnswerFrame(const Frame& request, uint8_t code) {
  Frame answer(kAnswerSize, 0);
  // The copy starts at byte 0, so the answer carries the request id of whichever frame is passed
  // in, be it a request or a stored admission.
  std::memcpy(answer.data(), request.data(), cp::kDeviceIdOffset + DeviceId::kSize);
  // The length field holds the frame size less a fixed bias, so it is worked out from the answer's
  // own size.
  cp::WriteU16(answer.data() + cp::kByteDataLengthOffset, kAnswerSize - cp::kLengthFieldBias);
  answer[cp::kFunctionCodeOffset] = code;
  std::memcpy(answer.data() + kAuthWordAt, request.data() + kAuthWordAt, 2);
  cp::SealFrame(answer.data(), answer.size());
  return answer;
}

// Does no bounds check: callers first compare the frame's size with 68 or 82.
PasswordField PasswordAt(const Frame& frame, size_t offset) {
  PasswordField password{};
  std::memcpy(password.data(), frame.data() + offset, password.size());
  return password;
}

}  // namespace

// One accepted connection. Lives on the server's I/O thread.
class FakeCalmnestServer::Session : public std::enable_shared_from_this<Session> {
 public:
  // Exactly one of the two streams is set, for the session's whole life; Socket() and WithStream()
  // choose by testing m_tls_stream.
  Session(FakeCalmnestServer& server, tcp::socket socket, bool device_port)
      : m_server(server), m_device_port(device_port) {
    if (server.m_tls) {
      m_tls_stream =
          std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *server.m_tls);
    } else {
      m_socket = std::make_unique<tcp::socket>(std::move(socket));
    }
  }

  bool IsDevicePort() const { return m_device_port; }
  bool admitted = false;
  DeviceId device;  // the device itself, or the device a client was admitted to
  Frame admission;  // a client's authentication frame

  // Needs a shared_ptr that already owns the session, as shared_from_this() throws without one.
  // With TLS, reading starts only after the handshake.
  void Start() {
    if (!m_tls_stream) return Read();
    m_tls_stream->async_handshake(asio::ssl::stream_base::server,
                                  [self = shared_from_this()](const error_code& error) {
                                    if (error) return self->Close();
                                    self->Read();
                                  });
  }

  // Keeps one write in flight, since overlapping async_write calls on a stream could mix their
  // bytes. The frame being written stays at the front until done, so size 1 after the push means
  // the stream was idle; at size 2 the running write's handler sends the new frame.
  void Send(Frame frame) {
    if (m_closed) return;
    m_outgoing.push_back(std::move(frame));
    if (m_outgoing.size() == 1) WriteNext();
  }

  // Runs its body once: closing the socket makes pending operations fail, and their handlers call
  // Close() again.
  void Close() {
    if (m_closed) return;
    m_closed = true;
    error_code ignored;
    Socket().close(ignored);
    m_server.OnClosed(shared_from_this());
  }

 private:
  tcp::socket& Socket() { return m_tls_stream ? m_tls_stream->next_layer() : *m_socket; }

  // The two streams have different types, so the callable must be generic; it is compiled once for
  // each.
  template <typename F>
  void WithStream(F&& use) {
    if (m_tls_stream) {
      use(*m_tls_stream);
    } else {
      use(*m_socket);
    }
  }

  void Read() {
    WithStream([this](auto& stream) {
      // The captured self keeps the session, and with it m_buffer, alive while the read is
      // pending.
      stream.async_read_some(asio::buffer(m_buffer),
                             [self = shared_from_this()](const error_code& error, size_t size) {
                               if (error) return self->Close();
                               self->m_reader.Append(self->m_buffer.data(), size);
                               // One read may bring several frames or only part of one. OnFrame
                               // may close the session, so m_closed is tested before each further
                               // frame.
                               while (!self->m_closed) {
                                 auto frame = self->m_reader.Next();
                                 if (!frame) break;
                                 self->m_server.OnFrame(self, std::move(*frame));
                               }
                               if (!self->m_closed) self->Read();
                             });
    });
  }

  void WriteNext() {
    WithStream([this](auto& stream) {
      // The buffer points into the front frame. Adding to the back of a deque does not move its
      // elements, so Send() may queue more during the write.
      asio::async_write(stream, asio::buffer(m_outgoing.front()),
                        [self = shared_from_this()](const error_code& error, size_t) {
                          if (error) return self->Close();
                          self->m_outgoing.pop_front();
                          if (!self->m_outgoing.empty()) self->WriteNext();
                        });
    });
  }

  FakeCalmnestServer& m_server;
  const bool m_device_port;
  std::unique_ptr<tcp::socket> m_socket;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> m_tls_stream;
  FrameReader m_reader;
  std::array<uint8_t, kReadChunk> m_buffer{};
  std::deque<Frame> m_outgoing;
  bool m_closed = false;
};

FakeCalmnestServer::FakeCalmnestServer(bool tls)
    : m_device_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      m_client_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  if (tls) {
    m_certificate = MakeSelfSignedCertificate();
    // Must be in place before the first Accept(), because a Session picks TLS or plain by looking
    // at m_tls.
    m_tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    m_tls->use_certificate(asio::buffer(m_certificate.certificate_pem), asio::ssl::context::pem);
    m_tls->use_private_key(asio::buffer(m_certificate.private_key_pem), asio::ssl::context::pem);
  }
  m_device_port = m_device_acceptor.local_endpoint().port();
  m_client_port = m_client_acceptor.local_endpoint().port();
  // The first accepts are queued before the thread starts; run() would return at once with no
  // work.
  Accept(m_device_acceptor, true);
  Accept(m_client_acceptor, false);
  m_thread = std::thread([this] { m_io.run(); });
}

FakeCalmnestServer::~FakeCalmnestServer() {
  // Acceptors and sessions belong to the I/O thread, so closing is posted there; the join then
  // ensures that no handler runs while members are destroyed.
  asio::post(m_io, [this] {
    error_code ignored;
    m_device_acceptor.close(ignored);
    m_client_acceptor.close(ignored);
    // Iterates over a copy, because Close() removes the session from m_sessions through
    // OnClosed().
    auto sessions = m_sessions;
    for (auto& session : sessions) session->Close();
    m_io.stop();
  });
  m_thread.join();
}

void FakeCalmnestServer::Accept(tcp::acceptor& acceptor, bool device_port) {
  acceptor.async_accept(
      [this, &acceptor, device_port](const error_code& error, tcp::socket socket) {
        // Closing the acceptor ends the loop here, as the next accept is queued only after a
        // success.
        if (error) return;
        auto session = std::make_shared<Session>(*this, std::move(socket), device_port);
        m_sessions.push_back(session);
        session->Start();
        Accept(acceptor, device_port);
      });
}

void FakeCalmnestServer::OnFrame(const std::shared_ptr<Session>& session, Frame&& frame) {
  if (session->IsDevicePort()) return OnDeviceFrame(session, std::move(frame));
  OnClientFrame(session, std::move(frame));
}

void FakeCalmnestServer::OnDeviceFrame(const std::shared_ptr<Session>& session, Frame&& frame) {
  if (!session->admitted) {
    if (frame.size() != kDeviceAuthSize || frame[cp::kFunctionCodeOffset] != cp::kDeviceAuthCode) {
      return session->Close();
    }
    session->admitted = true;
    session->device = DeviceId::FromBytes(frame.data() + cp::kDeviceIdOffset);
    std::lock_guard lock(m_mutex);
    ++m_admissions;
    // A newer connection with the same id takes over the entry; OnClosed() allows for that.
    m_devices[session->device] = session;
    // Whatever password the device sends is stored, and clients are compared with it. The device
    // gets no answer to its authentication.
    m_passwords[session->device] = PasswordAt(frame, kPasswordOffsetDevice);
    return;
  }
  const auto route = m_routes.find(cp::ReadU32(frame.data()));
  // An answer with an unknown id is dropped; so is a second answer to one request, as the first
  // erased the route.
  if (route == m_routes.end()) return;
  auto client = route->second.client.lock();
  // Copied out before the erase, which invalidates the iterator.
  const uint32_t client_request_id = route->second.client_request_id;
  m_routes.erase(route);
  if (!client) return;
  cp::WriteU32(frame.data(), client_request_id);
  cp::SealFrame(frame.data(), frame.size());
  client->Send(std::move(frame));
}

void FakeCalmnestServer::OnClientFrame(const std::shared_ptr<Session>& session, Frame&& frame) {
  const uint8_t code = frame[cp::kFunctionCodeOffset];
  if (!session->admitted) {
    if (frame.size() != kClientAuthSize || code != cp::kClientAuthCode) return session->Close();
    const DeviceId wanted = DeviceId::FromBytes(frame.data() + cp::kDeviceIdOffset);
    uint8_t answer = cp::kAuthRefusedCode;
    {
      std::lock_guard lock(m_mutex);
      const auto device = m_devices.find(wanted);
      if (device != m_devices.end() && !device->second.expired()) {
        answer = m_passwords[wanted] == PasswordAt(frame, kPasswordOffsetClient)
                     ? cp::kAuthAcceptedCode
                     : cp::kAuthWrongPasswordCode;
      }
    }
    // After 101 or 102 the connection stays open and not admitted, so the client may send another
    // authentication frame.
    session->Send(AnswerFrame(frame, answer));
    if (answer == cp::kAuthAcceptedCode) {
      session->admitted = true;
      session->device = wanted;
      session->admission = frame;
    }
    return;
  }

  std::shared_ptr<Session> device;
  size_t max_registers = 0;
  {
    std::lock_guard lock(m_mutex);
    // A swallowed request gets no answer and no route, so it does not count in MostWaiting().
    if (m_swallow) return;
    const auto found = m_devices.find(session->device);
    // Takes a strong reference, so the session stays valid after the mutex is released.
    if (found != m_devices.end()) device = found->second.lock();
    max_registers = m_max_registers_per_read;
  }
  // Built from the admission frame, so this answer carries the admission's id and not the
  // request's.
  if (!device) return session->Send(AnswerFrame(session->admission, cp::kAuthRefusedCode));
  if (max_registers != 0 && code == kClientReadCode) {
    size_t registers = 0;
    // The limit applies to the sum of all ranges: with a limit of 700, two ranges of 400 make 800
    // and are refused, while exactly 700 passes.
    for (const ReadRange& range : ParseReadRequest(frame)) registers += range.count;
    if (registers > max_registers) return session->Send(AnswerFrame(frame, cp::kAuthRefusedCode));
  }

  const uint32_t id = m_next_request_id++;
  // The client's id must be read before the next line overwrites it. If two clients both send id
  // 5, the device may see 1 and 2, and each route restores 5.
  m_routes[id] = {session, cp::ReadU32(frame.data())};
  cp::WriteU32(frame.data(), id);
  // Code 137 goes out as 37. Codes of 100 or less pass unchanged, so the subtraction cannot wrap.
  if (code > kRequestCodeBias) frame[cp::kFunctionCodeOffset] = code - kRequestCodeBias;
  cp::SealFrame(frame.data(), frame.size());
  {
    std::lock_guard lock(m_mutex);
    m_forwarded.push_back(frame);
    m_most_waiting = std::max(m_most_waiting, m_routes.size());
  }
  device->Send(std::move(frame));
}

void FakeCalmnestServer::OnClosed(const std::shared_ptr<Session>& session) {
  std::erase(m_sessions, session);
  if (!session->IsDevicePort() || !session->admitted) return;
  std::lock_guard lock(m_mutex);
  const auto found = m_devices.find(session->device);
  // If the device has already connected again, the entry names the newer session and must stay.
  // The password is kept either way, so PasswordOf() still answers after a disconnect.
  if (found != m_devices.end() && found->second.lock() == session) m_devices.erase(found);
}

void FakeCalmnestServer::SetMaxRegistersPerRead(size_t max) {
  std::lock_guard lock(m_mutex);
  m_max_registers_per_read = max;
}

void FakeCalmnestServer::SetSwallowRequests(bool swallow) {
  std::lock_guard lock(m_mutex);
  m_swallow = swallow;
}

// Returns before anything is closed, so a caller has to wait for the effect.
void FakeCalmnestServer::DropDevices() {
  asio::post(m_io, [this] {
    auto sessions = m_sessions;
    for (auto& session : sessions) {
      if (session->IsDevicePort()) session->Close();
    }
  });
}

// A running total: a device that connects again is counted again, while ConnectedDevices() counts
// the ids present now.
size_t FakeCalmnestServer::DeviceAdmissions() const {
  std::lock_guard lock(m_mutex);
  return m_admissions;
}

std::optional<PasswordField> FakeCalmnestServer::PasswordOf(const DeviceId& id) const {
  std::lock_guard lock(m_mutex);
  const auto found = m_passwords.find(id);
  if (found == m_passwords.end()) return std::nullopt;
  return found->second;
}

size_t FakeCalmnestServer::ConnectedDevices() const {
  std::lock_guard lock(m_mutex);
  return m_devices.size();
}

std::vector<Frame> FakeCalmnestServer::ForwardedToDevices() const {
  std::lock_guard lock(m_mutex);
  return m_forwarded;
}

size_t FakeCalmnestServer::MostWaiting() const {
  std::lock_guard lock(m_mutex);
  return m_most_waiting;
}

}  // namespace calm_nest::tools::test
