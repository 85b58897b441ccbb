#include "nats_link.h"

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

void Deliver(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  (*static_cast<Subscription::Handler*>(closure))(message);
  DestroyLater(message);
}

void Complete(void* closure) { delete static_cast<Subscription::Handler*>(closure); }

}  // namespace

NatsLink::~NatsLink() {
  Close();
  natsConnection_Destroy(m_connection);
}

void NatsLink::Close() { natsConnection_Close(m_connection); }

bool NatsLink::Publish(const std::string& subject, const std::string& reply, const Headers& headers,
                       const uint8_t* data, size_t size) {
  if (headers.empty()) {
    // Without headers no message object is made: the library hands every destroyed message to its
    // collector thread and wakes it, a thread switch per message on the relay's hot path.
    const natsStatus status =
        reply.empty()
            ? natsConnection_Publish(m_connection, subject.c_str(), data, static_cast<int>(size))
            : natsConnection_PublishRequest(m_connection, subject.c_str(), reply.c_str(), data,
                                            static_cast<int>(size));
    return status == NATS_OK;
  }
  natsMsg* message = nullptr;
  if (natsMsg_Create(&message, subject.c_str(), reply.empty() ? nullptr : reply.c_str(),
                     reinterpret_cast<const char*>(data), static_cast<int>(size)) != NATS_OK) {
    return false;
  }
  bool ok = true;
  for (const auto& [name, value] : headers) {
    ok = ok && natsMsgHeader_Set(message, name.c_str(), value.c_str()) == NATS_OK;
  }
  ok = ok && natsConnection_PublishMsg(m_connection, message) == NATS_OK;
  DestroyLater(message);
  return ok;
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

std::unique_ptr<Subscription> Subscription::Open(natsConnection* connection,
                                                 const std::string& subject, Handler handler) {
  auto* closure = new Handler(std::move(handler));
  natsSubscription* subscription = nullptr;
  if (natsConnection_Subscribe(&subscription, connection, subject.c_str(), Deliver, closure) !=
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
