/*
 * Carries framed messages between cluster nodes over TLS 1.3 links keyed by a pre-shared key.
 * NodeLinks::To dials and Accept takes incoming sockets; either way a LinkConnection runs its
 * handshake, then loops in ReadMore, which decrypts, cuts frames and hands them to Dispatch.
 * Outgoing frames pass through Send, EncryptLocked and FlushLocked, with WriteMore finishing what
 * the socket refused. An ending link goes through Fail, which updates the table through Forget
 * before telling tracts and the owner. Where both mutexes are needed, the table's is taken before
 * a link's, so a link must release its own before calling Named or Forget.
 */
#include "node_links.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "calm_nest/log.h"

namespace calm_nest::nats_cluster {

namespace {

namespace asio = boost::asio;

// Both ends name the pre-shared key so; a peer naming another has no key here.
constexpr const char* kPskIdentity = "calmnest-link";
// The suite the pre-shared key is used with: OpenSSL's TLS 1.3 path for PSK callbacks takes a
// SHA-256 suite.
constexpr const char* kLinkSuite = "TLS_AES_128_GCM_SHA256";
// Serves both as the size of the socket read buffer and as the most that one SSL_write is given.
constexpr size_t kReadChunk = 64 * 1024;
// The reason of a link ended on purpose (Close, Stop): not logged.
constexpr const char* kClosedHere = "closed here";

// The slot of an SSL_CTX that holds the link key for the callbacks (Asio keeps its own verify
// callback in the context's app data).
int KeySlot() {
  // A function-local static is initialised once even when threads race, so the client and server
  // contexts share one index for the life of the process.
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

const KeyBytes* KeyOf(SSL* ssl) {
  return static_cast<const KeyBytes*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeySlot()));
}

// Returning 0 offers no key. The identity needs room for its terminating NUL, hence <=: the name
// has 13 characters, so a limit of 13 is refused and 14 is enough.
unsigned int ClientPsk(SSL* ssl, const char*, char* identity, unsigned int max_identity,
                       unsigned char* psk, unsigned int max_psk) {
  const KeyBytes* key = KeyOf(ssl);
  if (key == nullptr || max_psk < key->size() || max_identity <= std::strlen(kPskIdentity)) {
    return 0;
  }
  std::strcpy(identity, kPskIdentity);
  std::memcpy(psk, key->data(), key->size());
  return static_cast<unsigned int>(key->size());
}

// Returning 0 means no key for this peer; with no certificate to fall back on, the handshake then
// fails.
unsigned int ServerPsk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int max_psk) {
  const KeyBytes* key = KeyOf(ssl);
  if (key == nullptr || identity == nullptr || std::strcmp(identity, kPskIdentity) != 0 ||
      max_psk < key->size()) {
    return 0;
  }
  std::memcpy(psk, key->data(), key->size());
  return static_cast<unsigned int>(key->size());
}

// The last OpenSSL error of this thread as text, and the queue emptied.
std::string TlsError() {
  // ERR_get_error takes the oldest entry of the queue. The clear that follows matters because
  // SSL_get_error consults the same per-thread queue, where a leftover entry could make a later
  // call on another link look failed.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

SSL_CTX* MakeLinkTls(const KeyBytes& key, bool server) {
  SSL_CTX* native = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (native == nullptr) throw std::runtime_error("cannot make a TLS context: " + TlsError());
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(native, kLinkSuite);
  // No certificates: the pre-shared key authenticates both ends, and a resumed session would only
  // add tickets to keep.
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_num_tickets(native, 0);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  // The context keeps the address, not a copy, so the key must outlive it. NodeLinks passes its
  // own m_key member, which still exists when its destructor frees the contexts.
  SSL_CTX_set_ex_data(native, KeySlot(), const_cast<KeyBytes*>(&key));
  if (server) {
    SSL_CTX_set_psk_server_callback(native, ServerPsk);
  } else {
    SSL_CTX_set_psk_client_callback(native, ClientPsk);
  }
  return native;
}

}  // namespace

// Does no network work. The members after m_links are built from m_links->m_io, so m_links must
// stay declared before them. A dialled link puts its hello into m_plain here, before a caller can
// reach Send, so the hello is the first frame the listener gets.
LinkConnection::LinkConnection(std::shared_ptr<NodeLinks> links, uint64_t id, Socket socket,
                               bool dialled)
    : m_links(std::move(links)),
      m_id(id),
      m_dialled(dialled),
      m_socket(std::move(socket)),
      m_handshake_timer(m_links->m_io),
      m_resolver(m_links->m_io),
      m_read_buffer(kReadChunk) {
  m_tls = SSL_new(dialled ? m_links->m_client_tls : m_links->m_server_tls);
  m_tls_in = BIO_new(BIO_s_mem());
  m_tls_out = BIO_new(BIO_s_mem());
  // The destructor does not run when a constructor throws, so whatever was made is freed by hand;
  // both free functions accept null. This must come before SSL_set_bio, after which freeing the
  // BIOs separately would free them twice.
  if (m_tls == nullptr || m_tls_in == nullptr || m_tls_out == nullptr) {
    SSL_free(m_tls);
    BIO_free(m_tls_in);
    BIO_free(m_tls_out);
    m_tls = nullptr;
    throw std::runtime_error("cannot make a TLS session: " + TlsError());
  }
  SSL_set_bio(m_tls, m_tls_in, m_tls_out);  // the session owns both now
  if (dialled) {
    SSL_set_connect_state(m_tls);
    const std::string& node = m_links->m_node;
    AppendLinkFrame(m_plain, LinkFrameType::kHello, 0,
                    reinterpret_cast<const uint8_t*>(node.data()), node.size());
  } else {
    SSL_set_accept_state(m_tls);
  }
}

// Frees the two memory BIOs along with the session.
LinkConnection::~LinkConnection() { SSL_free(m_tls); }

std::string LinkConnection::PeerNode() {
  std::lock_guard lock(m_mutex);
  return m_peer_node;
}

bool LinkConnection::Closed() {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

// Fail leaves m_established set, so the closed flag has to be tested as well.
bool LinkConnection::Established() {
  std::lock_guard lock(m_mutex);
  return m_established && !m_closed;
}

// SSL_write takes an int length, so the data goes in pieces: 150000 bytes become 65536, 65536 and
// 18928. Zero bytes skip the loop and only drain.
void LinkConnection::EncryptLocked(const uint8_t* data, size_t size) {
  // A memory BIO takes everything: SSL_write never stops half-way here.
  while (size > 0) {
    const int chunk = static_cast<int>(std::min<size_t>(size, kReadChunk));
    const int written = SSL_write(m_tls, data, chunk);
    if (written <= 0) break;
    data += written;
    size -= static_cast<size_t>(written);
  }
  DrainLocked();
}

// TLS output lands in a memory BIO and would stay there; this must follow each TLS call that may
// produce records, before the flush. The loop ends when the BIO is empty and BIO_read returns no
// positive count.
void LinkConnection::DrainLocked() {
  uint8_t chunk[16 * 1024];
  int read = 0;
  while ((read = BIO_read(m_tls_out, chunk, sizeof chunk)) > 0) {
    m_cipher.insert(m_cipher.end(), chunk, chunk + read);
  }
}

// While m_writing is set, this returns at once and the new bytes stay in m_cipher: sending them
// directly would overtake the block WriteMore has in flight and put TLS records out of order. True
// therefore means "no socket error", not "sent".
bool LinkConnection::FlushLocked() {
  if (m_writing || m_cipher.empty() || m_closed) return true;
  const ssize_t sent = ::send(m_socket.native_handle(), m_cipher.data(), m_cipher.size(),
                              MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  // Only the unsent tail stays. Of 100000 bytes with 60000 taken, the last 40000 remain and go to
  // WriteMore.
  if (sent > 0) m_cipher.erase(m_cipher.begin(), m_cipher.begin() + sent);
  if (m_cipher.empty()) return true;
  m_writing = true;
  // Posted because the caller may be any thread, while asynchronous socket operations belong to
  // the links' thread. The captured pointer keeps the link alive until then.
  asio::post(m_links->m_io, [self = shared_from_this()] { self->WriteMore(); });
  return true;
}

// True means accepted, not delivered: the link may still fail before the bytes leave. Encrypting
// and queueing happen under one hold of the lock, because TLS records must reach the peer in the
// order they were encrypted, whichever threads send.
bool LinkConnection::Send(LinkFrameType type, uint64_t channel, const uint8_t* data, size_t size) {
  if (size > kMaxLinkPayload) return false;
  bool failed = false;
  int error_number = 0;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    if (!m_established) {
      AppendLinkFrame(m_plain, type, channel, data, size);
      return true;
    }
    std::vector<uint8_t> frame;
    frame.reserve(kLinkHeaderSize + size);
    AppendLinkFrame(frame, type, channel, data, size);
    EncryptLocked(frame.data(), frame.size());
    failed = !FlushLocked();
    // Read before the lock is released, while errno still holds the result of the send in
    // FlushLocked.
    if (failed) error_number = errno;
  }
  if (failed) {
    // Fail takes m_mutex and calls tracts and the owner, so it is posted instead of run on the
    // sender's thread. The sender learns of the failure from the false returned here.
    asio::post(m_links->m_io,
               [self = shared_from_this(),
                error = std::error_code(error_number, std::generic_category()).message()] {
                 self->Fail("write failed: " + error);
               });
  }
  return !failed;
}

// Replaces an earlier tract on the same channel. The pointer is weak, so the link does not keep a
// tract alive. Fail takes the table only once, so a tract must be attached before the link ends to
// hear OnLinkDown.
void LinkConnection::Attach(uint64_t channel, std::weak_ptr<ILinkTract> tract) {
  std::lock_guard lock(m_mutex);
  m_tracts[channel] = std::move(tract);
}

void LinkConnection::Detach(uint64_t channel) {
  std::lock_guard lock(m_mutex);
  m_tracts.erase(channel);
}

// Returns before the link is closed: Closed() stays false, and Send may still accept frames, until
// the links' thread runs Fail.
void LinkConnection::Close() {
  asio::post(m_links->m_io, [self = shared_from_this()] { self->Fail(kClosedHere); });
}

// Runs on the links' thread, posted by To. One timer spans resolving, connecting and the
// handshake, so a slow resolver leaves less time for the rest. The name is set first so that a
// failure at any later step can be logged with it.
void LinkConnection::Dial(const std::string& host, const std::string& port,
                          const std::string& peer_node) {
  {
    std::lock_guard lock(m_mutex);
    m_peer_node = peer_node;
  }
  m_handshake_timer.expires_after(NodeLinks::kHandshakeTimeout);
  m_handshake_timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    // Cancelling the timer also calls this handler, with an error; without the test, a finished
    // handshake would end its own link.
    if (!error) self->Fail("no handshake within the time allowed");
  });
  m_resolver.async_resolve(
      host, port,
      [self = shared_from_this()](const boost::system::error_code& error,
                                  const asio::ip::tcp::resolver::results_type& results) {
        if (error) return self->Fail("cannot resolve its address: " + error.message());
        // Tries the resolved endpoints one after another until one connects, all within the time
        // of the one timer.
        asio::async_connect(
            self->m_socket, results,
            [self](const boost::system::error_code& connected, const asio::ip::tcp::endpoint&) {
              if (connected) {
                return self->Fail("cannot connect: " + connected.message());
              }
              self->Handshake();
            });
      });
}

// An accepted link starts its timer here, since it never went through Dial, where a dialled link's
// timer already runs.
void LinkConnection::Handshake() {
  if (!m_dialled) {
    m_handshake_timer.expires_after(NodeLinks::kHandshakeTimeout);
    m_handshake_timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error) {
          if (!error) self->Fail("no handshake within the time allowed");
        });
  }
  boost::system::error_code ignored;
  // Lets small frames leave at once instead of being held back to be merged with later ones.
  m_socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // The dialler speaks first; the listener waits for its hello.
  if (m_dialled) {
    bool failed = false;
    {
      std::lock_guard lock(m_mutex);
      // With no input yet this cannot complete; it only writes the first handshake message into
      // m_tls_out, which the drain and flush then send. The rest of the handshake is driven by
      // ReadMore.
      SSL_do_handshake(m_tls);
      DrainLocked();
      failed = !FlushLocked();
    }
    if (failed) return Fail("TLS handshake failed (cannot send)");
  }
  ReadMore();
}

// One read is outstanding at a time, so m_read_buffer can be reused. Decryption happens under the
// lock, dispatching after it, because handlers may call Send, which takes the same mutex.
// Returning without calling ReadMore again ends the loop and drops its hold on the link.
void LinkConnection::ReadMore() {
  m_socket.async_read_some(
      asio::buffer(m_read_buffer),
      [self = shared_from_this()](const boost::system::error_code& error, size_t size) {
        std::vector<uint8_t> plain;
        std::string failure;
        bool established_now = false;
        {
          std::lock_guard lock(self->m_mutex);
          // Closing the socket in Fail completes the pending read with an error; the link has
          // already been reported as ended, so nothing more is done.
          if (self->m_closed) return;
          if (error) {
            failure = error == asio::error::eof ? "closed by the peer"
                                                : "read failed: " + error.message();
            if (!self->m_established) failure = "TLS handshake failed (" + failure + ")";
          } else {
            BIO_write(self->m_tls_in, self->m_read_buffer.data(), static_cast<int>(size));
            if (!self->m_established) {
              const int done = SSL_do_handshake(self->m_tls);
              const int code = SSL_get_error(self->m_tls, done);
              if (done == 1) {
                // The flag changes and the waiting frames are encrypted under the same hold of the
                // lock. A Send from another thread therefore comes either before, and is in
                // m_plain, or after, and is encrypted behind them.
                self->m_established = established_now = true;
                std::vector<uint8_t> waiting;
                waiting.swap(self->m_plain);
                self->EncryptLocked(waiting.data(), waiting.size());
              } else if (code != SSL_ERROR_WANT_READ) {
                failure = "TLS handshake failed (" + TlsError() +
                          "); do both nodes hold the same cluster key?";
              }
            }
            // Not an else branch: the read that completes the handshake can also carry the peer's
            // first frames, such as the dialler's hello, and waiting for another read could leave
            // them lying in the TLS session.
            if (self->m_established) {
              uint8_t chunk[16 * 1024];
              int got = 0;
              // Reads until TLS asks for more input, because decrypted data left inside would not
              // wake the socket read.
              while ((got = SSL_read(self->m_tls, chunk, sizeof chunk)) > 0) {
                plain.insert(plain.end(), chunk, chunk + got);
              }
              const int code = SSL_get_error(self->m_tls, got);
              if (code == SSL_ERROR_ZERO_RETURN) {
                failure = "closed by the peer";
              } else if (code != SSL_ERROR_WANT_READ) {
                failure = "TLS failed: " + TlsError();
              }
            }
            // Alerts and handshake messages TLS produced go out, also ahead of a failure.
            self->DrainLocked();
            if (!self->FlushLocked() && failure.empty()) failure = "write failed";
          }
        }
        if (established_now) self->m_handshake_timer.cancel();
        if (!plain.empty()) {
          // Reads do not line up with frames: one may carry several or end in the middle of one,
          // so the reader is a member that lives across reads.
          auto frames = self->m_reader.Push(plain.data(), plain.size());
          if (self->m_reader.Broken()) return self->Fail("broken frame from the peer");
          for (LinkFrame& frame : frames) {
            // Dispatching a frame can end the link, as a broken open frame does; the frames behind
            // it are then dropped.
            if (self->Closed()) return;
            self->Dispatch(frame);
          }
        }
        // Reported only now, so that frames arriving together with the peer's close are still
        // dispatched before tracts hear OnLinkDown.
        if (!failure.empty()) return self->Fail(failure);
        self->ReadMore();
      });
}

// Loops through its own completion handler until m_cipher is found empty. Clearing m_writing under
// the same lock as that test means a concurrent Send either leaves bytes this call sees or finds
// the flag cleared and sends by itself.
void LinkConnection::WriteMore() {
  {
    std::lock_guard lock(m_mutex);
    if (m_closed || m_cipher.empty()) {
      m_writing = false;
      return;
    }
    m_sending.clear();
    // The buffer must not change during async_write, so senders go on filling m_cipher while
    // m_sending is written.
    m_sending.swap(m_cipher);
  }
  asio::async_write(m_socket, asio::buffer(m_sending),
                    [self = shared_from_this()](const boost::system::error_code& error, size_t) {
                      if (error) return self->Fail("write failed: " + error.message());
                      self->WriteMore();
                    });
}

// Open, frames and gone go to this node's owner handlers, answers, close and release to the tract
// bound to the channel. A link can carry both kinds, so either end may be client and owner.
void LinkConnection::Dispatch(LinkFrame& frame) {
  const auto self = shared_from_this();
  const LinkOwnerHandlers& owner = m_links->m_handlers;
  switch (frame.type) {
    case LinkFrameType::kHello: {
      const std::string node(frame.payload.begin(), frame.payload.end());
      {
        std::lock_guard lock(m_mutex);
        m_peer_node = node;
      }
      // Called with m_mutex released, because Named takes the table's mutex and then asks a link
      // whether it is closed.
      m_links->Named(self, node);
      return;
    }
    case LinkFrameType::kOpen: {
      auto open = DecodeLinkOpen(frame.payload);
      if (!open) return Fail("broken open frame from the peer");
      if (owner.on_open) owner.on_open(self, frame.channel, std::move(*open));
      return;
    }
    case LinkFrameType::kFrames:
      if (owner.on_frames) {
        owner.on_frames(self, frame.channel, frame.payload.data(), frame.payload.size());
      }
      return;
    case LinkFrameType::kGone:
      if (owner.on_gone) owner.on_gone(self, frame.channel);
      return;
    case LinkFrameType::kAnswers:
    case LinkFrameType::kClose:
    case LinkFrameType::kRelease: {
      std::shared_ptr<ILinkTract> tract;
      {
        std::lock_guard lock(m_mutex);
        const auto found = m_tracts.find(frame.channel);
        // The strong pointer keeps the tract alive through the call made after unlocking. A frame
        // for a detached channel or an expired tract is dropped.
        if (found != m_tracts.end()) tract = found->second.lock();
      }
      if (tract) tract->OnLinkFrame(frame.type, frame.payload.data(), frame.payload.size());
      return;
    }
  }
}

// The first call wins; later ones, such as from operations it cancelled itself, return at
// m_closed. Setting the flag and taking the tracts under one lock tells each bound tract at most
// once. Unsent output is discarded.
void LinkConnection::Fail(const std::string& why) {
  std::unordered_map<uint64_t, std::weak_ptr<ILinkTract>> tracts;
  bool established = false;
  std::string peer;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_closed = true;
    established = m_established;
    peer = m_peer_node;
    tracts.swap(m_tracts);
    m_plain.clear();
    m_cipher.clear();
  }
  m_handshake_timer.cancel();
  m_resolver.cancel();
  boost::system::error_code ignored;
  m_socket.shutdown(Socket::shutdown_both, ignored);
  m_socket.close(ignored);
  // Done before the tracts are told, so that one calling To from OnLinkDown already meets the
  // redial pause of a failed dial.
  m_links->Forget(*this, established);
  if (why != kClosedHere && !m_links->Stopping()) {
    CALM_LOG(established ? kLogWarning : kLogError,
             "Cluster: the link " + std::string(m_dialled ? "to" : "from") + " node " +
                 (peer.empty() ? std::string("?") : peer) + " " +
                 (established ? "is lost: " : "could not be made: ") + why);
  }
  for (auto& [channel, weak] : tracts) {
    if (auto tract = weak.lock()) tract->OnLinkDown(m_id, established);
  }
  // Frames are dispatched only after the handshake, so the owner cannot have channels on a link
  // that was never established.
  if (established && m_links->m_handlers.on_closed)
    m_links->m_handlers.on_closed(shared_from_this());
}

// The contexts are given the member m_key, not the argument, since they keep its address.
NodeLinks::NodeLinks(const KeyBytes& key, std::string node, LinkOwnerHandlers handlers)
    : m_key(key), m_node(std::move(node)), m_handlers(std::move(handlers)), m_acceptor(m_io) {
  m_client_tls = MakeLinkTls(m_key, false);
  m_server_tls = MakeLinkTls(m_key, true);
}

// Links and the pending accept hold shared pointers to this object, so once started it has to be
// stopped explicitly: the destructor cannot run while they remain.
NodeLinks::~NodeLinks() {
  Stop();
  SSL_CTX_free(m_client_tls);
  SSL_CTX_free(m_server_tls);
}

// `host` must be a literal IP address, as names are not resolved here. With port 0 the system
// picks one, which is read back into m_port. Accept uses shared_from_this, so the object must be
// held by a shared_ptr.
bool NodeLinks::Start(const std::string& host, uint16_t port, std::string& error) {
  try {
    const asio::ip::address address = host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::make_address(host);
    const asio::ip::tcp::endpoint endpoint(address, port);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    m_port = m_acceptor.local_endpoint().port();
  } catch (const std::exception& failure) {
    error = failure.what();
    return false;
  }
  // Keeps run() from returning when no operation is pending; Stop resets it to let the thread end.
  m_work.emplace(m_io.get_executor());
  Accept();
  m_thread = std::thread([this] {
    // An exception thrown by a handler leaves run(); it is logged and run() is entered again, so
    // the other links go on. A normal return ends the thread.
    for (;;) {
      try {
        m_io.run();
        return;
      } catch (const std::exception& failure) {
        CALM_LOG(kLogError, std::string("Cluster: link thread: ") + failure.what());
      }
    }
  });
  return true;
}

void NodeLinks::Accept() {
  m_acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& error,
                                                      asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted || self->Stopping()) return;
    if (!error) {
      uint64_t id = 0;
      {
        std::lock_guard lock(self->m_mutex);
        id = ++self->m_last_id;
      }
      auto link = std::make_shared<LinkConnection>(self, id, std::move(socket), false);
      {
        std::lock_guard lock(self->m_mutex);
        // Listed by id at once so that Stop can find it; it enters m_by_node only when its hello
        // names the peer.
        self->m_all[id] = link;
      }
      link->Handshake();
    }
    self->Accept();
  });
}

// The last colon splits host from port, so an IPv6 address works in brackets: "[::1]:4222" gives
// host "[::1]", stripped to "::1", and port "4222". An address without a colon or host yields
// null.
std::shared_ptr<LinkConnection> NodeLinks::To(const std::string& node, const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) return nullptr;
  std::shared_ptr<LinkConnection> link;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return nullptr;
    auto& known = m_by_node[node];
    link = known.link.lock();
    // A link to an earlier address of the node (it restarted elsewhere) is not the way to it.
    if (link && !link->Closed() && (known.address.empty() || known.address == address)) {
      return link;
    }
    // Only the same address is held back: after a failure, a call 0.4 s later gets null, one 1.2 s
    // later dials, and a new address dials at once.
    if (known.address == address &&
        std::chrono::steady_clock::now() - known.failed_at < kRedialPause) {
      return nullptr;
    }
    // Made under the lock, so that threads asking for the same node at once share one link.
    link = std::make_shared<LinkConnection>(shared_from_this(), ++m_last_id,
                                            asio::ip::tcp::socket(m_io), true);
    // Clears the failure time but keeps `made`, which Reach relies on. A link replaced here is not
    // closed; it lives on for whoever still holds it.
    known = Known{link, address, {}, known.made};
    m_all[link->Id()] = link;
  }
  std::string host = address.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  asio::post(
      m_io, [link, host, port = address.substr(colon + 1), node] { link->Dial(host, port, node); });
  return link;
}

// When two nodes dial each other at once, both links exist: the one already in the table stays the
// way out, and the accepted one still serves the peer's frames.
void NodeLinks::Named(const std::shared_ptr<LinkConnection>& link, const std::string& node) {
  std::lock_guard lock(m_mutex);
  auto& known = m_by_node[node];
  const auto current = known.link.lock();
  if (!current || current->Closed()) known = Known{link, std::string(), {}, true};
  known.made = true;
}

void NodeLinks::Forget(const LinkConnection& link, bool made) {
  std::lock_guard lock(m_mutex);
  m_all.erase(link.Id());
  if (!made && !link.m_dialled) return;
  for (auto& [node, known] : m_by_node) {
    // Matched by object, not by name, so a link that To has already replaced cannot put its
    // successor's address under the redial pause.
    if (known.link.lock().get() != &link) continue;
    if (made) {
      known.made = true;
    } else {
      known.failed_at = std::chrono::steady_clock::now();
    }
  }
}

// An accepted link has no stored address; if the caller gives none either, To gets an empty
// string, returns null, and the answer is Down without waiting.
LinkReach NodeLinks::Reach(const std::string& node, const std::string& address) {
  std::shared_ptr<LinkConnection> link;
  std::string dial = address;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_by_node.find(node);
    if (found == m_by_node.end()) return LinkReach::Never;
    link = found->second.link.lock();
    if (link && link->Established()) return LinkReach::Up;
    if (!found->second.made) return LinkReach::Never;
    if (dial.empty()) dial = found->second.address;
  }
  // A link still in its handshake is waited for; otherwise the node is dialled once more.
  if (!link || link->Closed()) link = To(node, dial);
  const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  // Polls every 10 ms for up to 3 s, about 300 looks at most. No lock is held between them, so the
  // handshake can proceed.
  while (link && !link->Closed() && std::chrono::steady_clock::now() < deadline) {
    if (link->Established()) return LinkReach::Up;
    std::this_thread::sleep_for(kReachPoll);
  }
  // Looks once more, for a handshake that finished during the last sleep.
  return link && link->Established() ? LinkReach::Up : LinkReach::Down;
}

bool NodeLinks::Stopping() {
  std::lock_guard lock(m_mutex);
  return m_stopping;
}

// A second call returns at once. Must not be called on the links' thread, which it joins. The flag
// is set before the links are collected, so To hands out no new ones afterwards.
void NodeLinks::Stop() {
  std::vector<std::shared_ptr<LinkConnection>> links;
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_stopping = true;
    for (auto& [id, weak] : m_all) {
      if (auto link = weak.lock()) links.push_back(std::move(link));
    }
    m_by_node.clear();
  }
  if (!m_thread.joinable()) return;
  // The acceptor and Fail belong to the links' thread, so the closing is posted there; it must be
  // queued before the work guard goes, or run() could return first.
  asio::post(m_io, [this, links = std::move(links)] {
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    for (const auto& link : links) link->Fail(kClosedHere);
  });
  m_work.reset();
  m_thread.join();
  // Work posted after the thread ended (a send racing the stop) still holds its link.
  m_io.restart();
  m_io.poll();
}

bool LinkAnswerPath::Answers(const uint8_t* data, size_t size) {
  return m_link->Send(LinkFrameType::kAnswers, m_channel, data, size);
}

// Sends no payload and ignores the result: if the link is already closed, the client's tract
// learns it from its own end of the link.
void LinkAnswerPath::End(bool release) {
  m_link->Send(release ? LinkFrameType::kRelease : LinkFrameType::kClose, m_channel, nullptr, 0);
}

}  // namespace calm_nest::nats_cluster
