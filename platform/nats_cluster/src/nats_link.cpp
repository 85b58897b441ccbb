#include "nats_link.h"

#include <cstdlib>

namespace calm_nest::nats_cluster {

namespace {

// Delivered messages are destroyed this many at a time, per delivery thread.
constexpr size_t kDestroyBatch = 64;

// The messages a delivery thread has handled, destroyed together: the library hands each destroyed
// message to its collector thread and wakes that thread when it sleeps, which one at a time costs
// a thread switch per message. Held messages are bounded by the batch times the largest frame per
// thread.
class DestroyBatch {
 public:
  DestroyBatch() { m_messages.reserve(kDestroyBatch); }
  ~DestroyBatch() { Flush(); }
  DestroyBatch(const DestroyBatch&) = delete;
  DestroyBatch& operator=(const DestroyBatch&) = delete;

  void Add(natsMsg* message) {
    m_messages.push_back(message);
    if (m_messages.size() >= kDestroyBatch) Flush();
  }

 private:
  void Flush() {
    for (natsMsg* message : m_messages) natsMsg_Destroy(message);
    m_messages.clear();
  }

  std::vector<natsMsg*> m_messages;
};

// Destroys `message` with others of this thread. Delivery and publishing threads are a small fixed
// set (the library's delivery pool, the network and pool threads, the cluster's own).
void DestroyLater(natsMsg* message) {
  thread_local DestroyBatch batch;
  batch.Add(message);
}

// What a subscription's delivery needs: the handler and the guard that checks for it.
struct Delivery {
  Subscription::Handler handler;
  std::shared_ptr<MessageGuard> guard;
};

// The server's answer to a request nobody received: a status, no proof possible. It carries
// nothing a handler reads but the status itself.
bool ServerStatus(natsMsg* message, const Headers& headers) {
  if (!natsMsg_IsNoResponders(message) || natsMsg_GetDataLength(message) != 0) return false;
  for (const auto& [name, value] : headers) {
    if (CoveredHeader(name)) return false;
  }
  return true;
}

void Deliver(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  auto* delivery = static_cast<Delivery*>(closure);
  const Headers headers = MessageHeaders(message);
  if (!ServerStatus(message, headers)) {
    const char* reply = natsMsg_GetReply(message);
    const MessageView view{natsMsg_GetSubject(message), reply != nullptr ? reply : "", &headers,
                           std::string_view(natsMsg_GetData(message),
                                            static_cast<size_t>(natsMsg_GetDataLength(message)))};
    if (const auto rejection = delivery->guard->checker.Check(view, WallClockMs())) {
      delivery->guard->rejections.Reject(*rejection, view.subject);
      DestroyLater(message);
      return;
    }
  }
  delivery->handler(message);
  DestroyLater(message);
}

void Complete(void* closure) { delete static_cast<Delivery*>(closure); }

}  // namespace

NatsLink::NatsLink(natsConnection* connection, const KeyBytes& key, std::string node,
                   int64_t window_ms)
    : m_connection(connection),
      m_signer(key, std::move(node)),
      m_guard(std::make_shared<MessageGuard>(key, window_ms)) {}

NatsLink::~NatsLink() {
  Close();
  natsConnection_Destroy(m_connection);
}

void NatsLink::Close() { natsConnection_Close(m_connection); }

natsMsg* NatsLink::SignedMessage(const std::string& subject, const std::string& reply,
                                 Headers headers, const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), data != nullptr ? size : 0);
  m_signer.Sign(subject, reply, headers, payload, WallClockMs());
  natsMsg* message = nullptr;
  if (natsMsg_Create(&message, subject.c_str(), reply.empty() ? nullptr : reply.c_str(),
                     payload.data(), static_cast<int>(payload.size())) != NATS_OK) {
    return nullptr;
  }
  for (const auto& [name, value] : headers) {
    if (natsMsgHeader_Add(message, name.c_str(), value.c_str()) != NATS_OK) {
      natsMsg_Destroy(message);
      return nullptr;
    }
  }
  return message;
}

bool NatsLink::Publish(const std::string& subject, const std::string& reply, const Headers& headers,
                       const uint8_t* data, size_t size) {
  natsMsg* message = SignedMessage(subject, reply, headers, data, size);
  if (message == nullptr) return false;
  const bool ok = natsConnection_PublishMsg(m_connection, message) == NATS_OK;
  // The library hands every destroyed message to its collector thread and wakes it: destroyed
  // in batches, not a thread switch per message on the relay's hot path.
  DestroyLater(message);
  return ok;
}

natsStatus NatsLink::Request(const std::string& subject, const std::string& payload,
                             int64_t timeout_ms) {
  // The reply subject is part of the proof, so the request is made here rather than by the
  // library, which would choose the reply subject after the message was signed.
  natsInbox* inbox = nullptr;
  natsStatus status = natsInbox_Create(&inbox);
  if (status != NATS_OK) return status;
  const std::string reply = inbox;
  natsInbox_Destroy(inbox);
  natsSubscription* answers = nullptr;
  status = natsConnection_SubscribeSync(&answers, m_connection, reply.c_str());
  if (status == NATS_OK) status = natsSubscription_AutoUnsubscribe(answers, 1);
  if (status == NATS_OK &&
      !Publish(subject, reply, {}, reinterpret_cast<const uint8_t*>(payload.data()),
               payload.size())) {
    status = NATS_CONNECTION_CLOSED;
  }
  natsMsg* answer = nullptr;
  if (status == NATS_OK) status = natsSubscription_NextMsg(&answer, answers, timeout_ms);
  if (answer != nullptr) {
    if (natsMsg_IsNoResponders(answer)) status = NATS_NO_RESPONDERS;
    natsMsg_Destroy(answer);
  }
  if (answers != nullptr) natsSubscription_Destroy(answers);
  return status;
}

void NatsLink::Reject(Rejection rejection, std::string_view subject) {
  m_guard->rejections.Reject(rejection, subject);
}

std::array<uint64_t, kRejectionKinds> NatsLink::Rejections() const {
  return m_guard->rejections.Totals();
}

bool NatsLink::PublishNow(const std::string& subject, const std::string& reply,
                          const Headers& headers, const uint8_t* data, size_t size) {
  return Connected() && Publish(subject, reply, headers, data, size);
}

bool NatsLink::Connected() const {
  return natsConnection_Status(m_connection) == NATS_CONN_STATUS_CONNECTED;
}

std::string NatsErrorText(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  std::string message = natsStatus_GetText(status);
  if (text != nullptr && *text != '\0') message += std::string(": ") + text;
  return message;
}

std::string HeaderValue(natsMsg* message, const char* name) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, name, &value) != NATS_OK || value == nullptr) return {};
  return value;
}

Headers MessageHeaders(natsMsg* message) {
  Headers headers;
  const char** keys = nullptr;
  int key_count = 0;
  if (natsMsgHeader_Keys(message, &keys, &key_count) != NATS_OK) return headers;
  for (int i = 0; i < key_count; ++i) {
    const char** values = nullptr;
    int value_count = 0;
    if (natsMsgHeader_Values(message, keys[i], &values, &value_count) != NATS_OK) continue;
    for (int j = 0; j < value_count; ++j) headers.emplace_back(keys[i], values[j]);
    std::free(static_cast<void*>(values));
  }
  std::free(static_cast<void*>(keys));
  return headers;
}

std::unique_ptr<Subscription> Subscription::Open(NatsLink& link, const std::string& subject,
                                                 Handler handler) {
  auto* closure = new Delivery{std::move(handler), link.Guard()};
  natsSubscription* subscription = nullptr;
  if (natsConnection_Subscribe(&subscription, link.Get(), subject.c_str(), Deliver, closure) !=
      NATS_OK) {
    delete closure;
    return nullptr;
  }
  if (natsSubscription_SetOnCompleteCB(subscription, Complete, closure) != NATS_OK) {
    // Without the completion call the handler cannot be freed safely; it stays for the process.
  }
  return std::unique_ptr<Subscription>(new Subscription(subscription));
}

Subscription::~Subscription() {
  natsSubscription_Unsubscribe(m_subscription);
  natsSubscription_Destroy(m_subscription);
}

}  // namespace calm_nest::nats_cluster
