// The history writer and reader against a real SQLite database in a temporary directory, with the
// core's pools and timers running in-process.
#include "history_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/db_connection_interface.h"
#include "db_connection.h"
#include "device_history.h"
#include "history_event.h"
#include "history_queue.h"
#include "in_process_core.h"
#include "sqlite_connection.h"
#include "temp_dir.h"

namespace calm_nest::connection_hub {
namespace {

using namespace std::chrono_literals;

// An upper limit, not a delay: WaitUntil returns as soon as its condition holds, so a passing test
// rarely gets near it.
constexpr auto kWait = 10s;

// Reads the schema from the source tree, so the tests run against the script itself and not a
// copy. Binary mode keeps the bytes unchanged. A file that can't be opened gives an empty string,
// not an error here.
std::string ShippedScript() {
  std::ifstream in(std::string(CALMNEST_SOURCE_DIR) + "/database/create_db.sql", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The schema as version 1 had it: fewer journal kinds.
std::string VersionOneScript() {
  std::string script = ShippedScript();
  // Must match the script character for character. If the text is not found, find returns npos and
  // erase throws std::out_of_range, so a reworded schema stops the test instead of quietly giving
  // a wrong version 1.
  const std::string wider = ", 'client_refused', 'other'";
  script.erase(script.find(wider), wider.size());
  // The 8 characters replaced are "SELECT 2"; the " WHERE" after them is only there to pick the
  // right SELECT and stays in the script.
  script.replace(script.find("SELECT 2 WHERE"), 8, "SELECT 1");
  return script;
}

// Polls every 5 ms on the calling thread. The condition is tried once more after the deadline, so
// one that came true during the last sleep still counts.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Byte i is seed * 11 + i, cut to 8 bits: seed 1 gives 11, 12, 13 and so on. As 11 is odd, the
// first byte differs for every seed, so two seeds never give the same id.
DeviceId Device(uint8_t seed) {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed * 11 + i);
  return id;
}

// A local time on 2026-12-14: tm counts months from 0 and years from 1900. With tm_isdst at -1,
// mktime decides about daylight saving itself, and it also fills in the weekday and day of the
// year.
std::tm Time(int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = 2026 - 1900;
  time.tm_mon = 11;
  time.tm_mday = 14;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  time.tm_isdst = -1;
  std::mktime(&time);
  return time;
}

// A connected device whose times carry the seed as their seconds, so seed 1 first connected at
// 10:00:01 and a mixed-up row shows. last_lost is left at its default, meaning never lost.
DeviceRecord DeviceRow(uint8_t seed, uint32_t number, const std::string& peer_info) {
  DeviceRecord record;
  record.device_id = Device(seed);
  record.short_text = std::to_string(record.device_id.ShortForm());
  record.number = number;
  // The address is the text before the first colon. Without a colon, find gives npos and the whole
  // text becomes the address.
  record.ip = peer_info.substr(0, peer_info.find(':'));
  record.peer_info = peer_info;
  record.first_connect = Time(10, 0, seed);
  record.last_connect = Time(11, 0, seed);
  record.short_high = record.device_id.ShortHigh();
  record.short_low = record.device_id.ShortLow();
  record.connected = true;
  record.password_digest = std::string(64, 'a');
  return record;
}

// A connected client of Device(seed). Several clients of one device need different peer_info
// values, because the device and peer_info together decide which row an update belongs to.
ClientRecord ClientRow(uint8_t seed, const std::string& peer_info) {
  ClientRecord record;
  record.device_id = Device(seed);
  // The zero and 0xff bytes show whether the key is stored as binary: handling it as a C string
  // would cut it after the first byte.
  record.client_key = {0x01, 0x00, 0xff, seed};
  record.peer_info = peer_info;
  record.peer_info_copy = peer_info;
  record.connected_at = Time(12, 0, seed);
  record.connected = true;
  return record;
}

// Sets no kind, device or address. The kind and address the tests later find in the database were
// worked out from the text.
JournalEvent Journal(const std::string& text, std::time_t time) {
  JournalEvent event;
  event.time = time;
  event.text = text;
  return event;
}

// Gives each test its own temporary directory, database path and running core. The database file
// itself doesn't exist until the test calls CreateDatabase, which lets a test pick the schema it
// starts from.
class HistoryStoreTest : public ::testing::Test {
 protected:
  // Retries and ticks come within tens of milliseconds, so a test can wait for several failed
  // writes and still end quickly.
  HistoryStoreTest() {
    m_settings.name = (m_dir.Path() / "history.db").string();
    m_options.first_retry = 20ms;
    m_options.max_retry = 40ms;
    m_options.tick = 10ms;
  }

  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, so
  // the calling test runs on and fails again at its next database step.
  void CreateDatabase(const std::string& script) {
    sqlite::SqLiteConnection creator;
    ASSERT_TRUE(creator.CreateDatabase(m_settings));
    ASSERT_EQ(creator.Execute(script), 0);
  }

  // Builds a new connection object on each call, so the store and the test's own queries never
  // share one. Tests that use it directly call Connect first.
  std::shared_ptr<CnDbConnectionInterface> Open() {
    return std::make_shared<data_store::DbConnection>(m_settings,
                                                      std::make_shared<sqlite::SqLiteConnection>());
  }

  // The store calls the lambda when it needs a connection, and the lambda holds `this`, so the
  // store must not outlive the fixture. Changes to m_options have to be made before this call.
  std::shared_ptr<HistoryStore> MakeStore() {
    return std::make_shared<HistoryStore>(m_options, [this] { return Open(); });
  }

  // A separate connection, as another reader of the file would have.
  DbQueryResult Query(const std::string& sql) {
    // EXPECT and not ASSERT, since a function that returns a value can't use ASSERT. After a
    // failed Connect the query is still tried.
    auto connection = Open();
    EXPECT_TRUE(connection->Connect());
    return connection->Query(sql);
  }

  // The name is pasted into the SQL, so pass only literal table names. If the query fails and
  // gives no rows, at() throws and the test fails there.
  int64_t Count(const std::string& table) {
    return std::get<int64_t>(Query("SELECT count(*) FROM " + table).rows.at(0).at(0));
  }

  // Declared first and so destroyed last: the core is still there while the other members are torn
  // down.
  test::InProcessCore m_core;
  test::TempDir m_dir;
  DbSettings m_settings;
  HistoryStore::Options m_options;
};

TEST_F(HistoryStoreTest, WritesRecordsAndJournalAndReadsThemBackAfterARestart) {
  CreateDatabase(ShippedScript());
  auto store = MakeStore();
  const auto loaded = store->Start();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->empty());

  // The three rows cover the cases checked below: a device left connected, a device lost before
  // the stop, and a client that hangs on the first device.
  DeviceRecord first = DeviceRow(1, 0, "10.0.0.1:4000");
  DeviceRecord second = DeviceRow(2, 1, "10.0.0.2:4001");
  ClientRecord client = ClientRow(1, "10.0.0.9:5000");
  const std::time_t now = std::time(nullptr);
  store->Push({first, second, client},
              {Journal("12:00:00 - Device ID: [1, 2], 10.0.0.1 connected.\n", now)});
  // The second device is found lost: its later row replaces the first.
  second.connected = false;
  second.last_lost = Time(13, 0, 0);
  store->Push({second}, {});
  // Push only queues; the rows are written in the background. Reading before the store is idle
  // could find the tables still empty.
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  store->Stop();

  const DbQueryResult devices = Query(
      "SELECT device_id, number, ip, peer_info, first_connect, last_lost, connected, "
      "password_digest FROM devices ORDER BY number");
  ASSERT_EQ(devices.rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(devices.rows[0][0]), DeviceIdHex(Device(1)));
  EXPECT_EQ(std::get<std::string>(devices.rows[0][2]), "10.0.0.1");
  EXPECT_EQ(std::get<std::string>(devices.rows[0][3]), "10.0.0.1:4000");
  EXPECT_EQ(std::get<std::string>(devices.rows[0][4]), "2026-12-14 10:00:01");
  // Device 1 was never lost. Its untouched last_lost arrives as SQL NULL, which the query result
  // shows as monostate, and not as a date made from zeros.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(devices.rows[0][5]));
  // Stopping the store doesn't mark devices as lost: the row still says connected, and it is the
  // next Start that clears it.
  EXPECT_EQ(std::get<int64_t>(devices.rows[0][6]), 1);
  EXPECT_EQ(std::get<std::string>(devices.rows[0][7]), std::string(64, 'a'));
  EXPECT_EQ(std::get<std::string>(devices.rows[1][5]), "2026-12-14 13:00:00");
  EXPECT_EQ(std::get<int64_t>(devices.rows[1][6]), 0);
  EXPECT_EQ(Count("clients"), 1);
  const DbQueryResult journal = Query("SELECT kind, device_id, ip, text FROM journal_events");
  ASSERT_EQ(journal.rows.size(), 1u);
  // The event was pushed with nothing but a time and a text, so the kind and the address were
  // taken from the words of the line.
  EXPECT_EQ(std::get<std::string>(journal.rows[0][0]), "device_admitted");
  EXPECT_EQ(std::get<std::string>(journal.rows[0][2]), "10.0.0.1");

  // The next run reads everything back, nothing connected; the device left connected is marked
  // lost at the latest time the database knew of (the client's connection at 12:00:01).
  auto next = MakeStore();
  const auto again = next->Start();
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 2u);
  const DeviceRecord& read = again->at(0);
  EXPECT_EQ(read.device_id, Device(1));
  EXPECT_EQ(read.number, 0u);
  EXPECT_FALSE(read.connected);
  EXPECT_EQ(DbTime(read.first_connect), "2026-12-14 10:00:01");
  EXPECT_EQ(DbTime(read.last_connect), "2026-12-14 11:00:01");
  EXPECT_EQ(read.password_digest, std::string(64, 'a'));
  EXPECT_EQ(read.short_high, Device(1).ShortHigh());
  ASSERT_EQ(read.clients.size(), 1u);
  // The loaded clients are keyed by their peer_info, and each sits in the record of its own
  // device.
  const ClientRecord& read_client = read.clients.at("10.0.0.9:5000");
  EXPECT_EQ(read_client.client_key, (std::vector<uint8_t>{0x01, 0x00, 0xff, 1}));
  EXPECT_FALSE(read_client.connected);
  EXPECT_EQ(again->at(1).number, 1u);
  EXPECT_EQ(DbTime(again->at(1).last_lost), "2026-12-14 13:00:00");
  // Start cleared the flag in the database too, not just in the records it returned: nothing has
  // been pushed to this store.
  EXPECT_EQ(
      std::get<int64_t>(Query("SELECT count(*) FROM devices WHERE connected = 1").rows.at(0).at(0)),
      0);
  next->Stop();
}

TEST_F(HistoryStoreTest, HostileTextIsStoredExactlyAsGiven) {
  CreateDatabase(ShippedScript());
  auto store = MakeStore();
  ASSERT_TRUE(store->Start().has_value());
  // The texts try to end a quoted string, carry a zero byte, use UTF-8 sequences of up to four
  // bytes and look like bound parameters. The length 8 is needed for the third: without it the
  // string would end at the zero byte, after "nul".
  const std::vector<std::string> hostile = {
      "'); DROP TABLE devices; --",    "\" OR 1=1 --",      std::string("nul\0byte", 8),
      "Устройство ☃ \xF0\x9F\x94\xA5", "?1 ?2 :name @x $y",
  };
  // This text has no colon, so it becomes the device's address as well as its peer_info.
  std::vector<RecordEvent> records{DeviceRow(3, 0, hostile[0])};
  std::vector<JournalEvent> journal;
  for (size_t i = 0; i < hostile.size(); ++i) {
    // All these clients belong to one device. They stay separate rows because their peer_info
    // differs.
    records.push_back(ClientRow(3, hostile[i]));
    journal.push_back(Journal(hostile[i], std::time(nullptr)));
  }
  store->Push(std::move(records), std::move(journal));
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  store->Stop();

  EXPECT_EQ(std::get<std::string>(Query("SELECT peer_info FROM devices").rows.at(0).at(0)),
            hostile[0]);
  // Rows are written in the order they were pushed, so sorting by id makes row i belong to
  // hostile[i].
  const DbQueryResult clients = Query("SELECT peer_info FROM clients ORDER BY id");
  const DbQueryResult texts = Query("SELECT text, kind FROM journal_events ORDER BY id");
  ASSERT_EQ(clients.rows.size(), hostile.size());
  ASSERT_EQ(texts.rows.size(), hostile.size());
  for (size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(std::get<std::string>(clients.rows[i][0]), hostile[i]);
    EXPECT_EQ(std::get<std::string>(texts.rows[i][0]), hostile[i]);
    EXPECT_EQ(std::get<std::string>(texts.rows[i][1]), "other");
  }
}

TEST_F(HistoryStoreTest, ANewerSchemaIsLeftAloneAndSwitchesTheStoreOff) {
  std::string script = ShippedScript();
  // Makes the database claim version 3, one more than the store knows, while its tables stay as
  // shipped.
  script.replace(script.find("SELECT 2 WHERE"), 8, "SELECT 3");
  CreateDatabase(script);
  std::ifstream before_file(m_settings.name, std::ios::binary);
  const std::string before(std::istreambuf_iterator<char>(before_file), {});

  auto store = MakeStore();
  EXPECT_FALSE(store->Start().has_value());
  // A refused schema is final for this store. Compare the unreachable database further down, where
  // Start also returns nothing but the store stays enabled and keeps trying.
  EXPECT_FALSE(store->Enabled());
  // With the store off, pushed events are discarded and not queued: the store is idle at once, and
  // the devices table is still empty at the end.
  store->Push({DeviceRow(1, 0, "10.0.0.1:1")}, {});
  EXPECT_TRUE(store->Idle());
  store->Stop();
  EXPECT_TRUE(m_core.HasLog("schema version 3, this server knows 2"));
  EXPECT_EQ(Count("devices"), 0);
  EXPECT_EQ(std::get<int64_t>(Query("SELECT version FROM schema_version").rows.at(0).at(0)), 3);
}

TEST_F(HistoryStoreTest, VersionOneIsMigratedKeepingRowsAndTheJournalCursor) {
  CreateDatabase(VersionOneScript());
  {
    // The connection lives only in this block, so it is released before the store opens the file
    // and migrates it.
    auto connection = Open();
    ASSERT_TRUE(connection->Connect());
    // Row 9 is inserted and deleted again, so the highest id left is 5 while the highest one
    // handed out is 9. A migration that copied just the rows would go on with 6, and a reader
    // whose cursor stood at 9 would miss the new lines.
    ASSERT_EQ(connection->Execute("INSERT INTO journal_events (id, event_time, kind, text) VALUES "
                                  "(5, '2026-12-14 09:00:00', 'auth_timeout', 'authProcTimeout'), "
                                  "(9, '2026-12-14 09:00:01', 'system_stopped', 'gone');"
                                  "DELETE FROM journal_events WHERE id = 9;"),
              0);
    // Version 1 refuses the kinds added later.
    EXPECT_NE(connection->Execute("INSERT INTO journal_events (event_time, kind, text) VALUES "
                                  "('2026-12-14 09:00:02', 'other', 'x')"),
              0);
  }
  auto store = MakeStore();
  ASSERT_TRUE(store->Start().has_value());
  // This text is filed as 'other', a kind the version 1 table has just refused, so the line can
  // only be stored if the migration widened the allowed kinds.
  store->Push({}, {Journal("something new", std::time(nullptr))});
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  store->Stop();

  EXPECT_EQ(std::get<int64_t>(Query("SELECT version FROM schema_version").rows.at(0).at(0)), 2);
  const DbQueryResult rows = Query("SELECT id, kind FROM journal_events ORDER BY id");
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(rows.rows[0][0]), 5);
  // Id 9 was handed out before the migration; no later line gets it again.
  EXPECT_EQ(std::get<int64_t>(rows.rows[1][0]), 10);
  EXPECT_EQ(std::get<std::string>(rows.rows[1][1]), "other");
}

TEST_F(HistoryStoreTest, AnUnreachableDatabaseKeepsEventsQueuedAndWritesThemInOneBatchLater) {
  CreateDatabase(ShippedScript());
  // Atomic because the store may call the factory on its own threads while the test changes the
  // flag. It is declared before the store, so it outlives the lambda that refers to it.
  std::atomic<bool> reachable{false};
  auto store = std::make_shared<HistoryStore>(
      m_options,
      [&]() -> std::shared_ptr<CnDbConnectionInterface> { return reachable ? Open() : nullptr; });
  // Without a connection there is no history to return, but the store stays enabled: events pushed
  // from now on are kept for a later write.
  EXPECT_FALSE(store->Start().has_value());
  EXPECT_TRUE(store->Enabled());
  std::vector<JournalEvent> journal;
  for (int i = 0; i < 300; ++i) {
    journal.push_back(Journal("line " + std::to_string(i), std::time(nullptr)));
  }
  store->Push({DeviceRow(1, 0, "10.0.0.1:1"), ClientRow(1, "10.0.0.2:2")}, std::move(journal));
  // Three failures show that the events survive repeated attempts, and give the check on the log
  // several chances to find a second line.
  ASSERT_TRUE(WaitUntil([&] { return store->GetStats().failures >= 3; }));
  EXPECT_EQ(Count("journal_events"), 0);
  // Repeated failures within the interval give one ERROR line.
  EXPECT_EQ(m_core.CountLogs("The history could not be written to the database"), 1u);

  reachable = true;
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  const HistoryStore::Stats stats = store->GetStats();
  // Failed attempts count neither as batches nor as written events. The 302 are the 300 journal
  // lines, the device and the client, all written together.
  EXPECT_EQ(stats.batches, 1u);
  EXPECT_EQ(stats.written, 302u);
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_EQ(Count("journal_events"), 300);
  EXPECT_EQ(Count("clients"), 1);
  EXPECT_TRUE(m_core.HasLog("The history is written to the database again"));
  store->Stop();
}

// A connection whose statements fail while `failing` is set, as a full or read-only disk makes
// them fail; reads of the schema still succeed, so the store keeps its database open.
class FailingWrites : public CnDbConnectionInterface {
 public:
  // The flag is held by reference so that a change reaches connections that are already open. The
  // test owns it and must keep it alive as long as the store holds a connection.
  FailingWrites(std::shared_ptr<CnDbConnectionInterface> inner, const std::atomic<bool>& failing)
      : m_inner(std::move(inner)), m_failing(failing) {}
  bool Connect() override { return m_inner->Connect(); }
  void Disconnect() override { m_inner->Disconnect(); }
  int32_t Execute(std::string_view sql) override {
    // Fails whatever the SQL is, reads included; callers take every code but 0 as a failure.
    return m_failing ? kFailed : m_inner->Execute(sql);
  }
  DbQueryResult Query(std::string_view sql) override { return m_inner->Query(sql); }
  bool IsOpen() override { return m_inner->IsOpen(); }
  std::string GetLastError() override {
    return m_failing ? "disk I/O error" : m_inner->GetLastError();
  }
  DbQueryResult QueryWithParameters(std::string_view sql,
                                    const std::vector<DbValue>& parameters) override {
    // rfind with position 0 looks only at the start of the text, so this asks whether the
    // statement begins with SELECT. The match is exact: lower case or a leading space would make a
    // read count as a write.
    if (m_failing && sql.rfind("SELECT", 0) != 0) {
      DbQueryResult failed;
      failed.code = kFailed;
      failed.error = "disk I/O error";
      return failed;
    }
    return m_inner->QueryWithParameters(sql, parameters);
  }

 private:
  static constexpr int32_t kFailed = 1;
  const std::shared_ptr<CnDbConnectionInterface> m_inner;
  const std::atomic<bool>& m_failing;
};

// While nothing can be written, the updates of one device and one client wait as one row each,
// carrying the newest values, and go in once the database takes writes again.
TEST_F(HistoryStoreTest, UpdatesWaitingForTheDatabaseKeepOneRowPerDeviceAndClient) {
  CreateDatabase(ShippedScript());
  std::atomic<bool> failing{false};
  auto store =
      std::make_shared<HistoryStore>(m_options, [&]() -> std::shared_ptr<CnDbConnectionInterface> {
        return std::make_shared<FailingWrites>(Open(), failing);
      });
  // Starts while writes still work, so the schema check passes. The flag is set afterwards, and
  // the failures hit a store that is already running.
  ASSERT_TRUE(store->Start().has_value());
  failing = true;
  constexpr int kUpdates = 5000;
  DeviceRecord device = DeviceRow(1, 0, "10.0.0.1:1");
  ClientRecord client = ClientRow(1, "10.0.0.2:2");
  for (int i = 0; i < kUpdates; ++i) {
    device.peer_info = "10.0.0.1:" + std::to_string(i);
    // Only the copy changes. A new peer_info would make each update another client, and there
    // would be 5000 rows in place of one.
    client.peer_info_copy = "copy " + std::to_string(i);
    store->Push({device, client}, {});
    // Waits once for a failed write, so the other 4999 updates meet rows that have been tried and
    // put back, not just rows that were never taken.
    if (i == 0) {
      ASSERT_TRUE(WaitUntil([&] { return store->GetStats().failures >= 1; }));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return store->GetStats().failures >= 3; }));
  EXPECT_FALSE(store->Idle());

  failing = false;
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  // 10000 records were pushed, but each one replaced the waiting row of its device or client, so
  // two were left to write. The stored address ends in 4999, the last update.
  EXPECT_EQ(store->GetStats().written, 2u);
  EXPECT_EQ(Count("devices"), 1);
  EXPECT_EQ(Count("clients"), 1);
  const DbQueryResult rows = Query("SELECT peer_info FROM devices");
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows.rows[0][0]), device.peer_info);
  store->Stop();
}

TEST_F(HistoryStoreTest, AFullQueueDropsTheOldestJournalEventsButNoRecord) {
  CreateDatabase(ShippedScript());
  m_options.queue_capacity = 10;
  std::atomic<bool> reachable{false};
  auto store = std::make_shared<HistoryStore>(
      m_options,
      [&]() -> std::shared_ptr<CnDbConnectionInterface> { return reachable ? Open() : nullptr; });
  // The result is ignored on purpose: the database can't be reached yet, so there is nothing to
  // load.
  store->Start();
  std::vector<RecordEvent> records;
  for (uint8_t seed = 1; seed <= 8; ++seed) records.push_back(DeviceRow(seed, seed - 1, "x:1"));
  std::vector<JournalEvent> journal;
  for (int i = 0; i < 6; ++i) journal.push_back(Journal("line " + std::to_string(i), 0));
  store->Push(std::move(records), std::move(journal));
  reachable = true;
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  store->Stop();
  EXPECT_EQ(Count("devices"), 8);
  const DbQueryResult kept = Query("SELECT text FROM journal_events ORDER BY id");
  ASSERT_EQ(kept.rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(kept.rows[0][0]), "line 4");
  EXPECT_EQ(std::get<std::string>(kept.rows[1][0]), "line 5");
  EXPECT_EQ(store->GetStats().dropped, 4u);
  EXPECT_TRUE(m_core.HasLog("4 journal events were dropped"));
}

TEST_F(HistoryStoreTest, JournalLinesAndLostClientsOlderThanTheRetentionGoAtStart) {
  CreateDatabase(ShippedScript());
  m_options.journal_keep_days = 2;
  const std::time_t now = std::time(nullptr);
  // One time is three days old and the other one day, so each is a full day away from the two-day
  // limit and a slow test run can't push one across it.
  const std::string old_time = DbTime(now - 3 * 24 * 3600);
  const std::string recent = DbTime(now - 1 * 24 * 3600);
  {
    auto connection = Open();
    ASSERT_TRUE(connection->Connect());
    ASSERT_EQ(
        connection
            ->QueryWithParameters("INSERT INTO journal_events (event_time, kind, text) VALUES "
                                  "(?1, 'other', 'old'), (?2, 'other', 'recent')",
                                  {old_time, recent})
            .code,
        0);
    auto store = MakeStore();
    store->Start();
    // The device is disconnected too, yet it is still loaded at the end: the retention here
    // applies to its lost clients and to journal lines, not to the device.
    DeviceRecord device = DeviceRow(1, 0, "d:1");
    device.connected = false;
    ClientRecord gone = ClientRow(1, "old:1");
    gone.connected = false;
    gone.last_lost = ParseDbTime(old_time);
    ClientRecord kept = ClientRow(1, "recent:1");
    kept.connected = false;
    kept.last_lost = ParseDbTime(recent);
    store->Push({device, gone, kept}, {});
    ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
    store->Stop();
  }
  // The client rows were written after the first store had started, so a second start is needed to
  // see the expired one removed.
  auto store = MakeStore();
  const auto loaded = store->Start();
  store->Stop();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at(0).clients.count("recent:1"), 1u);
  EXPECT_EQ(loaded->at(0).clients.count("old:1"), 0u);
  const DbQueryResult texts = Query("SELECT text FROM journal_events");
  ASSERT_EQ(texts.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(texts.rows[0][0]), "recent");
}

TEST_F(HistoryStoreTest, TheJournalIsReadInPagesAfterACursor) {
  CreateDatabase(ShippedScript());
  auto store = MakeStore();
  store->Start();
  std::vector<JournalEvent> journal;
  // All lines carry the same time, so only the ids can put them in order.
  for (int i = 0; i < 5; ++i) journal.push_back(Journal("line " + std::to_string(i), 0));
  store->Push({}, std::move(journal));
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  store->Stop();

  auto connection = Open();
  ASSERT_TRUE(connection->Connect());
  std::string error;
  auto texts = [](const std::vector<JournalEntry>& page) {
    std::vector<std::string> result;
    for (const auto& entry : page) result.push_back(entry.text);
    return result;
  };
  using Texts = std::vector<std::string>;
  JournalQuery query;
  // A cursor of 0 lies before the first id and reads from the oldest line. Leaving `after` unset
  // means something else: the newest lines, as in the query further down.
  query.after = 0;
  query.limit = 2;
  const auto first = ReadJournalPage(*connection, query, error);
  EXPECT_EQ(texts(first), (Texts{"line 0", "line 1"}));
  query.after = first.back().id;
  query.limit = 10;
  const auto second = ReadJournalPage(*connection, query, error);
  EXPECT_EQ(texts(second), (Texts{"line 2", "line 3", "line 4"}));
  // Past the last line the page is empty. That is a normal result and leaves the error text empty,
  // so a reader can keep its cursor and ask again later.
  query.after = second.back().id;
  EXPECT_TRUE(ReadJournalPage(*connection, query, error).empty());
  // Without a cursor the newest lines, still oldest first; `before` pages back from there.
  JournalQuery newest;
  newest.limit = 2;
  const auto last = ReadJournalPage(*connection, newest, error);
  EXPECT_EQ(texts(last), (Texts{"line 3", "line 4"}));
  JournalQuery older;
  older.before = last.front().id;
  older.limit = 2;
  const auto previous = ReadJournalPage(*connection, older, error);
  EXPECT_EQ(texts(previous), (Texts{"line 1", "line 2"}));
  older.before = previous.front().id;
  EXPECT_EQ(texts(ReadJournalPage(*connection, older, error)), (Texts{"line 0"}));
  EXPECT_TRUE(error.empty());
}

TEST_F(HistoryStoreTest, TheStoreReadsTheJournalBesideTheWriterOnlyWhileItKeepsTheHistory) {
  CreateDatabase(ShippedScript());
  auto store = MakeStore();
  // Before Start there is no history to read. The status says so, which a caller can tell apart
  // from an empty journal or a failed read.
  EXPECT_EQ(store->ReadJournal({}).status, JournalPage::Status::kNotKept);
  ASSERT_TRUE(store->Start().has_value());
  const std::time_t now = std::time(nullptr);
  store->Push({}, {Journal("10:00:00 - Device ID: [1, 2], 10.0.0.1 connected.\n", now)});
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  const JournalPage page = store->ReadJournal({});
  ASSERT_EQ(page.status, JournalPage::Status::kOk);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].kind, "device_admitted");
  EXPECT_EQ(page.entries[0].ip, "10.0.0.1");
  // Compared as text because the database keeps whole seconds in the DbTime format.
  EXPECT_EQ(DbTime(page.entries[0].time), DbTime(now));
  store->Stop();
  EXPECT_EQ(store->ReadJournal({}).status, JournalPage::Status::kNotKept);
}

TEST_F(HistoryStoreTest, AJournalReadThatFailsSaysSoWithOneErrorLine) {
  CreateDatabase(ShippedScript());
  std::atomic<bool> reachable{true};
  auto store = std::make_shared<HistoryStore>(
      m_options,
      [&]() -> std::shared_ptr<CnDbConnectionInterface> { return reachable ? Open() : nullptr; });
  ASSERT_TRUE(store->Start().has_value());
  // The store is running and has opened its database, but a journal read asks the factory for a
  // connection of its own, so it fails from here on.
  reachable = false;
  EXPECT_EQ(store->ReadJournal({}).status, JournalPage::Status::kFailed);
  // The second failure is reported to the caller just like the first; only the log line is held
  // back.
  EXPECT_EQ(store->ReadJournal({}).status, JournalPage::Status::kFailed);
  EXPECT_EQ(m_core.CountLogs("The journal could not be read from the database"), 1u);
  reachable = true;
  // A failed read leaves nothing behind: the next one tries again and succeeds as soon as the
  // database is back.
  EXPECT_EQ(store->ReadJournal({}).status, JournalPage::Status::kOk);
  store->Stop();
}

TEST_F(HistoryStoreTest, ANumberTakenInTheDatabaseGivesTheNewDeviceTheNextFreeOne) {
  CreateDatabase(ShippedScript());
  auto store = MakeStore();
  store->Start();
  store->Push({DeviceRow(1, 0, "a:1")}, {});
  // Number 0 has to be in the database before the second device is pushed; otherwise both could
  // land in one batch and the clash with a stored row would not be tested.
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  // A run that could not read the history numbers its first device 0 again.
  store->Push({DeviceRow(2, 0, "b:1"), ClientRow(2, "c:1")}, {});
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  store->Stop();
  const DbQueryResult rows = Query("SELECT device_id, number FROM devices ORDER BY number");
  ASSERT_EQ(rows.rows.size(), 2u);
  // The device already stored keeps number 0 and the newcomer is moved to 1. Its client, pushed
  // with it, is stored all the same.
  EXPECT_EQ(std::get<std::string>(rows.rows[1][0]), DeviceIdHex(Device(2)));
  EXPECT_EQ(std::get<int64_t>(rows.rows[1][1]), 1);
  EXPECT_EQ(Count("clients"), 1);
}

TEST_F(HistoryStoreTest, AForgottenDeviceLeavesTheDatabaseWithItsClientsAndStaysGone) {
  CreateDatabase(ShippedScript());
  auto store = MakeStore();
  ASSERT_TRUE(store->Start().has_value());
  const std::time_t now = std::time(nullptr);
  // Device 2 has a client at the same address as one of device 1's, so a removal that went by
  // address and not by device would show up below.
  store->Push(
      {DeviceRow(1, 0, "10.0.0.1:1"), ClientRow(1, "10.0.0.8:1"), ClientRow(1, "10.0.0.9:1"),
       DeviceRow(2, 1, "10.0.0.2:1"), ClientRow(2, "10.0.0.9:2")},
      {Journal("10:00:00 - Device ID: [1, 2], 10.0.0.1 connected.\n", now)});
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  ASSERT_EQ(Count("clients"), 3);
  // One entry is enough: the device's clients don't have to be named, and both of them go with it.
  store->Push({ForgottenDevice{Device(1)}}, {});
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  store->Stop();

  const DbQueryResult devices = Query("SELECT device_id FROM devices");
  ASSERT_EQ(devices.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(devices.rows[0][0]), DeviceIdHex(Device(2)));
  const DbQueryResult clients = Query("SELECT device_id, peer_info FROM clients");
  ASSERT_EQ(clients.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(clients.rows[0][1]), "10.0.0.9:2");
  // The journal keeps what happened to the device.
  EXPECT_EQ(Count("journal_events"), 1);

  auto next = MakeStore();
  const auto loaded = next->Start();
  next->Stop();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at(0).device_id, Device(2));
}

TEST_F(HistoryStoreTest, ADeviceForgottenAndBackAtOnceKeepsItsNewRowsOnly) {
  CreateDatabase(ShippedScript());
  auto store = MakeStore();
  ASSERT_TRUE(store->Start().has_value());
  // Device 2 takes no part in what follows. It is there to show that forgetting device 1 leaves
  // other rows alone.
  store->Push({DeviceRow(1, 0, "old:1"), ClientRow(1, "old-client:1"), DeviceRow(2, 1, "other:1")},
              {});
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  // Whether or not the writer runs in between, the forgotten rows go and the new ones stay.
  store->Push({ForgottenDevice{Device(1)}}, {});
  store->Push({DeviceRow(1, 2, "new:1"), ClientRow(1, "new-client:1")}, {});
  ASSERT_TRUE(WaitUntil([&] { return store->Idle(); }));
  store->Stop();

  const DbQueryResult devices = Query("SELECT peer_info, number FROM devices ORDER BY number");
  // Sorted by number, row 0 is the untouched device with number 1, and row 1 is the returned one
  // with its new number 2 instead of the old 0.
  ASSERT_EQ(devices.rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(devices.rows[1][0]), "new:1");
  EXPECT_EQ(std::get<int64_t>(devices.rows[1][1]), 2);
  const DbQueryResult clients = Query("SELECT peer_info FROM clients");
  ASSERT_EQ(clients.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(clients.rows[0][0]), "new-client:1");
}

// The hand-over between hub and writer on its own.
TEST(HistoryQueueTest, RecordsReplaceTheirQueuedRowAndKeepTheirPlace) {
  // The queue is used directly, without a store, a core or a database, so each step runs on this
  // thread and the order is fixed.
  HistoryQueue queue(100);
  DeviceRecord device = DeviceRow(1, 0, "a:1");
  queue.Push({device, ClientRow(1, "c:1")}, {});
  device.ip = "changed";
  // The newer row goes into the place of the old one, not to the end. Otherwise the client would
  // come out ahead of the device it belongs to.
  queue.Push({device}, {});
  HistoryQueue::Batch batch = queue.Take(10);
  ASSERT_EQ(batch.records.size(), 2u);
  EXPECT_EQ(std::get<DeviceRecord>(batch.records[0]).ip, "changed");
  EXPECT_TRUE(std::holds_alternative<ClientRecord>(batch.records[1]));
}

TEST(HistoryQueueTest, APutBackBatchGoesFirstAndANewerRowTakesItsPlace) {
  HistoryQueue queue(100);
  DeviceRecord device = DeviceRow(1, 0, "a:1");
  queue.Push({device, ClientRow(1, "c:1")}, {Journal("one", 0)});
  // Taking a batch removes it from the queue, so what is pushed next can't be merged into it until
  // PutBack brings it back.
  HistoryQueue::Batch failed = queue.Take(10);
  device.ip = "newer";
  queue.Push({device, ClientRow(2, "d:1")}, {Journal("two", 0)});
  // The device keeps its first place from the failed batch but takes the newer values: the older
  // copy must not overwrite "newer". Client c:1 follows, then d:1, which was pushed while the
  // batch was out.
  queue.PutBack(std::move(failed));
  HistoryQueue::Batch batch = queue.Take(10);
  ASSERT_EQ(batch.records.size(), 3u);
  EXPECT_EQ(std::get<DeviceRecord>(batch.records[0]).ip, "newer");
  EXPECT_EQ(std::get<ClientRecord>(batch.records[1]).peer_info, "c:1");
  EXPECT_EQ(std::get<ClientRecord>(batch.records[2]).peer_info, "d:1");
  ASSERT_EQ(batch.journal.size(), 2u);
  EXPECT_EQ(batch.journal[0].text, "one");
  EXPECT_EQ(batch.journal[1].text, "two");
}

TEST(HistoryQueueTest, AForgottenDeviceTakesItsQueuedRowsAndLaterRowsStayBehindIt) {
  HistoryQueue queue(100);
  queue.Push(
      {DeviceRow(1, 0, "a:1"), ClientRow(1, "c:1"), DeviceRow(2, 1, "b:1"), ClientRow(2, "c:2")},
      {});
  queue.Push({ForgottenDevice{Device(1)}}, {});
  // The device comes back, and is forgotten again before anything was written.
  queue.Push({DeviceRow(1, 2, "a:2")}, {});
  queue.Push({ClientRow(1, "c:3")}, {});
  // Drops the waiting rows a:2 and c:3, and the two removals of device 1 become one. What is left
  // is b:1, c:2, the removal and then a:3.
  queue.Push({ForgottenDevice{Device(1)}}, {});
  queue.Push({DeviceRow(1, 3, "a:3")}, {});
  HistoryQueue::Batch batch = queue.Take(10);
  ASSERT_EQ(batch.records.size(), 4u);
  EXPECT_EQ(std::get<DeviceRecord>(batch.records[0]).peer_info, "b:1");
  EXPECT_EQ(std::get<ClientRecord>(batch.records[1]).peer_info, "c:2");
  EXPECT_EQ(std::get<ForgottenDevice>(batch.records[2]).device_id, Device(1));
  EXPECT_EQ(std::get<DeviceRecord>(batch.records[3]).peer_info, "a:3");
}

TEST(HistoryQueueTest, APutBackForgottenDeviceStaysAheadOfTheDevicesNewerRows) {
  HistoryQueue queue(100);
  queue.Push({ForgottenDevice{Device(1)}}, {});
  HistoryQueue::Batch failed = queue.Take(10);
  queue.Push({DeviceRow(1, 0, "back:1")}, {});
  // The removal has to come out before the row that was pushed meanwhile. The other way round,
  // writing the batch would delete the device that has just come back.
  queue.PutBack(std::move(failed));
  HistoryQueue::Batch batch = queue.Take(10);
  ASSERT_EQ(batch.records.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ForgottenDevice>(batch.records[0]));
  EXPECT_EQ(std::get<DeviceRecord>(batch.records[1]).peer_info, "back:1");
}

TEST(HistoryQueueTest, OverflowDropsJournalOnlyAndCountsIt) {
  // The first push fills all 3 places with journal lines. The second adds 3 records and a line, 7
  // entries in all, so 4 must go: a, b, c and also the new d. The records then fill the queue
  // alone.
  HistoryQueue queue(3);
  queue.Push({}, {Journal("a", 0), Journal("b", 0), Journal("c", 0)});
  queue.Push({DeviceRow(1, 0, "x:1"), DeviceRow(2, 1, "y:1"), DeviceRow(3, 2, "z:1")},
             {Journal("d", 0)});
  EXPECT_EQ(queue.TakeDropped(), 4u);
  // Reading the count sets it back to 0, so the same loss is not reported twice.
  EXPECT_EQ(queue.TakeDropped(), 0u);
  HistoryQueue::Batch batch = queue.Take(10);
  EXPECT_EQ(batch.records.size(), 3u);
  EXPECT_TRUE(batch.journal.empty());
}

// One journal text and what is expected of it. An empty gate or address means that none is found
// in the text.
struct Classified {
  std::string text;
  std::string kind;
  std::string gate;
  std::string ip;
};

TEST(JournalClassificationTest, TheHubsTextsGetTheirKindGateAndAddress) {
  // The address is taken as the text has it: with a port for the lost client, without one for the
  // device lines, and "::1" shows that a colon doesn't end it. The last entry matches no known
  // wording and falls back to "other".
  const std::vector<Classified> cases = {
      {"--------------------\n10:00:00 - Incoming connection for DEVICES, IP: 10.1.1.1\n",
       "connection_accepted", "devices", "10.1.1.1"},
      {"--------------------\n10:00:00 - Incoming connection for MODBUS CLIENTS, IP: ::1\n",
       "connection_accepted", "clients", "::1"},
      {"ID: [1, 2] != MS_STARTED (OnNewDevice)", "device_refused", "", ""},
      {"10:00:00 - Device ID: [1, 2], 10.1.1.2 connected.\n", "device_admitted", "", "10.1.1.2"},
      {"10:00:00 - Device ID: [1, 2], 10.1.1.2 disconnected.\n", "device_lost", "", "10.1.1.2"},
      {"10:00:00 - Client 10.1.1.3 authenticated to the device ID: [1, 2]\n", "client_admitted", "",
       "10.1.1.3"},
      {"10:00:00 - Client 10.1.1.3:5000 disconnected.\n", "client_lost", "", "10.1.1.3:5000"},
      {"10:00:00 - System stopped\n", "system_stopped", "", ""},
      {"10:00:00 - Client to ID: [1, 2], device not connected\n", "device_absent", "", ""},
      {"10:00:00 - Client to ID: [1, 2], password doesn't match\n", "wrong_password", "", ""},
      {"authProcTimeout", "auth_timeout", "", ""},
      {"10:00:00 - Client to ID: [1, 2], device speaks Modbus TCP\n", "client_refused", "", ""},
      {"10:00:00 - Modbus client 10.1.1.4 refused: address not allowed\n", "client_refused", "",
       "10.1.1.4"},
      {"10:00:00 - Modbus client to ID: [1, 2], device is not Modbus TCP\n", "client_refused", "",
       ""},
      {"something the hub may say one day\n", "other", "", ""},
  };
  for (const Classified& expected : cases) {
    // The text is added to each check because all cases share these lines; without it a failure
    // wouldn't tell which case it was.
    const JournalClass line = ClassifyJournalText(expected.text);
    EXPECT_EQ(JournalKindName(line.kind), expected.kind) << expected.text;
    EXPECT_EQ(line.gate, expected.gate) << expected.text;
    EXPECT_EQ(line.ip, expected.ip) << expected.text;
  }
}

}  // namespace
}  // namespace calm_nest::connection_hub

namespace calm_nest::connection_hub {
namespace {

// Device, Time and DeviceRow can be used here because all unnamed namespaces at the same place in
// one source file are one namespace.
TEST(DeviceHistoryRecordingTest, EveryChangeOfARecordAndEveryLineBecomesAnEvent) {
  DeviceHistory history;
  // Written before recording is switched on, so it must not turn up among the changes; the single
  // journal line found below is the lost device.
  history.AppendJournal("before recording\n");
  history.SetRecording(true);
  const DeviceId device = Device(4);
  history.AdmitDevice(device, "10.0.0.4", "10.0.0.4:1000", "", Time(10, 0, 0));
  history.AdmitClient(device, {0x01}, "10.0.0.5:2000", Time(10, 0, 1));
  // Admitted again while still connected: no change, no event.
  history.AdmitDevice(device, "10.0.0.4", "10.0.0.4:1000", "", Time(10, 0, 2));
  // The check's two clocks name the same instant: the client lost at it is still within retention.
  std::tm check_time = Time(10, 1, 0);
  // The callback says that no device is connected any more. The device and its client are both
  // marked as lost, which gives records 2 and 3 and one journal line.
  history.Check([](const DeviceId&) { return false; }, {}, check_time, std::mktime(&check_time));

  DeviceHistory::Changes changes = history.TakeChanges();
  ASSERT_EQ(changes.records.size(), 4u);
  // Still connected, although the device was lost later: each event holds the values from the
  // moment of its change. Merging them is left to HistoryQueue.
  EXPECT_TRUE(std::get<DeviceRecord>(changes.records[0]).connected);
  // The device's event carries no clients, as each client travels as an event of its own. The
  // record kept in the history still has them.
  EXPECT_TRUE(std::get<DeviceRecord>(changes.records[0]).clients.empty());
  EXPECT_EQ(std::get<ClientRecord>(changes.records[1]).peer_info, "10.0.0.5:2000");
  EXPECT_FALSE(std::get<DeviceRecord>(changes.records[2]).connected);
  EXPECT_FALSE(std::get<ClientRecord>(changes.records[3]).connected);
  ASSERT_EQ(changes.journal.size(), 1u);
  EXPECT_EQ(ClassifyJournalText(changes.journal[0].text).kind, JournalKind::kDeviceLost);
  ASSERT_TRUE(changes.journal[0].device.has_value());
  EXPECT_EQ(*changes.journal[0].device, device);
  // The record in the history keeps its client.
  EXPECT_EQ(history.Records().at(device).clients.size(), 1u);
  // TakeChanges hands the events over and leaves none behind, so calling it again can't give the
  // same change twice.
  EXPECT_TRUE(history.TakeChanges().records.empty());
}

TEST(DeviceHistoryRecordingTest, AForgottenDeviceBecomesAnEventAndItsNumberIsNotGivenAgain) {
  DeviceHistory history;
  // Numbers 0, 1 and 3 in use: number 2 belonged to a device forgotten in an earlier run.
  history.Restore({DeviceRow(1, 0, "a:1"), DeviceRow(2, 1, "b:1"), DeviceRow(4, 3, "d:1")});
  history.SetRecording(true);
  // ForgetIf removes every record the callback accepts and returns their ids; each one also
  // becomes an event that deletes the stored rows.
  const auto forgotten =
      history.ForgetIf([](const DeviceRecord& record) { return record.device_id == Device(2); });
  ASSERT_EQ(forgotten, std::vector<DeviceId>{Device(2)});
  DeviceHistory::Changes changes = history.TakeChanges();
  ASSERT_EQ(changes.records.size(), 1u);
  EXPECT_EQ(std::get<ForgottenDevice>(changes.records[0]).device_id, Device(2));
  const auto added = history.AdmitDevice(Device(5), "e", "e:1", "", Time(10, 0, 0));
  ASSERT_TRUE(added.has_value());
  // The next number is one above the highest in use, 3 + 1. Neither the gap at 2 nor the 1 just
  // given up is filled.
  EXPECT_EQ(added->number, 4u);
  const auto again = history.AdmitDevice(Device(2), "b", "b:2", "", Time(10, 0, 1));
  ASSERT_TRUE(again.has_value());
  // The forgotten device comes back as a new one: it gets 5, not its former 1.
  EXPECT_EQ(again->number, 5u);
}

TEST(DeviceHistoryRecordingTest, RestoredRecordsAreNotConnectedAndNumbersGoOn) {
  DeviceHistory history;
  // The highest number comes first on purpose: going on from the last record, number 0, would give
  // 1, which is already taken.
  std::vector<DeviceRecord> restored{DeviceRow(2, 1, "b:1"), DeviceRow(1, 0, "a:1")};
  history.Restore(std::move(restored));
  // DeviceRow marks its records as connected, so it is Restore that clears the flag.
  EXPECT_FALSE(history.IsConnected(Device(1)));
  const auto added = history.AdmitDevice(Device(3), "c", "c:1", "", Time(10, 0, 0));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->number, 2u);
  const auto back = history.AdmitDevice(Device(1), "a2", "a2:1", "", Time(10, 0, 1));
  ASSERT_TRUE(back.has_value());
  // A restored device is recognised by its id and keeps its number, even though it comes back from
  // another address.
  EXPECT_EQ(back->number, 0u);
  EXPECT_EQ(DbTime(back->first_connect), "2026-12-14 10:00:01");
}

}  // namespace
}  // namespace calm_nest::connection_hub
