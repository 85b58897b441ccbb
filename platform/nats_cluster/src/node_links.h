#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cluster_key.h"
#include "cluster_session.h"
#include "gone_nodes.h"
#include "link_frames.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace calm_nest::nats_cluster {

class NodeLinks;

// Where the owner of a device listens for links: its node and its claim's `link` address.
struct LinkTarget {
  std::string node;
  std::string address;
};

// A remote tract bound to a link: the client's node's end of one channel.
class ILinkTract {
 public:
  virtual ~ILinkTract() = default;
  // kAnswers, kClose or kRelease from the owner.
  virtual void OnLinkFrame(LinkFrameType type, const uint8_t* data, size_t size) = 0;
  // The link `link_id` is gone. `established`: its handshake was done, so frames sent on it may
  // have reached the owner; otherwise none did (unreachable, or the peer lacks the cluster key).
  virtual void OnLinkDown(uint64_t link_id, bool established) = 0;
};

// One TLS connection between two nodes, dialled or accepted; it carries channels both ways.
//
// TLS runs on memory buffers (OpenSSL with two memory BIOs) under m_mutex, so that the thread that
// has a frame to send encrypts it and hands it to the socket itself (a non-blocking send, under
// the lock), without waking the links' thread; what the socket does not take at once is written
// by the links' thread, and everything sent meanwhile queues behind it, in order. The links'
// thread does the reads, the handshake and the socket's asynchronous operations.
//
// Ownership: held by the async operations while it runs, by the tracts bound to it and by the
// owner's sessions' answer paths; NodeLinks keeps it weakly. Threads: Send, Attach, Detach and
// Close from any thread. m_mutex guards the TLS state, the output, the state and the bound tracts;
// nothing is called under it but OpenSSL and the socket's send.
class LinkConnection : public std::enable_shared_from_this<LinkConnection> {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  LinkConnection(std::shared_ptr<NodeLinks> links, uint64_t id, Socket socket, bool dialled);
  ~LinkConnection();
  LinkConnection(const LinkConnection&) = delete;
  LinkConnection& operator=(const LinkConnection&) = delete;

  uint64_t Id() const { return m_id; }
  // The peer's node name (from its hello; empty before it, and on the dialler's side the node it
  // dialled).
  std::string PeerNode();
  // Queues one frame; false when the link is closed or the payload exceeds kMaxLinkPayload.
  // Frames queued before the handshake leave once it is done.
  bool Send(LinkFrameType type, uint64_t channel, const uint8_t* data, size_t size);
  // `tract` hears the owner's frames on `channel` and the link's end.
  void Attach(uint64_t channel, std::weak_ptr<ILinkTract> tract);
  void Detach(uint64_t channel);
  bool Closed();
  // Its handshake is done (and it was not closed since).
  bool Established();
  // Ends the link; bound tracts and the owner's sessions hear it on the links' thread.
  void Close();

 private:
  friend class NodeLinks;
  void Dial(const std::string& host, const std::string& port, const std::string& peer_node);
  void Handshake();
  void ReadMore();
  void WriteMore();
  void Dispatch(LinkFrame& frame);
  // Ends the link on the links' thread; `why` is logged once.
  void Fail(const std::string& why);
  // Encrypts `size` bytes into m_cipher; m_mutex held.
  void EncryptLocked(const uint8_t* data, size_t size);
  // Moves what TLS produced into m_cipher; m_mutex held.
  void DrainLocked();
  // Sends m_cipher on the socket as far as it takes it now, and leaves the rest to the links'
  // thread; false on a socket error. m_mutex held.
  bool FlushLocked();

  const std::shared_ptr<NodeLinks> m_links;
  const uint64_t m_id;
  const bool m_dialled;
  Socket m_socket;                              // async operations on the links' thread only
  boost::asio::steady_timer m_handshake_timer;  // links' thread only
  boost::asio::ip::tcp::resolver m_resolver;    // links' thread only
  LinkFrameReader m_reader;                     // links' thread only
  std::vector<uint8_t> m_read_buffer;           // links' thread only
  std::vector<uint8_t> m_sending;               // links' thread only, during a write
  std::mutex m_mutex;
  ssl_st* m_tls = nullptr;        // guarded by m_mutex
  bio_st* m_tls_in = nullptr;     // guarded by m_mutex
  bio_st* m_tls_out = nullptr;    // guarded by m_mutex
  std::string m_peer_node;        // guarded by m_mutex
  std::vector<uint8_t> m_plain;   // guarded by m_mutex: frames waiting for the handshake
  std::vector<uint8_t> m_cipher;  // guarded by m_mutex: for the socket, in order
  bool m_established = false;     // guarded by m_mutex
  bool m_writing = false;         // guarded by m_mutex: the links' thread owns the socket's output
  bool m_closed = false;          // guarded by m_mutex
  std::unordered_map<uint64_t, std::weak_ptr<ILinkTract>> m_tracts;  // guarded by m_mutex
};

// The owner's end of the links: what the cluster does with the channels of remote clients. Called
// on the links' thread with no lock of the links held.
struct LinkOwnerHandlers {
  using Link = std::shared_ptr<LinkConnection>;
  std::function<void(const Link&, uint64_t channel, LinkOpen open)> on_open;
  std::function<void(const Link&, uint64_t channel, const uint8_t* data, size_t size)> on_frames;
  std::function<void(const Link&, uint64_t channel)> on_gone;
  // The link ended: every channel of it is gone.
  std::function<void(const Link&)> on_closed;
};

// The direct links of this node: a TLS listener and the links dialled to other nodes, one per
// peer node, on one Asio thread of their own. TLS 1.3 with the cluster's link key as external
// pre-shared key and no certificates: a handshake completes only between two holders of the key,
// and each end thereby knows the other holds it.
//
// Threads: Start and Stop from the cluster's start and stop; To from any thread. m_mutex guards
// the table of links; nothing is called under it.
class NodeLinks : public std::enable_shared_from_this<NodeLinks> {
 public:
  // The longest a link may take from dialling to the end of its handshake.
  static constexpr auto kHandshakeTimeout = std::chrono::seconds(3);
  // After a link could not be made, frames for that node and address are refused at once for
  // this long rather than each dialling again (and logging its failure) while nobody is there.
  static constexpr auto kRedialPause = std::chrono::seconds(1);

  NodeLinks(const KeyBytes& key, std::string node, LinkOwnerHandlers handlers);
  ~NodeLinks();
  NodeLinks(const NodeLinks&) = delete;
  NodeLinks& operator=(const NodeLinks&) = delete;

  // Listens on `host` (empty: every address) and `port` (0: a free one) and starts the thread;
  // false with `error` when the address cannot be bound.
  bool Start(const std::string& host, uint16_t port, std::string& error);
  uint16_t Port() const { return m_port; }
  // The link to `node`, whose listener is at `address` ("host:port"): the open one (dialled or
  // accepted), or one dialled now, whose frames wait for its handshake; null within kRedialPause
  // of a failed attempt at that address.
  std::shared_ptr<LinkConnection> To(const std::string& node, const std::string& address);
  // Whether `node` is reachable on a link: Never when no link with it was ever made here, Up
  // when one is open or a redial to `address` (empty: where it was dialled before) completes its
  // handshake within kHandshakeTimeout, Down otherwise. Blocks while redialling: not on the
  // links' thread.
  LinkReach Reach(const std::string& node, const std::string& address);
  // Closes every link and joins the thread.
  void Stop();

 private:
  friend class LinkConnection;
  void Accept();
  // The peer of `link` named itself: it becomes the link to that node unless one is open.
  void Named(const std::shared_ptr<LinkConnection>& link, const std::string& node);
  // `link` ended; `made` whether its handshake was done. A dialled link that could not be made is
  // not dialled again at that address for kRedialPause.
  void Forget(const LinkConnection& link, bool made);
  bool Stopping();

  // How often Reach looks whether its redial is done.
  static constexpr auto kReachPoll = std::chrono::milliseconds(10);

  const KeyBytes m_key;
  const std::string m_node;
  const LinkOwnerHandlers m_handlers;
  boost::asio::io_context m_io;
  ssl_ctx_st* m_client_tls = nullptr;         // written by the constructor
  ssl_ctx_st* m_server_tls = nullptr;         // written by the constructor
  boost::asio::ip::tcp::acceptor m_acceptor;  // links' thread only, once started
  uint16_t m_port = 0;                        // written by Start
  std::thread m_thread;
  std::mutex m_mutex;
  bool m_stopping = false;  // guarded by m_mutex
  uint64_t m_last_id = 0;   // guarded by m_mutex
  struct Known {
    std::weak_ptr<LinkConnection> link;
    std::string address;                              // dialled at; empty for an accepted link
    std::chrono::steady_clock::time_point failed_at;  // when a link to `address` could not be made
    bool made = false;  // a link with the node completed its handshake
  };
  std::unordered_map<std::string, Known> m_by_node;                   // guarded by m_mutex
  std::unordered_map<uint64_t, std::weak_ptr<LinkConnection>> m_all;  // guarded by m_mutex
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
};

// A session's answers on a link, under the remote client's channel.
class LinkAnswerPath : public IAnswerPath {
 public:
  LinkAnswerPath(std::shared_ptr<LinkConnection> link, uint64_t channel)
      : m_link(std::move(link)), m_channel(channel) {}
  bool Answers(const uint8_t* data, size_t size) override;
  void End(bool release) override;
  bool SendsAtOnce() const override { return true; }

 private:
  const std::shared_ptr<LinkConnection> m_link;
  const uint64_t m_channel;
};

}  // namespace calm_nest::nats_cluster
