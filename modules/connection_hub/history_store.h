#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calm_nest/db_connection_interface.h"
#include "calm_nest/device_record.h"
#include "calm_nest/i_connection_hub.h"
#include "history_event.h"
#include "history_queue.h"

namespace calm_nest::connection_hub {

// The schema version this server reads and writes (table schema_version).
inline constexpr int64_t kHistorySchemaVersion = 2;

// Keeps the hub's history in the database: loads it once at start, then writes every record and
// journal event handed to Push, in batches, one transaction each, on the core's second pool.
//
// Failures never reach the hub: a database that cannot be opened, is locked, read-only, corrupt or
// full gives rate-limited ERROR lines, and the batch stays queued and is tried again with back-off.
// Nothing is ever deleted but journal lines and lost clients older than the retention. A database
// with a newer schema is left alone: the store switches itself off for the run.
//
// Ownership: held by the hub (shared, so posted writer tasks can keep it alive); the writer's
// database connection is owned here and released by Stop, before the data store unloads.
//
// Threads: Start and Stop on the hub's Start and Stop; Push from any thread; the writer on the
// second pool, one task at a time; the tick on the timer pool.
// Locks: m_write_mutex (the connection and everything the writer owns), then m_mutex (the
// writer's schedule), then the queue's own lock, which calls nothing. No lock is held while
// posting, logging or waiting for the database but m_write_mutex.
class HistoryStore : public std::enable_shared_from_this<HistoryStore> {
 public:
  using ConnectionSource = std::function<std::shared_ptr<CnDbConnectionInterface>()>;
  using WallClock = std::function<std::time_t()>;
  using Steady = std::chrono::steady_clock;

  struct Options {
    uint32_t journal_keep_days = 90;  // 0: journal lines are never trimmed
    size_t queue_capacity = 100000;   // events waiting; beyond it old journal events are dropped
    size_t batch_limit = 2000;        // events written in one transaction
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds max_retry{60000};
    std::chrono::milliseconds error_interval{60000};  // at most one failure ERROR line per interval
    // How often the queue, retries and trims are looked at: what is queued is written within a
    // tick, or at once when a whole batch waits, so that a burst goes in few transactions.
    std::chrono::milliseconds tick{100};
    std::chrono::seconds trim_interval{3600};
  };

  // Counters for tests and the log.
  struct Stats {
    uint64_t batches = 0;   // transactions committed
    uint64_t written = 0;   // events in them
    uint64_t failures = 0;  // batches that failed and were queued again
    uint64_t dropped = 0;   // journal events dropped because the queue was full
    uint64_t skipped = 0;   // events the database refused by its constraints
  };

  // `source` hands out database connections (normally the data store's pooled DbConnection).
  HistoryStore(Options options, ConnectionSource source, WallClock wall_clock = nullptr);
  ~HistoryStore();

  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens the database, migrates an older schema, marks rows left connected by the previous run
  // as lost, trims old lines and reads the devices with their clients (in number order). Empty
  // when nothing could be read: the store then keeps trying to write in the background, unless
  // the schema is newer than this server's, which switches it off. Starts the tick timer.
  std::optional<std::vector<DeviceRecord>> Start();
  // Queues events in order; never waits for the database. The writer is started at once only
  // when a whole batch waits; otherwise the next tick starts it.
  void Push(std::vector<RecordEvent>&& records, std::vector<JournalEvent>&& journal);
  // Makes one last attempt to write what is queued, then releases the connection. Later pushes
  // are ignored until the next Start.
  void Stop();

  bool Enabled() const;
  Stats GetStats() const;
  // Reads the journal on a pooled connection of its own, beside the writer's: the database lets
  // readers and the writer work at once, so neither waits for the other. Any thread that may wait
  // for the database.
  JournalPage ReadJournal(const JournalQuery& query);
  // True when nothing is queued and no write is running.
  bool Idle() const;
  // True from a failed write until the next one goes in.
  bool Failing() const;

 private:
  enum class Mode { kStopped, kRunning, kOff };
  using Weak = std::weak_ptr<HistoryStore>;

  // With m_write_mutex held. True when m_connection is open on a database of our version.
  bool EnsureConnectionLocked(std::string& error);
  // Brings an older schema up to kHistorySchemaVersion in one transaction.
  bool MigrateLocked(int64_t from, std::string& error);
  std::optional<std::vector<DeviceRecord>> LoadLocked(std::string& error);
  // Writes one batch in one transaction; false (rolled back) on a failure other than a
  // constraint, which only skips its event.
  bool WriteBatchLocked(const HistoryQueue::Batch& batch, bool trim, std::string& error);
  bool TrimLocked(std::string& error);
  bool RunLocked(const std::string& sql, const std::vector<DbValue>& parameters, std::string& error,
                 bool* constraint = nullptr);
  void DropConnectionLocked();

  // Posts WriteTask; m_active was set by the caller.
  void PostWrite();
  void WriteTask();
  void Tick();
  void ReportFailure(const std::string& error, std::chrono::milliseconds retry_in);
  void ReportDropped(uint64_t dropped);

  const Options m_options;
  const ConnectionSource m_source;
  const WallClock m_wall_clock;
  HistoryQueue m_queue;

  std::mutex m_write_mutex;
  std::shared_ptr<CnDbConnectionInterface> m_connection;  // guarded by m_write_mutex
  bool m_schema_checked = false;                          // guarded by m_write_mutex
  bool m_refused = false;  // guarded by m_write_mutex: the schema is not ours to write

  mutable std::mutex m_mutex;
  Mode m_mode = Mode::kStopped;            // guarded by m_mutex
  bool m_active = false;                   // guarded by m_mutex: a write task or retry is due
  bool m_waiting_retry = false;            // guarded by m_mutex
  Steady::time_point m_retry_at{};         // guarded by m_mutex
  std::chrono::milliseconds m_backoff{0};  // guarded by m_mutex
  Steady::time_point m_next_trim{};        // guarded by m_mutex
  bool m_failing = false;                  // guarded by m_mutex
  Steady::time_point m_last_error_line{};  // guarded by m_mutex
  Steady::time_point m_last_read_error{};  // guarded by m_mutex
  uint64_t m_unreported_failures = 0;      // guarded by m_mutex
  Stats m_stats;                           // guarded by m_mutex
  uint64_t m_timer = 0;                    // Start and Stop only
};

// A page of the journal, oldest first: at most `query.limit` lines with an id above `query.after`,
// or else the lines just below `query.before` (the newest lines without either). Ids only grow and
// are never reused, so the ids at the ends of a page are the cursors of the pages beside it.
std::vector<JournalEntry> ReadJournalPage(CnDbConnectionInterface& connection,
                                          const JournalQuery& query, std::string& error);

}  // namespace calm_nest::connection_hub
