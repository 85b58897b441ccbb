#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

using Headers = std::vector<std::pair<std::string, std::string>>;

// One connection to NATS, shared by the cluster and every session that publishes on it. Publishing
// only queues into the library's buffer (no round trip) and is safe from any thread, also after
// Close; the connection is destroyed with the last holder.
class NatsLink {
 public:
  explicit NatsLink(natsConnection* connection) : m_connection(connection) {}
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
  bool Connected() const;
  void Close();

 private:
  natsConnection* m_connection;
};

// The library's text for `status`, with the last error's detail (a server's refusal) of this
// thread.
std::string NatsErrorText(natsStatus status);

// The value of one header, empty when absent.
std::string HeaderValue(natsMsg* message, const char* name);

// An asynchronous subscription. The handler runs on the library's delivery thread for the
// subscription and lives until the library reports it will not run again; destroying this object
// unsubscribes.
class Subscription {
 public:
  using Handler = std::function<void(natsMsg* message)>;  // does not own the message
  static std::unique_ptr<Subscription> Open(natsConnection* connection, const std::string& subject,
                                            Handler handler);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  explicit Subscription(natsSubscription* subscription) : m_subscription(subscription) {}
  natsSubscription* m_subscription;
};

}  // namespace calm_nest::nats_cluster
