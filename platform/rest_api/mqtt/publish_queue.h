#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace calm_nest::rest_api {

// One message waiting for the broker connection.
struct OutgoingMessage {
  std::string topic;
  std::string payload;
  bool retain = true;
  // Register state: the first thing given up when the queue is full, since the next period
  // publishes it again.
  bool is_state = false;
};

// The bounded queue between the bridge's producers and its broker connection. Every topic is held
// at most once: a newer message for a queued topic replaces the older one (the topics are retained,
// so only the latest value matters) and moves to the back. When the queue is full the oldest state
// message goes first; with no state queued, an incoming state is refused, and anything else pushes
// out the oldest message. Every message given up this way counts as dropped.
//
// Not thread-safe: the owner guards it with its own lock.
class PublishQueue {
 public:
  explicit PublishQueue(size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

  void Push(OutgoingMessage message);
  // Up to `count` messages from the front, oldest first.
  std::vector<OutgoingMessage> Take(size_t count);

  size_t Size() const { return m_messages.size(); }
  size_t Capacity() const { return m_capacity; }
  uint64_t Dropped() const { return m_dropped; }

 private:
  void Erase(std::list<OutgoingMessage>::iterator position);

  size_t m_capacity;
  std::list<OutgoingMessage> m_messages;
  std::unordered_map<std::string, std::list<OutgoingMessage>::iterator> m_by_topic;
  uint64_t m_dropped = 0;
};

}  // namespace calm_nest::rest_api
