/*
 * Keeps waiting messages in a list ordered by arrival, plus a map from topic to list position that
 * finds a queued topic without a scan and must change together with the list.
 */
#include "publish_queue.h"

#include <algorithm>

namespace calm_nest::rest_api {

void PublishQueue::Erase(std::list<OutgoingMessage>::iterator position) {
  // The map entry goes first, because the topic is read from the list node.
  m_by_topic.erase(position->topic);
  m_messages.erase(position);
}

void PublishQueue::Push(OutgoingMessage message) {
  if (const auto queued = m_by_topic.find(message.topic); queued != m_by_topic.end()) {
    Erase(queued->second);
    ++m_dropped;
  } else if (m_messages.size() >= m_capacity) {
    const auto oldest_state = std::find_if(m_messages.begin(), m_messages.end(),
                                           [](const OutgoingMessage& m) { return m.is_state; });
    if (oldest_state != m_messages.end()) {
      Erase(oldest_state);
    } else if (message.is_state) {
      ++m_dropped;
      return;
    } else {
      Erase(m_messages.begin());
    }
    ++m_dropped;
  }
  m_messages.push_back(std::move(message));
  // The key is read back from the list, as message has been moved from.
  m_by_topic[m_messages.back().topic] = std::prev(m_messages.end());
}

std::vector<OutgoingMessage> PublishQueue::Take(size_t count) {
  std::vector<OutgoingMessage> taken;
  while (!m_messages.empty() && taken.size() < count) {
    m_by_topic.erase(m_messages.front().topic);
    taken.push_back(std::move(m_messages.front()));
    m_messages.pop_front();
  }
  return taken;
}

}  // namespace calm_nest::rest_api
