/*
 * Runs the connection against real files in a temporary directory and checks return codes, file
 * system effects, stored rows and captured log lines. The fixture supplies settings that carry a
 * password, and after each test TearDown searches the whole log for it. Several tests walk a table
 * of cases, comparing the error count before and after a step because the log keeps growing during
 * the test. Many start with CreateDatabase, since OpenDatabase and Connect do not make a file.
 */
#include "sqlite_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <vector>

#include "calm_nest/task.h"
#include "in_process_core.h"
#include "scoped_umask.h"
#include "temp_dir.h"

namespace calm_nest::sqlite {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kPassword = "pa55-word-never-logged";

class SqLiteConnectionTest : public testing::Test {
 protected:
  // Login and password are filled in although the connection has no use for them, so that a leak
  // into the log would be noticed.
  DbSettings SettingsFor(const std::string& relative) const {
    DbSettings settings;
    settings.name = (m_dir.Path() / relative).string();
    settings.login = "admin";
    settings.password = kPassword;
    return settings;
  }

  size_t ErrorLines() const {
    size_t count = 0;
    // The comparison adds 1 for an error line and 0 for any other level.
    for (const auto& line : m_core.Logs()) count += line.level == kLogError;
    return count;
  }

  void TearDown() override {
    for (const auto& line : m_core.Logs()) {
      EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
    }
  }

  test::InProcessCore m_core;
  test::TempDir m_dir;
  // Declared last and therefore destroyed first: the database is closed while its directory and
  // the log still exist.
  SqLiteConnection m_connection;
};

TEST_F(SqLiteConnectionTest, CreateMakesTheFileAndItsDirectoriesAndLeavesItOpen) {
  const DbSettings settings = SettingsFor("a/b/c/app.db");
  ASSERT_TRUE(m_connection.CreateDatabase(settings));
  EXPECT_TRUE(m_connection.IsOpen());
  EXPECT_TRUE(fs::is_regular_file(settings.name));
  // The table matters for the second half of the test, as OpenDatabase refuses a file whose schema
  // is empty.
  EXPECT_EQ(m_connection.Execute("CREATE TABLE t (x INTEGER);"), 0);
  m_connection.Disconnect();
  EXPECT_FALSE(m_connection.IsOpen());

  SqLiteConnection other;
  EXPECT_TRUE(other.OpenDatabase(settings));
  EXPECT_TRUE(other.IsOpen());
  EXPECT_EQ(ErrorLines(), 0u);
}

// OpenDatabase finds only a database that holds a schema: anything else is left for creation,
// and nothing is created on the way.
TEST_F(SqLiteConnectionTest, OpenDatabaseAcceptsOnlyAnInitialisedDatabase) {
  // `prepare` sets up the file for one case; `opened` and `error_logged` are what OpenDatabase
  // should then do.
  struct Case {
    const char* what;
    std::function<void(const DbSettings&)> prepare;
    bool opened;
    bool error_logged;
  };
  const std::vector<Case> cases = {
      {"missing file", [](const DbSettings&) {}, false, false},
      {"missing directory", [](const DbSettings&) {}, false, false},
      {"zero-length file",
       [this](const DbSettings& s) { m_dir.Write(fs::path(s.name).filename().string(), ""); },
       false, false},
      {"database without tables",
       [](const DbSettings& s) {
         // A local connection, so its destructor has closed the file before the connection under
         // test opens it.
         SqLiteConnection creator;
         ASSERT_TRUE(creator.CreateDatabase(s));
         // Setting user_version writes a real database header but adds nothing to sqlite_master,
         // so the file has content and still counts 0 schema objects.
         ASSERT_EQ(creator.Execute("PRAGMA user_version = 7;"), 0);
       },
       false, false},
      {"not a database",
       [this](const DbSettings& s) {
         // These 4096 bytes lack an SQLite header. The open itself succeeds and the schema count
         // then fails, which makes this the one case that logs an error.
         m_dir.Write(fs::path(s.name).filename().string(), std::string(4096, 'x'));
       },
       false, true},
      {"database with a table",
       [](const DbSettings& s) {
         SqLiteConnection creator;
         ASSERT_TRUE(creator.CreateDatabase(s));
         ASSERT_EQ(creator.Execute("CREATE TABLE t (x);"), 0);
       },
       true, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each case its own file: index 0 becomes "case0.db", and the missing directory at index
    // 1 becomes "absent/case1.db".
    const std::string relative =
        std::string(c.what == std::string("missing directory") ? "absent/" : "") + "case" +
        std::to_string(index++) + ".db";
    const DbSettings settings = SettingsFor(relative);
    c.prepare(settings);
    // Taken after `prepare` and before the open, so the later comparison shows whether
    // OpenDatabase itself created anything.
    const bool existed = fs::exists(settings.name);
    const bool directory_existed = fs::exists(fs::path(settings.name).parent_path());
    const size_t errors_before = ErrorLines();

    SqLiteConnection connection;
    EXPECT_EQ(connection.OpenDatabase(settings), c.opened);
    EXPECT_EQ(connection.IsOpen(), c.opened);
    EXPECT_EQ(fs::exists(settings.name), existed);
    EXPECT_EQ(fs::exists(fs::path(settings.name).parent_path()), directory_existed);
    EXPECT_EQ(ErrorLines() > errors_before, c.error_logged);
  }
}

// A missing file is logged as an error here, whereas OpenDatabase only traces it.
TEST_F(SqLiteConnectionTest, ConnectNeverCreatesADatabase) {
  const DbSettings settings = SettingsFor("missing/app.db");
  EXPECT_FALSE(m_connection.Connect(settings));
  EXPECT_FALSE(m_connection.IsOpen());
  EXPECT_FALSE(fs::exists(fs::path(settings.name).parent_path()));
  EXPECT_TRUE(
      m_core.HasLog("calm_nest::sqlite::SqLiteConnection::Connect Could not open the "
                    "database " +
                    settings.name));
  EXPECT_FALSE(m_connection.GetLastError().empty());
}

// The database holds device password digests: under the usual umask 022 neither the file, nor its
// journal, nor the directories made for it may be readable by every user.
TEST_F(SqLiteConnectionTest, CreateGivesTheFileAndTheDirectoriesItMakesNoAccessForOthers) {
  // Under 022 a file requested with 0644 stays readable by others, while 0640 and 0750 pass
  // through unchanged, so the modes expected below come from the code and not from a strict umask.
  test::ScopedUmask umask(022);
  const mode_t existing = static_cast<mode_t>(test::PermissionBits(m_dir.Path().c_str()));
  const DbSettings settings = SettingsFor("data/db/app.db");
  ASSERT_TRUE(m_connection.CreateDatabase(settings));
  // The transaction is left open on purpose: its rollback journal exists only until the COMMIT at
  // the end of the test.
  ASSERT_EQ(m_connection.Execute("BEGIN; CREATE TABLE t (x); INSERT INTO t VALUES (1);"), 0);
  const std::string journal = settings.name + "-journal";
  ASSERT_TRUE(fs::exists(journal)) << "the transaction left no journal to look at";
  struct Expected {
    std::string path;
    int mode;
  };
  // The last entry is the temporary directory itself, which existed beforehand and must keep its
  // mode.
  for (const Expected& e : {Expected{settings.name, 0640}, Expected{journal, 0640},
                            Expected{(m_dir.Path() / "data/db").string(), 0750},
                            Expected{(m_dir.Path() / "data").string(), 0750},
                            Expected{m_dir.Path().string(), static_cast<int>(existing)}}) {
    EXPECT_EQ(test::PermissionBits(e.path.c_str()), e.mode) << e.path;
  }
  EXPECT_EQ(m_connection.Execute("COMMIT;"), 0);
}

TEST_F(SqLiteConnectionTest, ConnectToTheOpenDatabaseKeepsTheSession) {
  const DbSettings settings = SettingsFor("app.db");
  ASSERT_TRUE(m_connection.CreateDatabase(settings));
  ASSERT_EQ(m_connection.Execute("CREATE TABLE t (x); CREATE TEMP TABLE session_only (y);"), 0);
  // Reopening would drop the temporary table.
  ASSERT_TRUE(m_connection.Connect(settings));
  // A temporary table lives as long as its connection, so finding it proves that Connect kept the
  // handle.
  EXPECT_EQ(m_connection.Query("SELECT count(*) FROM session_only").code, 0);

  m_connection.Disconnect();
  ASSERT_TRUE(m_connection.Connect(settings));
  // The file is the same but the session is new, so the temporary table is gone and the query
  // fails.
  EXPECT_NE(m_connection.Query("SELECT count(*) FROM session_only").code, 0);
}

// All three ways of opening share this rule: OpenLocked checks the name for two of them, and
// CreateDatabase checks it before touching the file system.
TEST_F(SqLiteConnectionTest, AnEmptyNameIsRefusedRatherThanATemporaryDatabase) {
  DbSettings settings;
  settings.password = kPassword;
  EXPECT_FALSE(m_connection.OpenDatabase(settings));
  EXPECT_FALSE(m_connection.CreateDatabase(settings));
  EXPECT_FALSE(m_connection.Connect(settings));
  EXPECT_FALSE(m_connection.IsOpen());
}

TEST_F(SqLiteConnectionTest, CreateFailsWhenTheDirectoryCannotExist) {
  // mkdir on "plain_file" reports EEXIST and is passed over; the failure comes at
  // "plain_file/sub", whose parent is not a directory.
  m_dir.Write("plain_file", "x");
  EXPECT_FALSE(m_connection.CreateDatabase(SettingsFor("plain_file/sub/app.db")));
  EXPECT_FALSE(m_connection.IsOpen());
  EXPECT_TRUE(
      m_core.HasLog("calm_nest::sqlite::SqLiteConnection::CreateDatabase Could not create "
                    "the directory"));
}

// Execute runs every statement of a script; on failure it returns SQLite's code, logs the error,
// and undoes a transaction the script opened itself.
TEST_F(SqLiteConnectionTest, ExecuteRunsWholeScriptsAndReportsFailures) {
  struct Case {
    const char* script;
    int code;
    int64_t rows_after;  // rows in t afterwards
  };
  // The row counts show what survives a failure. Without BEGIN, the first insert commits by itself
  // and 1 row stays; with BEGIN, the rollback leaves 0. In the case with invalid SQL the insert
  // before it still counts, because each statement is compiled only when its turn comes.
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);\nINSERT INTO t VALUES (3);", 0, 3},
      {"", 0, 0},
      {"-- only a comment\n", 0, 0},
      {"INSERT INTO t VALUES (1); INSERT INTO missing VALUES (2); INSERT INTO t VALUES (3);",
       SQLITE_ERROR, 1},
      {"BEGIN; INSERT INTO t VALUES (1); INSERT INTO missing VALUES (2); COMMIT;", SQLITE_ERROR, 0},
      {"INSERT INTO t VALUES (1); THIS IS NOT SQL;", SQLITE_ERROR, 1},
      {"INSERT INTO t VALUES (NULL);", SQLITE_CONSTRAINT, 0},
  };
  const DbSettings settings = SettingsFor("app.db");
  ASSERT_TRUE(m_connection.CreateDatabase(settings));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Starts each case with an empty table; NOT NULL is what makes the last case fail.
    ASSERT_EQ(m_connection.Execute("DROP TABLE IF EXISTS t; CREATE TABLE t (x INTEGER NOT NULL);"),
              0);
    const size_t errors_before = ErrorLines();
    EXPECT_EQ(m_connection.Execute(c.script), c.code);
    // Has to come before the next successful call, which clears the error text.
    EXPECT_EQ(m_connection.GetLastError().empty(), c.code == 0);
    EXPECT_EQ(ErrorLines() > errors_before, c.code != 0);
    const DbQueryResult count = m_connection.Query("SELECT count(*) FROM t");
    ASSERT_EQ(count.code, 0) << count.error;
    EXPECT_EQ(std::get<int64_t>(count.rows.at(0).at(0)), c.rows_after);
    // No transaction is left open behind a failed script.
    EXPECT_EQ(m_connection.Execute("BEGIN; COMMIT;"), 0);
  }
  EXPECT_TRUE(
      m_core.HasLog("calm_nest::sqlite::SqLiteConnection::Execute SQL error: no such "
                    "table: missing"));
}

TEST_F(SqLiteConnectionTest, AFailureInsideTheCallersTransactionLeavesItToTheCaller) {
  ASSERT_TRUE(m_connection.CreateDatabase(SettingsFor("app.db")));
  ASSERT_EQ(m_connection.Execute("CREATE TABLE t (x INTEGER NOT NULL); BEGIN;"), 0);
  ASSERT_EQ(m_connection.Execute("INSERT INTO t VALUES (1);"), 0);
  // Autocommit was already off when this script started, so Execute does not roll back. SQLite
  // undoes the failing insert alone, and the COMMIT keeps the earlier row.
  EXPECT_EQ(m_connection.Execute("INSERT INTO t VALUES (NULL);"), SQLITE_CONSTRAINT);
  EXPECT_EQ(m_connection.Execute("COMMIT;"), 0);
  const DbQueryResult count = m_connection.Query("SELECT count(*) FROM t");
  EXPECT_EQ(std::get<int64_t>(count.rows.at(0).at(0)), 1);
}

TEST_F(SqLiteConnectionTest, NothingRunsOnAClosedConnection) {
  EXPECT_EQ(m_connection.Execute("SELECT 1;"), SQLITE_MISUSE);
  EXPECT_EQ(m_connection.Query("SELECT 1").code, SQLITE_MISUSE);
  EXPECT_TRUE(m_core.HasLog("The database is not open"));
}

TEST_F(SqLiteConnectionTest, BoundValuesRoundTripVerbatim) {
  ASSERT_TRUE(m_connection.CreateDatabase(SettingsFor("app.db")));
  // The columns have no declared type, so SQLite stores each value in the type it was bound with.
  ASSERT_EQ(m_connection.Execute("CREATE TABLE v (i, r, s, b, n);"), 0);
  // If this text were pasted into the SQL it would end the literal and drop the table; bound, it
  // is plain data.
  const std::string hostile = "x'); DROP TABLE v; --";
  const std::vector<uint8_t> blob = {0, 1, 0xff, 0};
  // The integer is -(2^53 + 1), which a double cannot hold exactly, so a detour through floating
  // point would change it. The blob starts and ends with a zero byte, which reveals any handling
  // as a terminated string.
  const std::vector<DbValue> values = {int64_t{-9007199254740993}, 2.5, hostile, blob,
                                       std::monostate{}};
  const DbQueryResult insert =
      m_connection.QueryWithParameters("INSERT INTO v VALUES (?, ?, ?, ?, ?)", values);
  ASSERT_EQ(insert.code, 0) << insert.error;
  EXPECT_EQ(insert.changes, 1);
  EXPECT_EQ(insert.last_insert_id, 1);

  // Finding the row also shows that a bound value works in a WHERE clause and matches the stored
  // text exactly.
  const DbQueryResult rows =
      m_connection.QueryWithParameters("SELECT i, r, s, b, n FROM v WHERE s = ?", {hostile});
  ASSERT_EQ(rows.code, 0) << rows.error;
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"i", "r", "s", "b", "n"}));
  ASSERT_EQ(rows.rows.size(), 1u);
  // Variant equality compares the held type as well as the value, so an integer returned as a
  // double would fail.
  EXPECT_EQ(rows.rows[0], values);
}

TEST_F(SqLiteConnectionTest, QueriesAreSingleStatementsWithMatchingParameters) {
  ASSERT_TRUE(m_connection.CreateDatabase(SettingsFor("app.db")));
  ASSERT_EQ(m_connection.Execute("CREATE TABLE t (x);"), 0);
  struct Case {
    const char* sql;
    std::vector<DbValue> parameters;
    int code;
  };
  // In the second case "  ;\n" remains after the first statement, which is allowed. "INSERT INTO t
  // VALUES (?)" occurs three times, so its cached statement is used again by the two runs that are
  // refused for their parameter count.
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (?)", {int64_t{1}}, 0},
      {"INSERT INTO t VALUES (?);  ;\n", {int64_t{2}}, 0},
      {"INSERT INTO t VALUES (?)", {}, SQLITE_RANGE},
      {"INSERT INTO t VALUES (?)", {int64_t{1}, int64_t{2}}, SQLITE_RANGE},
      {"INSERT INTO t VALUES (1); DELETE FROM t", {}, SQLITE_MISUSE},
      {"", {}, SQLITE_MISUSE},
      {"SELEC 1", {}, SQLITE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const DbQueryResult result = m_connection.QueryWithParameters(c.sql, c.parameters);
    EXPECT_EQ(result.code, c.code) << result.error;
    EXPECT_EQ(result.error.empty(), c.code == 0);
  }
  // The refused statements ran nothing.
  const DbQueryResult rows = m_connection.Query("SELECT x FROM t ORDER BY x");
  // The two accepted inserts stored 1 and 2. Had the refused text run its "INSERT INTO t VALUES
  // (1)" there would be a third row, and had its DELETE run there would be none.
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[1][0], DbValue(int64_t{2}));
}

}  // namespace
}  // namespace calm_nest::sqlite
