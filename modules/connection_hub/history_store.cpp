/*
 * Keeps the hub's history in an SQLite database: Start loads devices and clients, Push queues
 * later events, and a pool task writes them in batches. A full batch or the timer's tick posts
 * that task; a failed batch is put back and tried again after a growing delay. m_write_mutex
 * covers the writing connection and a batch on its way to the database, m_mutex the mode, flags
 * and counters; where both are held, m_write_mutex comes first. A shared_ptr must own the object
 * before Start, since the callbacks hold weak pointers, and Stop writes what is still queued.
 */
#include "history_store.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <unordered_map>
#include <utility>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"

namespace calm_nest::connection_hub {

namespace {

constexpr int32_t kConstraintCode = 19;  // SQLITE_CONSTRAINT, the database refusing one row
// Extended result codes keep the primary code in their low byte: 2067, a unique constraint, gives
// 2067 & 0xFF = 19.
constexpr int32_t kPrimaryCodeMask = 0xFF;
constexpr std::time_t kSecondsPerDay = 24 * 60 * 60;

// A device row: a number already taken by another device (a history the server could not read at
// start) gives the row the next free number; an existing row keeps its number and earliest first
// connect, and a time the database knows is not replaced by an unknown one.
constexpr const char* kUpsertDevice =
    "INSERT INTO devices (device_id, number, short_text, short_high, short_low, ip, peer_info, "
    "first_connect, last_connect, last_lost, connected, password_digest) "
    "SELECT ?1, CASE WHEN EXISTS (SELECT 1 FROM devices WHERE number = ?2 AND device_id <> ?1) "
    "THEN (SELECT max(number) + 1 FROM devices) ELSE ?2 END, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12 WHERE 1 "
    "ON CONFLICT (device_id) DO UPDATE SET short_text = excluded.short_text, "
    "short_high = excluded.short_high, short_low = excluded.short_low, ip = excluded.ip, "
    "peer_info = excluded.peer_info, first_connect = min(first_connect, excluded.first_connect), "
    "last_connect = excluded.last_connect, last_lost = coalesce(excluded.last_lost, last_lost), "
    "connected = excluded.connected, password_digest = excluded.password_digest";
// Unlike a device's, a client's last_lost is overwritten even by NULL.
constexpr const char* kUpsertClient =
    "INSERT INTO clients (device_id, peer_info, client_key, connected_at, last_lost, connected) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT (device_id, peer_info) DO UPDATE SET client_key = excluded.client_key, "
    "connected_at = excluded.connected_at, last_lost = excluded.last_lost, "
    "connected = excluded.connected";
// A forgotten device goes with its clients (the reference would take them too, but only where
// the connection enforces references).
constexpr const char* kDeleteClients = "DELETE FROM clients WHERE device_id = ?1";
constexpr const char* kDeleteDevice = "DELETE FROM devices WHERE device_id = ?1";
constexpr const char* kInsertJournal =
    "INSERT INTO journal_events (event_time, kind, gate, device_id, ip, text) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Times are compared as text, which gives the order of time because the year comes first and the
// fields have a fixed width.
constexpr const char* kTrimJournal = "DELETE FROM journal_events WHERE event_time < ?1";
constexpr const char* kTrimClients =
    "DELETE FROM clients WHERE connected = 0 AND last_lost IS NOT NULL AND last_lost < ?1";
// In a database with no times the outer max still returns one row, holding NULL, which LoadLocked
// has to tell from a time.
constexpr const char* kLatestTime =
    "SELECT max(t) FROM (SELECT max(event_time) AS t FROM journal_events "
    "UNION ALL SELECT max(last_connect) FROM devices UNION ALL SELECT max(last_lost) FROM devices "
    "UNION ALL SELECT max(connected_at) FROM clients UNION ALL SELECT max(last_lost) FROM clients)";
// LoadLocked reads the columns by position, so a change of order here needs the same change there.
constexpr const char* kSelectDevices =
    "SELECT device_id, number, short_text, short_high, short_low, ip, peer_info, first_connect, "
    "last_connect, last_lost, connected, password_digest FROM devices ORDER BY number";
constexpr const char* kSelectClients =
    "SELECT device_id, peer_info, client_key, connected_at, last_lost FROM clients ORDER BY id";

// Version 1 allowed fewer journal kinds; the table is rebuilt with the wider check, keeping its
// rows and its id sequence, so cursors handed out before stay valid.
constexpr const char* kMigrateFrom1 =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE journal_events_v2 ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  event_time TEXT NOT NULL,"
    "  kind TEXT NOT NULL CHECK (kind IN ("
    "    'connection_accepted', 'device_admitted', 'device_lost', 'device_refused',"
    "    'client_admitted', 'client_lost', 'system_stopped', 'device_absent',"
    "    'wrong_password', 'auth_timeout', 'client_refused', 'other')),"
    "  gate TEXT CHECK (gate IS NULL OR gate IN ('devices', 'clients')),"
    "  device_id TEXT,"
    "  ip TEXT NOT NULL DEFAULT '',"
    "  text TEXT NOT NULL);"
    "INSERT INTO journal_events_v2 (id, event_time, kind, gate, device_id, ip, text)"
    "  SELECT id, event_time, kind, gate, device_id, ip, text FROM journal_events;"
    "CREATE TEMP TABLE journal_sequence AS"
    "  SELECT seq FROM sqlite_sequence WHERE name = 'journal_events';"
    "DROP TABLE journal_events;"
    "ALTER TABLE journal_events_v2 RENAME TO journal_events;"
    "DELETE FROM sqlite_sequence WHERE name IN ('journal_events', 'journal_events_v2');"
    "INSERT INTO sqlite_sequence (name, seq) SELECT 'journal_events', max(s) FROM ("
    "  SELECT seq AS s FROM journal_sequence UNION ALL SELECT max(id) FROM journal_events)"
    "  WHERE s IS NOT NULL HAVING max(s) IS NOT NULL;"
    "DROP TABLE journal_sequence;"
    "CREATE INDEX IF NOT EXISTS journal_events_by_time ON journal_events (event_time);"
    "CREATE INDEX IF NOT EXISTS journal_events_by_device ON journal_events (device_id);"
    "UPDATE schema_version SET version = 2;"
    "COMMIT;";

DbValue Text(std::string text) { return DbValue(std::move(text)); }

// An unset time becomes NULL, not an empty text: coalesce in the device upsert then keeps the
// known time, and the trim of clients passes the row by. An empty text would compare as older than
// any cutoff.
DbValue TimeOrNull(const std::tm& time) {
  std::string text = DbTime(time);
  if (text.empty()) return std::monostate{};
  return text;
}

int64_t Int(const DbValue& value) {
  if (const auto* number = std::get_if<int64_t>(&value)) return *number;
  return 0;
}

// NULL and other types read as empty text, which the time and device id parsers in turn take as
// unset.
std::string Str(const DbValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return {};
}

std::vector<uint8_t> Blob(const DbValue& value) {
  if (const auto* blob = std::get_if<std::vector<uint8_t>>(&value)) return *blob;
  if (const auto* text = std::get_if<std::string>(&value)) return {text->begin(), text->end()};
  return {};
}

std::vector<DbValue> DeviceParameters(const DeviceRecord& record) {
  return {Text(DeviceIdHex(record.device_id)),
          static_cast<int64_t>(record.number),
          Text(record.short_text),
          static_cast<int64_t>(record.short_high),
          static_cast<int64_t>(record.short_low),
          Text(record.ip),
          Text(record.peer_info),
          Text(DbTime(record.first_connect)),
          Text(DbTime(record.last_connect)),
          TimeOrNull(record.last_lost),
          static_cast<int64_t>(record.connected ? 1 : 0),
          Text(record.password_digest)};
}

std::vector<DbValue> ClientParameters(const ClientRecord& record) {
  return {Text(DeviceIdHex(record.device_id)),
          Text(record.peer_info),
          record.client_key,
          Text(DbTime(record.connected_at)),
          TimeOrNull(record.last_lost),
          static_cast<int64_t>(record.connected ? 1 : 0)};
}

// Lines come in runs from the same second: within one batch the local time is converted once per
// second, not per line (the conversion takes the C library's time zone lock). A cache per batch,
// not a thread_local: this plug-in is unloaded at exit, and the thread-local blocks of unloaded
// libraries are what LeakSanitizer's exit-time scan stumbles over.
class LineTime {
 public:
  const std::string& operator()(std::time_t time) {
    if (time != m_last) {
      m_text = DbTime(time);
      m_last = time;
    }
    return m_text;
  }

 private:
  std::time_t m_last = -1;
  std::string m_text;
};

std::vector<DbValue> JournalParameters(const JournalEvent& event, LineTime& line_time) {
  // The line is classified here, on the writer's side. The event is copied rather than moved from,
  // because WriteTask puts the batch back if the write fails.
  JournalClass line = ClassifyJournalText(event.text);
  return {Text(line_time(event.time)),
          Text(std::string(JournalKindName(line.kind))),
          line.gate.empty() ? DbValue(std::monostate{}) : Text(std::move(line.gate)),
          event.device ? Text(DeviceIdHex(*event.device)) : DbValue(std::monostate{}),
          Text(std::move(line.ip)),
          Text(event.text)};
}

}  // namespace

// An empty source is accepted: attempts to connect then fail and are retried like those to a lost
// database. The wall clock serves the trim cutoff alone; intervals and retries run on Steady.
HistoryStore::HistoryStore(Options options, ConnectionSource source, WallClock wall_clock)
    : m_options(options),
      m_source(std::move(source)),
      m_wall_clock(wall_clock ? std::move(wall_clock) : [] { return std::time(nullptr); }),
      m_queue(options.queue_capacity) {}

// Nothing is written here: events still queued are lost unless Stop ran first. A timer or pool
// callback at work holds a shared_ptr, so none can be inside the object now.
HistoryStore::~HistoryStore() {
  std::lock_guard write(m_write_mutex);
  DropConnectionLocked();
}

// On failure `error` gets a text, and *constraint, when asked for, tells a refused row from other
// trouble. On success neither is touched, so callers start the flag as false.
bool HistoryStore::RunLocked(const std::string& sql, const std::vector<DbValue>& parameters,
                             std::string& error, bool* constraint) {
  DbQueryResult result = m_connection->QueryWithParameters(sql, parameters);
  if (result.code == 0) return true;
  if (constraint) *constraint = (result.code & kPrimaryCodeMask) == kConstraintCode;
  error = result.error.empty() ? "SQLite code " + std::to_string(result.code) : result.error;
  return false;
}

void HistoryStore::DropConnectionLocked() {
  m_connection.reset();
  m_schema_checked = false;
}

// A false return comes in two kinds. With m_refused set, the database is not one this code may
// write, and the history goes off for the run. Without it the trouble may pass, and the caller
// tries again with a new connection.
bool HistoryStore::EnsureConnectionLocked(std::string& error) {
  if (m_connection && m_schema_checked) return true;
  if (!m_connection) {
    m_connection = m_source ? m_source() : nullptr;
    if (!m_connection) {
      error = "no database connection (see the data store's lines above)";
      return false;
    }
  }
  if (!m_connection->Connect()) {
    error = "could not open the database: " + m_connection->GetLastError();
    DropConnectionLocked();
    return false;
  }
  const DbQueryResult version = m_connection->Query("SELECT version FROM schema_version");
  if (version.code != 0 || version.rows.empty() || version.rows[0].empty() ||
      !std::holds_alternative<int64_t>(version.rows[0][0])) {
    // A query that worked but gave no usable number, or a missing table, means a foreign or empty
    // database, which no retry would change. Other errors, such as a lock held elsewhere, may
    // pass.
    if (version.code == 0 || version.error.find("no such table") != std::string::npos) {
      m_refused = true;
      error = "the database has no schema version; it is left alone";
    } else {
      error = "could not read the schema version: " + version.error;
    }
    DropConnectionLocked();
    return false;
  }
  const int64_t found = std::get<int64_t>(version.rows[0][0]);
  if (found > kHistorySchemaVersion || found < 1) {
    m_refused = true;
    error = "the database has schema version " + std::to_string(found) + ", this server knows " +
            std::to_string(kHistorySchemaVersion) + "; it is left alone";
    DropConnectionLocked();
    return false;
  }
  if (found < kHistorySchemaVersion && !MigrateLocked(found, error)) {
    DropConnectionLocked();
    return false;
  }
  m_schema_checked = true;
  return true;
}

// The script raises schema_version in the same transaction as the table change, so the two cannot
// disagree. If it fails part way, its transaction can still be open; the caller then drops the
// connection instead of using it further.
bool HistoryStore::MigrateLocked(int64_t from, std::string& error) {
  if (from == 1) {
    if (m_connection->Execute(kMigrateFrom1) != 0) {
      error = "could not migrate the schema from version 1: " + m_connection->GetLastError();
      return false;
    }
    CALM_LOG(kLogTrace, "The database schema was migrated from version 1 to " +
                            std::to_string(kHistorySchemaVersion));
    return true;
  }
  error = "no migration from schema version " + std::to_string(from);
  return false;
}

bool HistoryStore::TrimLocked(std::string& error) {
  if (m_options.journal_keep_days == 0) return true;
  // With 90 days the cutoff lies 90 * 86,400 = 7,776,000 seconds before now.
  const std::time_t cutoff =
      m_wall_clock() - static_cast<std::time_t>(m_options.journal_keep_days) * kSecondsPerDay;
  const std::vector<DbValue> parameters{Text(DbTime(cutoff))};
  return RunLocked(kTrimJournal, parameters, error) && RunLocked(kTrimClients, parameters, error);
}

// No value means failure, an empty list a database without devices. The repair of old rows, the
// trim and both reads share one transaction, so the two lists fit each other and a failure leaves
// the rows as they were.
std::optional<std::vector<DeviceRecord>> HistoryStore::LoadLocked(std::string& error) {
  if (!RunLocked("BEGIN IMMEDIATE", {}, error)) return std::nullopt;
  auto fail = [&]() -> std::optional<std::vector<DeviceRecord>> {
    // The rollback's own error goes to a throwaway string, so that the first failure stays in
    // `error`.
    std::string ignored;
    RunLocked("ROLLBACK", {}, ignored);
    return std::nullopt;
  };
  // Rows the previous run left connected: it ended without finding them lost, at the latest time
  // the database knows of.
  const DbQueryResult latest = m_connection->Query(kLatestTime);
  if (latest.code != 0) {
    error = latest.error;
    return fail();
  }
  if (!latest.rows.empty() && !latest.rows[0].empty() &&
      std::holds_alternative<std::string>(latest.rows[0][0])) {
    const std::vector<DbValue> at{latest.rows[0][0]};
    if (!RunLocked("UPDATE devices SET connected = 0, last_lost = ?1 WHERE connected = 1", at,
                   error) ||
        !RunLocked("UPDATE clients SET connected = 0, last_lost = ?1 WHERE connected = 1", at,
                   error)) {
      return fail();
    }
  }
  // The trim follows the repair, which gives left-over clients the last_lost they need to be
  // trimmed, and precedes the reads, so that no expired client is loaded.
  if (!TrimLocked(error)) return fail();
  const DbQueryResult devices = m_connection->Query(kSelectDevices);
  const DbQueryResult clients = m_connection->Query(kSelectClients);
  if (devices.code != 0 || clients.code != 0) {
    error = devices.code != 0 ? devices.error : clients.error;
    return fail();
  }
  if (!RunLocked("COMMIT", {}, error)) return fail();

  std::vector<DeviceRecord> records;
  std::unordered_map<DeviceId, size_t> index;
  records.reserve(devices.rows.size());
  for (const auto& row : devices.rows) {
    const auto id = ParseDeviceIdHex(Str(row.at(0)));
    if (!id) continue;
    DeviceRecord record;
    record.device_id = *id;
    record.number = static_cast<uint32_t>(Int(row.at(1)));
    record.short_text = Str(row.at(2));
    record.short_high = static_cast<uint32_t>(Int(row.at(3)));
    record.short_low = static_cast<uint32_t>(Int(row.at(4)));
    record.ip = Str(row.at(5));
    record.peer_info = Str(row.at(6));
    record.first_connect = ParseDbTime(Str(row.at(7)));
    record.last_connect = ParseDbTime(Str(row.at(8)));
    record.last_lost = ParseDbTime(Str(row.at(9)));
    record.connected = false;
    record.password_digest = Str(row.at(11));
    // Entered before the push, while size() is still the position the record is about to take.
    index.emplace(*id, records.size());
    records.push_back(std::move(record));
  }
  for (const auto& row : clients.rows) {
    const auto id = ParseDeviceIdHex(Str(row.at(0)));
    if (!id) continue;
    const auto found = index.find(*id);
    // A client whose device was not loaded has nowhere to go and is left out.
    if (found == index.end()) continue;
    ClientRecord client;
    client.device_id = *id;
    client.peer_info = Str(row.at(1));
    client.peer_info_copy = client.peer_info;
    client.client_key = Blob(row.at(2));
    client.connected_at = ParseDbTime(Str(row.at(3)));
    client.last_lost = ParseDbTime(Str(row.at(4)));
    client.connected = false;
    records[found->second].clients.emplace(client.peer_info, std::move(client));
  }
  return records;
}

// Writes the batch as one transaction: either all of it is stored, except rows that break a
// constraint, or none. The batch is const because the caller needs it whole for PutBack.
bool HistoryStore::WriteBatchLocked(const HistoryQueue::Batch& batch, bool trim,
                                    std::string& error) {
  if (!RunLocked("BEGIN IMMEDIATE", {}, error)) return false;
  uint64_t skipped = 0;
  // Returns true for a refused row as well: putting the batch back for it would make the same row
  // fail again each time and hold up all that follows.
  auto run = [&](const char* sql, const std::vector<DbValue>& parameters) {
    bool constraint = false;
    std::string row_error;
    if (RunLocked(sql, parameters, row_error, &constraint)) return true;
    if (constraint) {
      // Only this statement was undone; the transaction goes on without the row.
      ++skipped;
      return true;
    }
    error = row_error;
    return false;
  };
  bool ok = true;
  for (const RecordEvent& record : batch.records) {
    if (const auto* device = std::get_if<DeviceRecord>(&record)) {
      ok = run(kUpsertDevice, DeviceParameters(*device));
    } else if (const auto* client = std::get_if<ClientRecord>(&record)) {
      ok = run(kUpsertClient, ClientParameters(*client));
    } else {
      const std::vector<DbValue> id{Text(DeviceIdHex(std::get<ForgottenDevice>(record).device_id))};
      ok = run(kDeleteClients, id) && run(kDeleteDevice, id);
    }
    if (!ok) break;
  }
  LineTime line_time;
  for (size_t i = 0; ok && i < batch.journal.size(); ++i) {
    ok = run(kInsertJournal, JournalParameters(batch.journal[i], line_time));
  }
  if (ok && trim) ok = TrimLocked(error);
  if (ok) ok = RunLocked("COMMIT", {}, error);
  // COMMIT itself can fail, on a busy database for example, with the transaction still open, so
  // that case is rolled back too.
  if (!ok) {
    std::string ignored;
    RunLocked("ROLLBACK", {}, ignored);
    return false;
  }
  if (skipped != 0) {
    CALM_LOG(kLogError, std::to_string(skipped) +
                            " history events were refused by the database's constraints and are "
                            "not kept");
  }
  // Counted only after the commit, so that a batch that is retried does not count its refused rows
  // twice.
  std::lock_guard lock(m_mutex);
  m_stats.skipped += skipped;
  return true;
}

// No value has three causes: the store was already started, the database was refused, or the read
// failed. In the last case the store runs all the same, and writing is first tried after the first
// retry delay.
std::optional<std::vector<DeviceRecord>> HistoryStore::Start() {
  {
    std::lock_guard lock(m_mutex);
    if (m_mode != Mode::kStopped) return std::nullopt;
  }
  std::optional<std::vector<DeviceRecord>> loaded;
  std::string error;
  bool refused = false;
  {
    std::lock_guard write(m_write_mutex);
    m_refused = false;
    if (EnsureConnectionLocked(error)) loaded = LoadLocked(error);
    if (!loaded && m_schema_checked) DropConnectionLocked();
    refused = m_refused;
  }
  const auto now = Steady::now();
  {
    std::lock_guard lock(m_mutex);
    m_next_trim = now + m_options.trim_interval;
    if (refused) {
      m_mode = Mode::kOff;
    } else {
      m_mode = Mode::kRunning;
      if (!loaded) {
        // m_active stays set through the wait, which keeps Push from posting a task before
        // m_retry_at; Tick ends the wait.
        m_active = true;
        m_waiting_retry = true;
        m_backoff = m_options.first_retry;
        m_retry_at = now + m_backoff;
      }
    }
  }
  if (refused) {
    CALM_LOG(kLogError, "The history is not kept in the database for this run: " + error);
    return std::nullopt;
  }
  if (!loaded) {
    ReportFailure("the history could not be read: " + error, m_options.first_retry);
  } else {
    size_t clients = 0;
    for (const auto& record : *loaded) clients += record.clients.size();
    CALM_LOG(kLogTrace, "History read from the database: " + std::to_string(loaded->size()) +
                            " devices, " + std::to_string(clients) + " clients");
  }
  // The weak pointer lets the store be destroyed while the timer lives; a late tick then does
  // nothing.
  Weak weak = weak_from_this();
  try {
    m_timer = GlobalTimer::StartTimer(static_cast<uint64_t>(m_options.tick.count()), [weak] {
      if (auto self = weak.lock()) self->Tick();
    });
  } catch (const std::exception& start_error) {
    CALM_LOG(kLogError,
             std::string("No timer for the history writer's retries: ") + start_error.what());
  }
  return loaded;
}

// Events are discarded without notice unless the store is running. m_mutex is held across the
// queue's Push, so that after Stop has changed the mode nothing more can enter the queue behind
// its final drain.
void HistoryStore::Push(std::vector<RecordEvent>&& records, std::vector<JournalEvent>&& journal) {
  if (records.empty() && journal.empty()) return;
  bool post = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_mode != Mode::kRunning) return;
    const size_t queued = m_queue.Push(std::move(records), std::move(journal));
    // With a batch_limit of 500, 499 queued events wait for the tick and the 500th posts a task at
    // once. m_active, set under the same lock, keeps a second caller from posting another.
    if (!m_active && queued >= m_options.batch_limit) {
      m_active = true;
      post = true;
    }
  }
  if (post) PostWrite();
}

// The caller has set m_active and must not hold m_mutex, which the failure path takes.
void HistoryStore::PostWrite() {
  Weak weak = weak_from_this();
  try {
    GlobalExecutor::MovePostToThreadPool(true, [weak] {
      if (auto self = weak.lock()) self->WriteTask();
    });
  } catch (const std::exception&) {
    // The tick tries again.
    std::lock_guard lock(m_mutex);
    m_active = false;
  }
}

void HistoryStore::Tick() {
  bool post = false;
  {
    std::lock_guard lock(m_mutex);
    if (m_mode != Mode::kRunning) return;
    const auto now = Steady::now();
    if (m_waiting_retry) {
      if (now < m_retry_at) return;
      m_waiting_retry = false;
      post = true;
    } else if (!m_active &&
               (m_queue.Size() != 0 || (m_options.journal_keep_days != 0 && now >= m_next_trim))) {
      // Reached also with an empty queue when a trim is due, so that old lines go even if the hub
      // is silent.
      m_active = true;
      post = true;
    }
  }
  if (post) PostWrite();
}

void HistoryStore::WriteTask() {
  // Held until a failed batch is back in the queue, so that Stop never drains the queue while
  // events are still in hand here.
  std::unique_lock write(m_write_mutex);
  bool trim = false;
  {
    std::lock_guard lock(m_mutex);
    // The mode is read after the write lock is won: Stop may have drained the queue and closed the
    // connection while this task waited.
    if (m_mode != Mode::kRunning) {
      m_active = false;
      return;
    }
    trim = m_options.journal_keep_days != 0 && Steady::now() >= m_next_trim;
  }
  std::string error;
  bool ok = EnsureConnectionLocked(error);
  const bool refused = m_refused;
  HistoryQueue::Batch batch;
  if (ok) {
    batch = m_queue.Take(m_options.batch_limit);
    if (!batch.Empty() || trim) ok = WriteBatchLocked(batch, trim, error);
    if (!ok) {
      DropConnectionLocked();
      // Putting back can take the queue over its capacity; the journal lines dropped for it are
      // counted and reported below.
      m_queue.PutBack(std::move(batch));
      batch = {};
    }
  }
  write.unlock();
  ReportDropped(m_queue.TakeDropped());

  bool again = false;
  bool recovered = false;
  std::chrono::milliseconds retry_in{0};
  {
    std::lock_guard lock(m_mutex);
    const auto now = Steady::now();
    if (refused) {
      m_mode = Mode::kOff;
      m_active = false;
    } else if (!ok) {
      ++m_stats.failures;
      // The wait doubles up to max_retry: with 1 s and 5 s it runs 1, 2, 4, 5, 5. m_active stays
      // set meanwhile.
      m_backoff = m_backoff.count() == 0 ? m_options.first_retry
                                         : std::min(m_backoff * 2, m_options.max_retry);
      retry_in = m_backoff;
      m_waiting_retry = true;
      m_retry_at = now + m_backoff;
    } else {
      if (!batch.Empty()) {
        ++m_stats.batches;
        m_stats.written += batch.Size();
      }
      // A trim that failed stays due and goes with the next attempt.
      if (trim) m_next_trim = now + m_options.trim_interval;
      m_backoff = std::chrono::milliseconds(0);
      // A pass that wrote nothing proves nothing about the database: the failure stays reported.
      if (!batch.Empty() || trim) {
        recovered = m_failing;
        m_failing = false;
        m_unreported_failures = 0;
      }
      // One task writes one batch. With more queued, m_active stays set and another task is
      // posted, so the pool thread is given back between batches.
      if (m_queue.Size() != 0) {
        again = true;
      } else {
        m_active = false;
      }
    }
  }
  if (refused) {
    CALM_LOG(kLogError, "The history is no longer kept in the database for this run: " + error);
    // The mode is off, so nothing more comes in; taking a batch larger than the queue and
    // discarding it frees the events.
    m_queue.Take(m_options.queue_capacity + m_queue.Size());
    return;
  }
  if (!ok) {
    ReportFailure(error, retry_in);
    return;
  }
  if (recovered) CALM_LOG(kLogTrace, "The history is written to the database again");
  if (again) PostWrite();
}

void HistoryStore::ReportFailure(const std::string& error, std::chrono::milliseconds retry_in) {
  std::string line;
  {
    std::lock_guard lock(m_mutex);
    const auto now = Steady::now();
    // The first failure after a success is logged at once, later ones at most once per
    // error_interval. After 3 silent failures the next line reports 4, its own included.
    ++m_unreported_failures;
    if (m_failing && now - m_last_error_line < m_options.error_interval) return;
    line = "The history could not be written to the database: " + error + "; tried again in " +
           std::to_string(retry_in.count()) + " ms";
    if (m_unreported_failures > 1) {
      line += " (" + std::to_string(m_unreported_failures) + " failures since the last line)";
    }
    m_failing = true;
    m_last_error_line = now;
    m_unreported_failures = 0;
  }
  CALM_LOG(kLogError, line);
}

void HistoryStore::ReportDropped(uint64_t dropped) {
  if (dropped == 0) return;
  {
    std::lock_guard lock(m_mutex);
    m_stats.dropped += dropped;
  }
  CALM_LOG(kLogWarning,
           std::to_string(dropped) + " journal events were dropped: the history queue was full");
}

// The order matters: the timer goes first, then the mode changes so that Push and waiting tasks
// turn away, then m_write_mutex waits out a task at work, and the rest is written by this thread.
void HistoryStore::Stop() {
  if (m_timer != 0) {
    try {
      GlobalTimer::KillTimer(m_timer);
    } catch (const std::exception&) {
    }
    m_timer = 0;
  }
  bool was_running = false;
  {
    std::lock_guard lock(m_mutex);
    // Only a running store drains its queue, so a second Stop writes nothing.
    was_running = m_mode == Mode::kRunning;
    m_mode = Mode::kStopped;
    m_waiting_retry = false;
  }
  std::lock_guard write(m_write_mutex);
  size_t lost = 0;
  std::string error;
  while (was_running && m_queue.Size() != 0) {
    if (!EnsureConnectionLocked(error)) {
      lost = m_queue.Size();
      break;
    }
    HistoryQueue::Batch batch = m_queue.Take(m_options.batch_limit);
    if (!WriteBatchLocked(batch, false, error)) {
      // With a failed batch of 500 and 120 events still queued, 620 are lost; nothing is retried
      // during the stop.
      lost = batch.Size() + m_queue.Size();
      break;
    }
    std::lock_guard lock(m_mutex);
    ++m_stats.batches;
    m_stats.written += batch.Size();
  }
  if (lost != 0) {
    // `lost` is at least the queue's size, so this empties the queue before a later Start.
    m_queue.Take(lost);
    CALM_LOG(kLogError, std::to_string(lost) +
                            " history events could not be written to the database before the "
                            "stop: " +
                            error);
  }
  ReportDropped(m_queue.TakeDropped());
  DropConnectionLocked();
  std::lock_guard lock(m_mutex);
  m_active = false;
}

// Stays true while writes fail and are retried, since the mode is still running.
bool HistoryStore::Enabled() const {
  std::lock_guard lock(m_mutex);
  return m_mode == Mode::kRunning;
}

HistoryStore::Stats HistoryStore::GetStats() const {
  std::lock_guard lock(m_mutex);
  return m_stats;
}

bool HistoryStore::Failing() const {
  std::lock_guard lock(m_mutex);
  return m_failing;
}

// m_active covers a batch in hand and the wait for a retry, so a store waiting to try again is not
// idle even with nothing queued.
bool HistoryStore::Idle() const {
  std::lock_guard lock(m_mutex);
  return !m_active && m_queue.Size() == 0;
}

// Asks the source for a connection for this call and does not take m_write_mutex, so a page does
// not wait on that lock for a batch being written. When the store is not running, the page keeps
// its default status.
JournalPage HistoryStore::ReadJournal(const JournalQuery& query) {
  JournalPage page;
  {
    std::lock_guard lock(m_mutex);
    if (m_mode != Mode::kRunning) return page;
  }
  page.status = JournalPage::Status::kFailed;
  std::string error;
  try {
    const auto connection = m_source ? m_source() : nullptr;
    if (!connection) {
      error = "no database connection";
    } else if (!connection->Connect()) {
      error = "could not open the database: " + connection->GetLastError();
    } else {
      page.entries = ReadJournalPage(*connection, query, error);
      if (error.empty()) page.status = JournalPage::Status::kOk;
    }
  } catch (const std::exception& exception) {
    error = exception.what();
  }
  if (page.status == JournalPage::Status::kOk) return page;
  page.entries.clear();
  {
    std::lock_guard lock(m_mutex);
    const auto now = Steady::now();
    // The default time point means that no read error has been logged so far.
    if (m_last_read_error != Steady::time_point{} &&
        now - m_last_read_error < m_options.error_interval) {
      return page;
    }
    m_last_read_error = now;
  }
  CALM_LOG(kLogError, "The journal could not be read from the database: " + error);
  return page;
}

// Returns at most query.limit entries, oldest first, without the cursor's own id. `after` wins
// when both cursors are given, and with neither the newest entries come. With ids 1 to 10 and a
// limit of 3, no cursor gives 8, 9, 10, and `before` 8 gives 5, 6, 7.
std::vector<JournalEntry> ReadJournalPage(CnDbConnectionInterface& connection,
                                          const JournalQuery& query, std::string& error) {
  constexpr const char* kForward =
      "SELECT id, event_time, kind, gate, device_id, ip, text FROM journal_events "
      "WHERE id > ?1 ORDER BY id LIMIT ?2";
  constexpr const char* kBackward =
      "SELECT id, event_time, kind, gate, device_id, ip, text FROM journal_events "
      "WHERE id < ?1 ORDER BY id DESC LIMIT ?2";
  const bool forward = query.after.has_value();
  const int64_t cursor =
      forward ? *query.after : query.before.value_or(std::numeric_limits<int64_t>::max());
  const DbQueryResult result = connection.QueryWithParameters(
      forward ? kForward : kBackward, {cursor, static_cast<int64_t>(query.limit)});
  std::vector<JournalEntry> entries;
  if (result.code != 0) {
    error = result.error.empty() ? "SQLite code " + std::to_string(result.code) : result.error;
    return entries;
  }
  entries.reserve(result.rows.size());
  for (const auto& row : result.rows) {
    if (row.size() < 7) continue;
    JournalEntry entry;
    entry.id = Int(row[0]);
    entry.time = ParseDbTime(Str(row[1]));
    entry.kind = Str(row[2]);
    entry.gate = Str(row[3]);
    // A NULL device reads as empty text, which is no valid id, so the entry has no device.
    entry.device = ParseDeviceIdHex(Str(row[4]));
    entry.ip = Str(row[5]);
    entry.text = Str(row[6]);
    entries.push_back(std::move(entry));
  }
  // The backward query runs newest first so that LIMIT keeps the entries nearest the cursor;
  // reversing them restores ascending order.
  if (!forward) std::reverse(entries.begin(), entries.end());
  return entries;
}

}  // namespace calm_nest::connection_hub
