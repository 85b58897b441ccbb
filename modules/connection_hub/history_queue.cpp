#include "history_queue.h"

#include <utility>

namespace calm_nest::connection_hub {

void HistoryQueue::PushRecordLocked(RecordEvent&& record, bool front) {
  std::string key = RecordKey(record);
  const auto found = m_by_key.find(key);
  if (found != m_by_key.end()) {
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

size_t HistoryQueue::Push(std::vector<RecordEvent>&& records, std::vector<JournalEvent>&& journal) {
  std::lock_guard lock(m_mutex);
  for (auto& record : records) PushRecordLocked(std::move(record), false);
  for (auto& event : journal) m_journal.push_back(std::move(event));
  DropOverflowLocked();
  return m_records.size() + m_journal.size();
}

HistoryQueue::Batch HistoryQueue::Take(size_t limit) {
  Batch batch;
  std::lock_guard lock(m_mutex);
  while (!m_records.empty() && batch.Size() < limit) {
    m_by_key.erase(RecordKey(m_records.front()));
    batch.records.push_back(std::move(m_records.front()));
    m_records.pop_front();
  }
  while (!m_journal.empty() && batch.Size() < limit) {
    batch.journal.push_back(std::move(m_journal.front()));
    m_journal.pop_front();
  }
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
