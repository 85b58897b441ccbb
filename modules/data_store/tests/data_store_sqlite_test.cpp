/*
 * Runs the data store's factory against a real SQLite database in a temporary directory. One
 * fixture registers the SQLite connection class in an in-process core and drives the factory
 * directly; the other lets a real core load both plug-ins from a modules directory. The tests then
 * look at the tables, the rows and the log, where the creation script's messages tell whether it
 * ran. Settings and script must be written before the factory or core starts, because the start
 * already checks the database.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "calm_nest/core/core.h"
#include "calm_nest/db_connection_interface.h"
#include "core_test_access.h"
#include "db_connection_factory.h"
#include "in_process_core.h"
#include "sqlite_connection.h"
#include "temp_dir.h"

namespace calm_nest::data_store {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kSettings = "[Database]\nPOOL_SIZE=2\nTYPE=SqLite\nNAME=database/app_db.db\n";
// Logged by RunCreateDbScript before it runs the script, so counting this line counts the runs. It
// has to match the logged text byte for byte.
constexpr const char* kScriptRunning = "Выполняем скрипт создания БД.";

// Binary mode keeps the script's bytes unchanged. A file that cannot be opened gives an empty
// string here rather than an error.
std::string ShippedScript() {
  std::ifstream in(std::string(CALMNEST_SOURCE_DIR) + "/database/create_db.sql", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted by name so that the result can be compared with kSchemaTables directly. The filter leaves
// out the tables SQLite keeps for itself, such as sqlite_sequence.
std::vector<std::string> TableNames(CnDbConnectionInterface& connection) {
  const DbQueryResult result = connection.Query(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  std::vector<std::string> names;
  for (const auto& row : result.rows) names.push_back(std::get<std::string>(row.at(0)));
  return names;
}

const std::vector<std::string> kSchemaTables = {"clients", "devices", "journal_events",
                                                "schema_version"};

// In the column order of kInsertDevice, one value for each placeholder. The short id is given in
// both its forms: 65538 = 1 * 65536 + 2, so short_high is 1 and short_low is 2.
const std::vector<DbValue> kDevice = {std::string("000102030405060708090a0b0c0d0e0f"),
                                      int64_t{0},
                                      std::string("65538"),
                                      int64_t{1},
                                      int64_t{2},
                                      std::string("2026-12-13 20:00:00"),
                                      std::string("2026-12-13 20:00:00")};
constexpr const char* kInsertDevice =
    "INSERT INTO devices (device_id, number, short_text, short_high, short_low, first_connect, "
    "last_connect) VALUES (?, ?, ?, ?, ?, ?, ?)";

// -1 tells a failed query from an empty table, which gives 0.
int64_t CountDevices(CnDbConnectionInterface& connection) {
  const DbQueryResult result = connection.Query("SELECT count(*) FROM devices");
  return result.code == 0 ? std::get<int64_t>(result.rows.at(0).at(0)) : -1;
}

// The factory over the real SQLite connection class, inside the test binary.
class DataStoreWithSqLiteTest : public testing::Test {
 protected:
  DataStoreWithSqLiteTest() : m_cwd(m_core.Dir().Path()) {
    m_core.RegisterType<sqlite::SqLiteConnection>(std::string(kSqLiteConnectionId));
    m_core.Dir().Write("settings.ini", kSettings);
  }

  static std::shared_ptr<CnDbConnectionInterface> Create(DbConnectionFactory& factory) {
    return std::dynamic_pointer_cast<CnDbConnectionInterface>(
        factory.CreateObject(kDbConnectionId));
  }

  // Must stay above m_cwd, which is built from this core's directory and, being destroyed first,
  // leaves that directory before it goes away.
  test::InProcessCore m_core;
  test::ScopedWorkingDir m_cwd;
};

TEST_F(DataStoreWithSqLiteTest, FirstStartCreatesTheDatabaseAndTheNextFindsIt) {
  m_core.Dir().Write("database/create_db.sql", ShippedScript());
  {
    DbConnectionFactory factory;
    factory.Start();
    auto connection = Create(factory);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Connect());
    EXPECT_EQ(TableNames(*connection), kSchemaTables);
    EXPECT_EQ(connection->QueryWithParameters(kInsertDevice, kDevice).code, 0)
        << connection->GetLastError();
  }
  EXPECT_TRUE(fs::is_regular_file(m_core.Dir().Path() / "database" / "app_db.db"));
  EXPECT_EQ(m_core.CountLogs(kScriptRunning), 1u);
  EXPECT_EQ(m_core.CountLogs("База данных успешно создана."), 1u);

  // A second factory over the same directory plays the next start of the program. The log runs on
  // across both, so a count of 1 below means that this start did not run the script.
  DbConnectionFactory restarted;
  restarted.Start();
  auto connection = Create(restarted);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Connect());
  EXPECT_EQ(CountDevices(*connection), 1);
  EXPECT_EQ(m_core.CountLogs(kScriptRunning), 1u) << "the script ran again";
}

TEST_F(DataStoreWithSqLiteTest, ABrokenScriptIsReportedAndTheNextRequestTriesAgain) {
  // The transaction is open and "early" already created when the syntax error in the third
  // statement stops the script, so COMMIT is never reached. The table list at the end of the test
  // shows that "early" did not stay behind.
  m_core.Dir().Write("database/create_db.sql",
                     "BEGIN;\nCREATE TABLE early (x);\nCREATE TABLE broken (;\nCOMMIT;\n");
  DbConnectionFactory factory;
  factory.Start();
  EXPECT_EQ(Create(factory), nullptr);
  EXPECT_TRUE(m_core.HasLog(
      "calm_nest::data_store::DbConnectionFactory::RunCreateDbScript Ошибка при выполнении "
      "скрипта."));
  EXPECT_TRUE(m_core.HasLog("calm_nest::sqlite::SqLiteConnection::Execute SQL error: near"));
  EXPECT_FALSE(m_core.HasLog("База данных успешно создана."));

  // The script is read again on each attempt, so replacing the file is enough and the factory
  // needs no restart.
  m_core.Dir().Write("database/create_db.sql", ShippedScript());
  auto connection = Create(factory);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Connect());
  EXPECT_EQ(TableNames(*connection), kSchemaTables) << "nothing of the failed run is left";
}

TEST_F(DataStoreWithSqLiteTest, PooledConnectionsShareTheDatabase) {
  m_core.Dir().Write("database/create_db.sql", ShippedScript());
  DbConnectionFactory factory;
  factory.Start();
  // Both connections are held at once. Had the writer been dropped first, the pool would have
  // handed the same connection out again.
  auto writer = Create(factory);
  auto reader = Create(factory);
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(writer->Connect());
  ASSERT_TRUE(reader->Connect());
  ASSERT_EQ(writer->QueryWithParameters(kInsertDevice, kDevice).code, 0);
  EXPECT_EQ(CountDevices(*reader), 1);
}

// Both real plug-ins, loaded by a real core from a modules directory, as the launcher runs them.
class DataStorePluginsTest : public testing::Test {
 protected:
  DataStorePluginsTest() {
    const fs::path modules = m_dir.Path() / "modules";
    fs::create_directories(modules);
    for (const char* plugin : {"data_store.so", "sqlite.so"}) {
      fs::copy_file(fs::path(CALMNEST_MODULES_DIR) / plugin, modules / plugin);
    }
    m_dir.Write("settings.ini", kSettings);
    m_dir.Write("database/create_db.sql", ShippedScript());
  }

  // One Start/Finish cycle of a core; returns the log it wrote.
  std::string Run(const std::function<void(core::Core&)>& body) {
    // Makes the returned log cover this run only. The database directory is kept, which is how a
    // second Run finds what the first one created.
    fs::remove_all(m_dir.Path() / "logs");
    test::ScopedWorkingDir cwd(m_dir.Path());
    testing::internal::CaptureStdout();
    {
      core::Core core;
      core.Start();
      body(core);
      core.Finish();
    }
    // Ends the capture begun above; the text itself is not needed, since the log is read from its
    // file.
    testing::internal::GetCapturedStdout();
    return m_dir.Read("logs/log.txt");
  }

  static std::shared_ptr<CnDbConnectionInterface> Create(core::Core& core) {
    return std::dynamic_pointer_cast<CnDbConnectionInterface>(
        core::CoreTestAccess::CreateObject(core, std::string(kDbConnectionId)));
  }

  test::TempDir m_dir;
};

TEST_F(DataStorePluginsTest, ARealCoreCreatesTheDatabaseOnceAndHandsOutWorkingConnections) {
  const std::string first = Run([](core::Core&) {});
  EXPECT_NE(first.find("calm_nest::data_store::DbConnectionFactory::RunCreateDbScript База данных "
                       "успешно создана."),
            std::string::npos)
      << first;
  EXPECT_TRUE(fs::is_regular_file(m_dir.Path() / "database" / "app_db.db"));

  // An ASSERT that fails in here leaves only the lambda, so Run still finishes the core. The
  // connection is local to the lambda and is therefore dropped before Finish.
  const std::string second = Run([](core::Core& core) {
    auto connection = Create(core);
    ASSERT_TRUE(connection) << "no DbConnection from the loaded plug-ins";
    ASSERT_TRUE(connection->Connect());
    EXPECT_EQ(TableNames(*connection), kSchemaTables);
    EXPECT_EQ(connection->QueryWithParameters(kInsertDevice, kDevice).code, 0)
        << connection->GetLastError();
    EXPECT_EQ(CountDevices(*connection), 1);
  });
  // The two checks belong together: the marker proves that the database was verified in this run,
  // and the absent script line that it was not created anew.
  EXPECT_NE(second.find("calm_nest::data_store::DbConnectionFactory::VerifyDb db7"),
            std::string::npos)
      << second;
  EXPECT_EQ(second.find(kScriptRunning), std::string::npos) << second;
}

}  // namespace
}  // namespace calm_nest::data_store
