#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "history_event.h"

namespace calm_nest::connection_hub {

// The bounded hand-over between the hub and the history writer.
//
// Records (device and client rows) are never dropped: a later record for the same row replaces the
// queued one in place, so the queue holds at most one record per row and a device row still goes
// before the rows of its clients. A forgotten device takes the rows of that device queued before it
// out of the queue (they are deleted anyway); rows queued after it (the device came back) stay
// behind it. Journal events are kept up to the capacity less the records queued; beyond it the
// oldest journal events are dropped and counted.
//
// Threads: any thread; m_mutex guards every member and is taken alone (nothing is called while it
// is held), so pushing never waits for the database.
class HistoryQueue {
 public:
  struct Batch {
    std::vector<RecordEvent> records;
    std::vector<JournalEvent> journal;
    bool Empty() const { return records.empty() && journal.empty(); }
    size_t Size() const { return records.size() + journal.size(); }
  };

  explicit HistoryQueue(size_t capacity) : m_capacity(capacity) {}

  HistoryQueue(const HistoryQueue&) = delete;
  HistoryQueue& operator=(const HistoryQueue&) = delete;

  // Appends, in order. Returns the number of events queued afterwards.
  size_t Push(std::vector<RecordEvent>&& records, std::vector<JournalEvent>&& journal);
  // Takes at most `limit` events, records first, oldest first.
  Batch Take(size_t limit);
  // Puts a batch that could not be written back in front of what came since, so it goes first
  // next time. A record superseded meanwhile stays superseded.
  void PutBack(Batch&& batch);
  // Journal events dropped since the last call.
  uint64_t TakeDropped();
  size_t Size() const;

 private:
  void PushRecordLocked(RecordEvent&& record, bool front);
  // Takes the device and client rows of `devices` out of the queue, in one pass.
  void RemoveRowsLocked(const std::unordered_set<DeviceId>& devices);
  void DropOverflowLocked();

  mutable std::mutex m_mutex;
  const size_t m_capacity;
  std::list<RecordEvent> m_records;  // guarded by m_mutex
  std::unordered_map<RecordKey, std::list<RecordEvent>::iterator, RecordKeyHash>
      m_by_key;                        // guarded by m_mutex
  std::deque<JournalEvent> m_journal;  // guarded by m_mutex
  uint64_t m_dropped = 0;              // guarded by m_mutex
};

}  // namespace calm_nest::connection_hub
