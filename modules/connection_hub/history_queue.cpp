#include "history_queue.h"

#include <utility>

namespace calm_nest::connection_hub {

void HistoryQueue::PushRecordLocked(RecordEvent&& record, bool front) {
  RecordKey key = KeyOf(record);
  const auto found = m_by_key.find(key);
  if (found != m_by_key.end()) {
    // A forgotten device still queued: one deletion covers both, in the earlier place.
    if (std::holds_alternative<ForgottenDevice>(record) && !front) return;
    if (front) {
      // Put back from a failed write: what was queued since is newer and wins, but takes the
      // earlier place, so a device row still goes before the rows of its clients.
      m_records.splice(m_records.begin(), m_records, found->second);
    } else {
      *found->second = std::move(record);
    }
    return;
  }
  const auto position = front ? m_records.insert(m_records.begin(), std::move(record))
                              : m_records.insert(m_records.end(), std::move(record));
  m_by_key.emplace(std::move(key), position);
}

void HistoryQueue::DropOverflowLocked() {
  while (!m_journal.empty() && m_records.size() + m_journal.size() > m_capacity) {
    m_journal.pop_front();
    ++m_dropped;
  }
}

void HistoryQueue::RemoveRowsLocked(const std::unordered_set<DeviceId>& devices) {
  for (auto it = m_records.begin(); it != m_records.end();) {
    if (!std::holds_alternative<ForgottenDevice>(*it) && devices.count(RecordDevice(*it)) != 0) {
      m_by_key.erase(KeyOf(*it));
      it = m_records.erase(it);
    } else {
      ++it;
    }
  }
}

size_t HistoryQueue::Push(std::vector<RecordEvent>&& records, std::vector<JournalEvent>&& journal) {
  std::unordered_set<DeviceId> forgotten;
  for (const auto& record : records) {
    if (const auto* forget = std::get_if<ForgottenDevice>(&record)) {
      forgotten.insert(forget->device_id);
    }
  }
  std::lock_guard lock(m_mutex);
  // One pass for every device forgotten at once; the rows that come with them in `records` are
  // queued in their order below.
  if (!forgotten.empty()) RemoveRowsLocked(forgotten);
  for (auto& record : records) PushRecordLocked(std::move(record), false);
  for (auto& event : journal) m_journal.push_back(std::move(event));
  DropOverflowLocked();
  return m_records.size() + m_journal.size();
}

HistoryQueue::Batch HistoryQueue::Take(size_t limit) {
  Batch batch;
  std::list<RecordEvent> records;
  std::unordered_map<RecordKey, std::list<RecordEvent>::iterator, RecordKeyHash> keys;
  std::deque<JournalEvent> journal;
  {
    std::lock_guard lock(m_mutex);
    if (m_records.size() + m_journal.size() > limit) {
      while (!m_records.empty() && batch.Size() < limit) {
        m_by_key.erase(KeyOf(m_records.front()));
        batch.records.push_back(std::move(m_records.front()));
        m_records.pop_front();
      }
      while (!m_journal.empty() && batch.Size() < limit) {
        batch.journal.push_back(std::move(m_journal.front()));
        m_journal.pop_front();
      }
      return batch;
    }
    // Everything fits: the queue is taken whole, so that pushers wait for no copying or freeing.
    records.swap(m_records);
    keys.swap(m_by_key);
    journal.swap(m_journal);
  }
  batch.records.reserve(records.size());
  for (auto& record : records) batch.records.push_back(std::move(record));
  batch.journal.reserve(journal.size());
  for (auto& event : journal) batch.journal.push_back(std::move(event));
  return batch;
}

void HistoryQueue::PutBack(Batch&& batch) {
  std::lock_guard lock(m_mutex);
  for (auto record = batch.records.rbegin(); record != batch.records.rend(); ++record) {
    PushRecordLocked(std::move(*record), true);
  }
  for (auto event = batch.journal.rbegin(); event != batch.journal.rend(); ++event) {
    m_journal.push_front(std::move(*event));
  }
  DropOverflowLocked();
}

uint64_t HistoryQueue::TakeDropped() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_dropped, 0);
}

size_t HistoryQueue::Size() const {
  std::lock_guard lock(m_mutex);
  return m_records.size() + m_journal.size();
}

}  // namespace calm_nest::connection_hub
