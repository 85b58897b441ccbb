/*
 * Runs the shipped creation script against a fresh database and judges the schema by its
 * behaviour: which tables appear, what a second run leaves alone and which rows the constraints
 * turn away. SetUp creates the database and runs the script before each test, so a test body
 * starts with an open connection and no devices. Rows go in as bound values through the Insert
 * helpers, which hand back SQLite's result code, and later counts show what was really stored.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "in_process_core.h"
#include "sqlite_connection.h"
#include "temp_dir.h"

namespace calm_nest::sqlite {
namespace {

// The creation script shipped in database/create_db.sql, run as the data store runs it.
class CreateDbScriptTest : public testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(std::string(CALMNEST_SOURCE_DIR) + "/database/create_db.sql",
                     std::ios::binary);
    ASSERT_TRUE(in) << "database/create_db.sql is missing";
    m_script.assign(std::istreambuf_iterator<char>(in), {});
    DbSettings settings;
    // Nothing here makes the "database" directory; CreateDatabase has to create it along with the
    // file.
    settings.name = (m_dir.Path() / "database" / "app_db.db").string();
    ASSERT_TRUE(m_connection.CreateDatabase(settings));
    ASSERT_EQ(m_connection.Execute(m_script), 0) << m_connection.GetLastError();
  }

  // Passes on only the result code, so that an expected refusal can be compared with
  // SQLITE_CONSTRAINT directly.
  int32_t Insert(const std::string& sql, const std::vector<DbValue>& values) {
    return m_connection.QueryWithParameters(sql, values).code;
  }

  // Only the id and the number vary. The other columns hold acceptable values, so a refusal points
  // at one of those two; "65538" agrees with the halves beside it, 1 * 65536 + 2.
  int32_t InsertDevice(const std::string& id, int64_t number) {
    return Insert(
        "INSERT INTO devices (device_id, number, short_text, short_high, short_low, ip, peer_info, "
        "first_connect, last_connect, connected, password_digest) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, number, std::string("65538"), int64_t{1}, int64_t{2}, std::string("10.0.0.5"),
         std::string("10.0.0.5:40000"), std::string("2026-12-13 20:00:00"),
         std::string("2026-12-13 20:00:00"), int64_t{1}, std::string(64, 'a')});
  }

  // Members are destroyed in reverse order, so the connection closes its file while the directory
  // and core objects still exist.
  test::InProcessCore m_core;
  test::TempDir m_dir;
  SqLiteConnection m_connection;
  std::string m_script;
};

TEST_F(CreateDbScriptTest, CreatesTheTablesAndCanRunAgain) {
  const DbQueryResult tables =
      m_connection.Query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_EQ(tables.code, 0);
  std::vector<std::string> names;
  for (const auto& row : tables.rows) names.push_back(std::get<std::string>(row[0]));
  // SQLite adds sqlite_sequence itself once a table uses AUTOINCREMENT; the script does not name
  // it as its own.
  EXPECT_EQ(names, (std::vector<std::string>{"clients", "devices", "journal_events",
                                             "schema_version", "sqlite_sequence"}));

  // A stored row makes the second run meaningful: a script that dropped and rebuilt the table
  // would leave a count of 0.
  ASSERT_EQ(InsertDevice(std::string(32, 'a'), 0), 0);
  EXPECT_EQ(m_connection.Execute(m_script), 0) << m_connection.GetLastError();
  // Running it again keeps the data and the single version row.
  EXPECT_EQ(std::get<int64_t>(m_connection.Query("SELECT count(*) FROM devices").rows[0][0]), 1);
  EXPECT_EQ(std::get<int64_t>(m_connection.Query("SELECT count(*) FROM schema_version").rows[0][0]),
            1);
}

TEST_F(CreateDbScriptTest, RefusesRecordsThatCannotBeTrue) {
  // The accepted row is what the next four are measured against. Each breaks one rule: number 1 is
  // still free when the id is at fault, and the id of 32 'b's is unused when number 0 is taken.
  ASSERT_EQ(InsertDevice(std::string(32, 'a'), 0), 0);
  EXPECT_EQ(InsertDevice(std::string(32, 'A'), 1), SQLITE_CONSTRAINT) << "upper-case id";
  EXPECT_EQ(InsertDevice(std::string(30, 'b'), 1), SQLITE_CONSTRAINT) << "short id";
  EXPECT_EQ(InsertDevice(std::string(32, 'b'), 0), SQLITE_CONSTRAINT) << "number taken";
  EXPECT_EQ(InsertDevice(std::string(32, 'a'), 1), SQLITE_CONSTRAINT) << "id taken";

  const std::string client =
      "INSERT INTO clients (device_id, peer_info, client_key, connected_at) VALUES (?, ?, ?, ?)";
  const std::vector<uint8_t> key = {1, 2, 3};
  EXPECT_EQ(Insert(client, {std::string(32, 'a'), std::string("10.0.0.9:5000"), key,
                            std::string("2026-12-13 20:00:01")}),
            0);
  EXPECT_EQ(Insert(client, {std::string(32, 'a'), std::string("10.0.0.9:5000"), key,
                            std::string("2026-12-13 20:00:02")}),
            SQLITE_CONSTRAINT)
      << "same peer twice for one device";
  // Uses a new port, so the pair of device and peer is unique and only the unknown device can
  // cause the refusal.
  EXPECT_EQ(Insert(client, {std::string(32, 'c'), std::string("10.0.0.9:5001"), key,
                            std::string("2026-12-13 20:00:03")}),
            SQLITE_CONSTRAINT)
      << "client of an unknown device";

  const std::string event =
      "INSERT INTO journal_events (event_time, kind, gate, device_id, ip, text) "
      "VALUES (?, ?, ?, ?, ?, ?)";
  EXPECT_EQ(
      Insert(event, {std::string("20:00:04"), std::string("wrong_password"), std::monostate{},
                     std::string(32, 'd'), std::string("10.0.0.9"),
                     std::string("20:00:04 - Client to ID: [1, 2], password doesn't match\n")}),
      0)
      << "events may name devices never admitted";
  EXPECT_EQ(Insert(event, {std::string("20:00:05"), std::string("no_such_kind"), std::monostate{},
                           std::monostate{}, std::string(), std::string("x")}),
            SQLITE_CONSTRAINT);

  // Removing a device removes its clients.
  ASSERT_EQ(m_connection.Execute("DELETE FROM devices;"), 0);
  // Exactly one client insert succeeded above, so 0 means that the row went with its device.
  EXPECT_EQ(std::get<int64_t>(m_connection.Query("SELECT count(*) FROM clients").rows[0][0]), 0);
}

}  // namespace
}  // namespace calm_nest::sqlite
