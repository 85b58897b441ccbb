#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "message_proof.h"

namespace calm_nest::nats_cluster {

// Header names of the messages between nodes.
inline constexpr const char* kOpHeader = "Calmnest-Op";
inline constexpr const char* kSessionHeader = "Calmnest-Session";
inline constexpr const char* kClientHeader = "Calmnest-Client";
inline constexpr const char* kProtocolHeader = "Calmnest-Protocol";
inline constexpr const char* kIpHeader = "Calmnest-Ip";
inline constexpr const char* kOpFrame = "frame";
inline constexpr const char* kOpClose = "close";
// From the owner to a remote tract: this node no longer serves the device. The tract refuses what
// still waits for an answer from here and keeps its client for the next owner.
inline constexpr const char* kOpRelease = "release";

// What a node believes of the bus: the proofs of messages it receives and the count of what it
// refused. Shared by the link and the subscriptions' handlers. Threads: any.
struct MessageGuard {
  MessageGuard(const KeyBytes& key, int64_t window_ms) : checker(key, window_ms) {}
  MessageChecker checker;
  RejectionCounter rejections;
};

// One connection to NATS, shared by the cluster and every session that publishes on it. Every
// message published through it carries this node's proof (message_proof.h), and every message a
// Subscription opened on it hands to its handler has passed the proof's check. Publishing only
// queues into the library's buffer (no round trip) and is safe from any thread, also after Close;
// the connection is destroyed with the last holder.
class NatsLink {
 public:
  // `key`: the cluster's messages key; `node`: this node's name; `window_ms`: how far a sender's
  // time may be from this node's clock.
  NatsLink(natsConnection* connection, const KeyBytes& key, std::string node, int64_t window_ms);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  natsConnection* Get() const { return m_connection; }
  bool Publish(const std::string& subject, const std::string& reply, const Headers& headers,
               const uint8_t* data, size_t size);
  // Publish, but false at once while the library reconnects, where Publish would keep the message
  // and send it once NATS is back: for a client's request, refused meanwhile, which must not reach
  // its device later.
  bool PublishNow(const std::string& subject, const std::string& reply, const Headers& headers,
                  const uint8_t* data, size_t size);
  // A signed request with `payload`, waiting at most `timeout_ms`; the library's status
  // (NATS_NO_RESPONDERS when nobody listens). The answer itself is not read.
  natsStatus Request(const std::string& subject, const std::string& payload, int64_t timeout_ms);
  bool Connected() const;
  void Close();
  // Counts (and warns of) something from the bus this node did not believe, beyond the proofs
  // the subscriptions check: a claim, a kick, a header's text.
  void Reject(Rejection rejection, std::string_view subject);
  std::array<uint64_t, kRejectionKinds> Rejections() const;
  const std::shared_ptr<MessageGuard>& Guard() const { return m_guard; }

  // A message of `subject` with `headers` and this node's proof, for a caller that hands it to
  // the library itself (JetStream's asynchronous publish); null when the library refused. The
  // caller owns it.
  natsMsg* SignedMessage(const std::string& subject, const std::string& reply, Headers headers,
                         const uint8_t* data, size_t size);

 private:
  natsConnection* m_connection;
  MessageSigner m_signer;
  const std::shared_ptr<MessageGuard> m_guard;
};

// The library's text for `status`, with the last error's detail (a server's refusal) of this
// thread.
std::string NatsErrorText(natsStatus status);

// The value of one header, empty when absent.
std::string HeaderValue(natsMsg* message, const char* name);
// Every header of `message` with every value, in the library's order.
Headers MessageHeaders(natsMsg* message);

// An asynchronous subscription. The handler runs on the library's delivery thread for the
// subscription and lives until the library reports it will not run again; destroying this object
// unsubscribes. It sees only messages whose proof the link's guard believes, and the server's own
// "no responders" status (empty, on a request's reply subject); the others are counted and
// dropped.
class Subscription {
 public:
  using Handler = std::function<void(natsMsg* message)>;  // does not own the message
  static std::unique_ptr<Subscription> Open(NatsLink& link, const std::string& subject,
                                            Handler handler);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  explicit Subscription(natsSubscription* subscription) : m_subscription(subscription) {}
  natsSubscription* m_subscription;
};

}  // namespace calm_nest::nats_cluster
