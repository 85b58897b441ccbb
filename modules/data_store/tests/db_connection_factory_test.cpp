/*
 * Tests the factory's settings, pool, database check and connection wrapper with fakes in place of
 * the outside connections. The fixture registers a maker of numbered FakeDbConnections that share
 * one FakeDatabase, whose switches decide what succeeds and whose records show what was called. A
 * test sets the switches, calls StartWith to write the files and start the factory, then requests
 * connections and looks at calls, log lines and serial numbers. The switches come first because
 * Start itself checks the database through a first connection, which is why fake#1 normally exists
 * before a test asks for anything.
 */
#include "db_connection_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/db_connection_interface.h"
#include "fake_db_connection.h"
#include "in_process_core.h"
#include "temp_dir.h"

namespace calm_nest::data_store {
namespace {

using test::FakeDatabase;
using test::FakeDbConnection;

// Ends with the blank that separates function name and message, so that Lines leaves just the
// message.
constexpr const char* kStartPrefix = "calm_nest::data_store::DbConnectionFactory::Start ";
// Expected when settings.ini is absent or cannot be parsed, as with a line without "=" or a
// section given twice. The comparison is exact, down to the two blanks after the first sentence.
constexpr const char* kFileFallback =
    "Не удалось получить настройки БД.  По умолчанию будет использована БД SqLite, путь - "
    "database/app_db.db";
// Expected when the file was read but a key that the database type needs is absent or unusable,
// such as a port that is not a number.
constexpr const char* kKeyFallback =
    "Не удалось загрузить файл настроек. По умолчанию будет использована БД SqLite, путь - "
    "database/app_db.db";
// Expected when POOL_SIZE is absent, not a number or negative. Zero is a valid size and does not
// lead here. The 4 in the text is kDefaultPoolSize.
constexpr const char* kPoolFallback =
    "Не удалось получить настройки количества соединений в пуле. По умолчанию будет 4";
constexpr const char* kSqLiteSettings =
    "[Database]\nPOOL_SIZE=2\nTYPE=SqLite\nNAME=database/app_db.db\n";
constexpr const char* kScript = "CREATE TABLE t (x);\n-- the creation script\n";

// A factory in the in-process core's working directory, whose outside connections are fakes.
class DbConnectionFactoryTest : public testing::Test {
 protected:
  // The factory asks the core for its outside connection by id, so registering the maker under the
  // SQLite id is what puts the fakes behind it. The lambda keeps this pointer and may run on
  // several threads at once, hence the atomic serial and the lock around m_made.
  DbConnectionFactoryTest() : m_cwd(m_core.Dir().Path()) {
    m_core.RegisterObject(std::string(kSqLiteConnectionId), [this]() -> std::shared_ptr<IObject> {
      auto connection = std::make_shared<FakeDbConnection>(m_database, ++m_serial);
      std::lock_guard lock(m_made_mutex);
      m_made.push_back(connection);
      return connection;
    });
  }

  // Both files must be in place before Start, which reads the settings and may run the script at
  // once. A null settings pointer leaves settings.ini out altogether.
  void StartWith(const char* settings, bool with_script = true) {
    if (settings) m_core.Dir().Write("settings.ini", settings);
    if (with_script) m_core.Dir().Write("database/create_db.sql", kScript);
    m_factory.Start();
  }

  std::shared_ptr<CnDbConnectionInterface> Create() {
    return std::dynamic_pointer_cast<CnDbConnectionInterface>(
        m_factory.CreateObject(kDbConnectionId));
  }

  // The serial number of the fake behind a handed-out connection.
  static std::string Which(const std::shared_ptr<CnDbConnectionInterface>& connection) {
    // The fake answers GetLastError with its own name, such as "fake#1". The question is recorded
    // like other calls, so using this helper adds a "1:GetLastError" entry to the database's
    // calls.
    return connection->GetLastError();
  }

  // Serials start at 1 and index m_made from 0. The serial is drawn before the lock is taken, so
  // position and serial are sure to agree only while connections are made by one thread at a time.
  bool Alive(int serial) {
    std::lock_guard lock(m_made_mutex);
    return !m_made.at(static_cast<size_t>(serial - 1)).expired();
  }

  // Texts logged at `level` by functions whose qualified name starts with `prefix`, without it.
  std::vector<std::string> Lines(int level, const std::string& prefix) const {
    std::vector<std::string> texts;
    for (const auto& line : m_core.Logs()) {
      // rfind with position 0 can match only at the very start of the text, which makes it a
      // starts-with test.
      if (line.level == level && line.text.rfind(prefix, 0) == 0) {
        texts.push_back(line.text.substr(prefix.size()));
      }
    }
    return texts;
  }
  // The DEBUG markers of CreateObject and VerifyDb, in order.
  std::vector<std::string> CreationMarkers() const {
    // Collects both functions' markers in one pass over the log, so that their interleaving is
    // kept. Two separate calls of Lines would lose it.
    std::vector<std::string> markers;
    for (const auto& line : m_core.Logs()) {
      if (line.level != kLogDebug) continue;
      for (const char* function : {"CreateObject ", "VerifyDb "}) {
        const std::string prefix =
            std::string("calm_nest::data_store::DbConnectionFactory::") + function;
        if (line.text.rfind(prefix, 0) == 0) markers.push_back(line.text.substr(prefix.size()));
      }
    }
    return markers;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(m_database->mutex);
    return m_database->calls;
  }

  // The order of these members matters: m_cwd needs the core's directory, and m_factory comes last
  // so that it is destroyed first, while the core and the members used by the maker lambda still
  // exist.
  test::InProcessCore m_core;
  test::ScopedWorkingDir m_cwd;
  std::shared_ptr<FakeDatabase> m_database = std::make_shared<FakeDatabase>();
  std::atomic<int> m_serial{0};
  std::mutex m_made_mutex;
  // Weak pointers, so that this record does not keep a released fake alive and Alive can tell
  // whether the factory let go of it.
  std::vector<std::weak_ptr<FakeDbConnection>> m_made;  // guarded by m_made_mutex
  DbConnectionFactory m_factory;
};

// errors and markers are the complete lists of what Start logs at those two levels, in order, so
// an extra line fails the case just as a lacking one does.
struct SettingsCase {
  const char* what;
  const char* file;  // nullptr: no settings.ini at all
  int32_t pool_size;
  const char* type;
  const char* name;
  bool has_object_id;
  std::vector<std::string> errors;
  std::vector<std::string> markers;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.what; }

// DbConnectionFactoryTest already derives from testing::Test, so only the parameter interface is
// added. TestWithParam would bring in a second testing::Test base.
class DbSettingsTest : public DbConnectionFactoryTest,
                       public testing::WithParamInterface<SettingsCase> {};

// Lines filters by Start's own prefix, so messages from the database check that Start sets off do
// not mix with the settings messages compared here.
TEST_P(DbSettingsTest, ReadsTheDatabaseSectionOrFallsBack) {
  const SettingsCase& c = GetParam();
  StartWith(c.file);
  EXPECT_EQ(m_factory.PoolSize(), c.pool_size);
  EXPECT_EQ(m_factory.Type(), c.type);
  EXPECT_EQ(m_factory.Settings().name, c.name);
  EXPECT_EQ(m_factory.ConnectionObjectId(),
            c.has_object_id ? std::string(kSqLiteConnectionId) : std::string());
  EXPECT_EQ(Lines(kLogError, kStartPrefix), c.errors);
  EXPECT_EQ(Lines(kLogDebug, kStartPrefix), c.markers);
}

// db5s is absent because it shows up only for a server database. db7s accompanies a type that has
// a connection object id.
const std::vector<std::string> kAllSqLiteMarkers = {"db0s", "db1s", "db2s", "db3s",
                                                    "db4s", "db6s", "db7s"};
// Without db2s: the marker comes only once the file has been read without error.
const std::vector<std::string> kFileFailureMarkers = {"db0s", "db1s", "db6s", "db7s"};
// The file was read, hence db2s, but it holds no settings, so the steps from db3s to db4s are
// skipped and the defaults apply without an error line.
const std::vector<std::string> kEmptyFileMarkers = {"db0s", "db1s", "db2s", "db6s", "db7s"};

// One bad key throws away the database settings as a whole: server_key_missing gives a valid
// NAME=db and still ends with SqLite and the default file. The pool size is judged separately, so
// its POOL_SIZE=1 stays, and a bad pool size likewise leaves type and name alone. In
// type_in_other_case the type is kept as written, "sqlite", yet it gets the SQLite object id, so
// that match ignores case.
INSTANTIATE_TEST_SUITE_P(
    Cases, DbSettingsTest,
    testing::Values(
        SettingsCase{"no_file",
                     nullptr,
                     4,
                     "SqLite",
                     "database/app_db.db",
                     true,
                     {kFileFallback},
                     kFileFailureMarkers},
        SettingsCase{"line_without_equals",
                     "[Database]\nPOOL_SIZE 3\n",
                     4,
                     "SqLite",
                     "database/app_db.db",
                     true,
                     {kFileFallback},
                     kFileFailureMarkers},
        SettingsCase{"duplicate_section",
                     "[Database]\nTYPE=SqLite\n[Database]\nNAME=x\n",
                     4,
                     "SqLite",
                     "database/app_db.db",
                     true,
                     {kFileFallback},
                     kFileFailureMarkers},
        // An empty file is no error; the database still gets its default file.
        SettingsCase{
            "empty_file", "", 4, "SqLite", "database/app_db.db", true, {}, kEmptyFileMarkers},
        SettingsCase{"comments_only",
                     "; nothing here\n# nor here\n",
                     4,
                     "SqLite",
                     "database/app_db.db",
                     true,
                     {},
                     kEmptyFileMarkers},
        SettingsCase{"no_database_section",
                     "[General]\nDEVICE_PORT=503\n",
                     4,
                     "SqLite",
                     "database/app_db.db",
                     true,
                     {kPoolFallback, kKeyFallback},
                     {"db0s", "db1s", "db2s", "db3s", "db4s", "db6s", "db7s"}},
        SettingsCase{"complete",
                     "[Database]\nPOOL_SIZE=2\nTYPE=SqLite\nNAME=data/x.db\n",
                     2,
                     "SqLite",
                     "data/x.db",
                     true,
                     {},
                     kAllSqLiteMarkers},
        SettingsCase{"type_in_other_case",
                     "[Database]\nPOOL_SIZE=3\nTYPE=sqlite\nNAME=x.db\n",
                     3,
                     "sqlite",
                     "x.db",
                     true,
                     {},
                     kAllSqLiteMarkers},
        SettingsCase{"pool_size_not_a_number",
                     "[Database]\nPOOL_SIZE=many\nTYPE=SqLite\nNAME=x.db\n",
                     4,
                     "SqLite",
                     "x.db",
                     true,
                     {kPoolFallback},
                     kAllSqLiteMarkers},
        SettingsCase{"pool_size_negative",
                     "[Database]\nPOOL_SIZE=-1\nTYPE=SqLite\nNAME=x.db\n",
                     4,
                     "SqLite",
                     "x.db",
                     true,
                     {kPoolFallback},
                     kAllSqLiteMarkers},
        SettingsCase{"pool_size_zero",
                     "[Database]\nPOOL_SIZE=0\nTYPE=SqLite\nNAME=x.db\n",
                     0,
                     "SqLite",
                     "x.db",
                     true,
                     {},
                     kAllSqLiteMarkers},
        SettingsCase{"name_empty",
                     "[Database]\nPOOL_SIZE=1\nTYPE=SqLite\nNAME=\n",
                     1,
                     "SqLite",
                     "database/app_db.db",
                     true,
                     {},
                     kAllSqLiteMarkers},
        SettingsCase{"name_missing",
                     "[Database]\nPOOL_SIZE=1\nTYPE=SqLite\n",
                     1,
                     "SqLite",
                     "database/app_db.db",
                     true,
                     {kKeyFallback},
                     kAllSqLiteMarkers},
        SettingsCase{"server_key_missing",
                     "[Database]\nPOOL_SIZE=1\nTYPE=Postgress\nNAME=db\nSCHEME_NAME=s\n",
                     1,
                     "SqLite",
                     "database/app_db.db",
                     true,
                     {kKeyFallback},
                     {"db0s", "db1s", "db2s", "db3s", "db4s", "db5s", "db6s", "db7s"}},
        SettingsCase{"server_port_not_a_number",
                     "[Database]\nPOOL_SIZE=1\nTYPE=Postgress\nNAME=db\nSCHEME_NAME=s\n"
                     "HOSTNAME=h\nLOGIN=l\nPASSWORD=p\nPORT=fifty\n",
                     1,
                     "SqLite",
                     "database/app_db.db",
                     true,
                     {kKeyFallback},
                     {"db0s", "db1s", "db2s", "db3s", "db4s", "db5s", "db6s", "db7s"}}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.what; });

// The server settings are read in full, but no connection object id belongs to this type, so the
// markers end with db6s and Create is refused before an outside object is requested. The serial of
// 0 covers Start as well. The password search comes last so that it also sees what Create logged,
// at whatever level.
TEST_F(DbConnectionFactoryTest, AServerDatabaseIsReadButGetsNoConnectionAndNoPasswordInTheLog) {
  StartWith(
      "[Database]\nPOOL_SIZE=3\nTYPE=Postgress\nNAME=calm\nSCHEME_NAME=public\n"
      "HOSTNAME=db.local\nLOGIN=calm_user\nPASSWORD=Secr3t!pw\nPORT=5432\n");
  const DbSettings& settings = m_factory.Settings();
  EXPECT_EQ(settings.name, "calm");
  EXPECT_EQ(settings.scheme_name, "public");
  EXPECT_EQ(settings.host_name, "db.local");
  EXPECT_EQ(settings.login, "calm_user");
  EXPECT_EQ(settings.password, "Secr3t!pw");
  EXPECT_EQ(settings.port, 5432);
  EXPECT_EQ(m_factory.ConnectionObjectId(), "");
  EXPECT_EQ(Lines(kLogDebug, kStartPrefix),
            (std::vector<std::string>{"db0s", "db1s", "db2s", "db3s", "db4s", "db5s", "db6s"}));

  EXPECT_EQ(Create(), nullptr);
  EXPECT_EQ(m_serial, 0) << "no outside object may be created for an unsupported type";
  EXPECT_TRUE(m_core.HasLog("The database type \"Postgress\" is not supported"));
  for (const auto& line : m_core.Logs()) {
    EXPECT_EQ(line.text.find("Secr3t!pw"), std::string::npos) << line.text;
  }
}

TEST_F(DbConnectionFactoryTest, OffersOnlyItsOwnIdExactly) {
  StartWith(kSqLiteSettings);
  // Start has already made a connection for its check, so the test compares against this number
  // rather than zero.
  const int made_at_start = m_serial;
  const auto list = m_factory.GetObjectsList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, kDbConnectionId);
  // The first id differs from the real one only in the case of its hex digits, the second by a
  // leading blank. Either would pass if ids were trimmed or compared without regard to case.
  for (const char* id : {"DbConnection_{f852368c-7d09-46f9-ba8f-769ca22bee2d}",
                         " DbConnection_{F852368C-7D09-46F9-BA8F-769CA22BEE2D}", ""}) {
    EXPECT_EQ(m_factory.CreateObject(id), nullptr) << id;
  }
  EXPECT_EQ(m_serial, made_at_start);
}

// A pool of two: three connections dropped leave the first two returned idle; the third is
// released. Connections come back out oldest first.
TEST_F(DbConnectionFactoryTest, PoolKeepsAtMostItsSizeAndHandsOutTheOldestFirst) {
  m_database->exists = true;
  StartWith(kSqLiteSettings);
  ASSERT_EQ(m_factory.IdleConnections(), 1u) << "the connection that checked the database";
  // Takes fake#1 out of the pool, which leaves it empty, so the next two requests make fake#2 and
  // fake#3.
  auto a = Create();
  auto b = Create();
  auto c = Create();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(Which(a), "fake#1");
  EXPECT_EQ(Which(c), "fake#3");

  // The order of the resets sets the order in the pool. fake#1 and fake#2 fill its two places, and
  // fake#3 comes back to a full pool and is released. At the end of a scope the three would go in
  // reverse order.
  a.reset();
  b.reset();
  c.reset();
  EXPECT_EQ(m_factory.IdleConnections(), 2u);
  EXPECT_TRUE(Alive(1));
  EXPECT_TRUE(Alive(2));
  EXPECT_FALSE(Alive(3));

  auto first = Create();
  auto second = Create();
  auto fresh = Create();
  EXPECT_EQ(Which(first), "fake#1");
  EXPECT_EQ(Which(second), "fake#2");
  EXPECT_EQ(Which(fresh), "fake#4");
  EXPECT_EQ(m_factory.IdleConnections(), 0u);
}

TEST_F(DbConnectionFactoryTest, APoolOfZeroKeepsNothing) {
  m_database->exists = true;
  StartWith("[Database]\nPOOL_SIZE=0\nTYPE=SqLite\nNAME=app.db\n");
  // fake#1 passed the check in Start, but with a capacity of 0 it could not be kept. So each
  // request makes a new connection, and the last one here is fake#3.
  EXPECT_FALSE(Alive(1));
  Create().reset();
  EXPECT_EQ(m_factory.IdleConnections(), 0u);
  EXPECT_FALSE(Alive(2));
  EXPECT_EQ(Which(Create()), "fake#3");
}

TEST_F(DbConnectionFactoryTest, StopReleasesIdleConnectionsAndLaterReturns) {
  m_database->exists = true;
  StartWith(kSqLiteSettings);
  // Takes fake#1, the one Start pooled. The next line therefore makes fake#2 and puts it in the
  // pool, which gives Stop one idle connection to release and one still in use.
  auto held = Create();
  Create().reset();
  ASSERT_TRUE(Alive(2));
  m_factory.Stop();
  EXPECT_FALSE(Alive(2));
  // The pool is empty at this point, so there would be room for fake#1. It is released all the
  // same because Stop closed the pool.
  held.reset();
  EXPECT_FALSE(Alive(1));
  EXPECT_EQ(m_factory.IdleConnections(), 0u);
}

// The first group of fields sets the fake database's switches, where a non-zero execute_result
// means that the script failed. Entries in calls have the form serial, colon, method.
struct VerifyCase {
  const char* what;
  bool born_open;
  bool exists;
  bool create_ok;
  bool connect_ok;
  int32_t execute_result;
  bool with_script;
  std::vector<std::string> calls;  // the first connection's, during Start
  bool handed_out;                 // the check passed: the connection may be handed out
  const char* error;               // an ERROR line expected, or nullptr for none
};

void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.what; }

class VerifyDbTest : public DbConnectionFactoryTest,
                     public testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyDbTest, HandsOutOnlyAConnectionToAnExistingOrFreshlyCreatedDatabase) {
  const VerifyCase& c = GetParam();
  m_database->born_open = c.born_open;
  m_database->exists = c.exists;
  m_database->create_ok = c.create_ok;
  m_database->connect_ok = c.connect_ok;
  m_database->execute_result = c.execute_result;
  // Start finishes its check in here, and Create is not called until the end of the test, so the
  // recorded calls are those of fake#1 alone.
  StartWith(kSqLiteSettings, c.with_script);

  // Start checks the database through a first connection and pools it when the check passes.
  EXPECT_EQ(Calls(), c.calls);
  EXPECT_EQ(m_factory.IdleConnections(), c.handed_out ? 1u : 0u);
  for (const DbSettings& settings : m_database->settings) {
    EXPECT_EQ(settings.name, "database/app_db.db");
  }
  // The prefix stops before the function name, so errors from any method of the factory are
  // gathered and the name stays in the text, as in "VerifyDb Could not create".
  const auto errors = Lines(kLogError, "calm_nest::data_store::DbConnectionFactory::");
  if (c.error) {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  } else {
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  if (!c.handed_out) {
    EXPECT_FALSE(Alive(1)) << "a connection that was refused is not kept";
  }
  // The switches are unchanged, so this request has to end as Start's check did: with the pooled
  // fake#1 after a pass, or with a new connection that is checked and refused again.
  EXPECT_EQ(Create() != nullptr, c.handed_out);
}

// The full path when no database exists: opening an existing one is tried first, and only after
// that fails is one created, connected to and filled. script_fails expects the same list, because
// Disconnect follows Execute whatever its result.
const std::vector<std::string> kCreationCalls = {"1:IsOpen",  "1:OpenDatabase", "1:CreateDatabase",
                                                 "1:Connect", "1:Execute",      "1:Disconnect"};

// Each failing case breaks the chain at one step, and the calls after that step are absent. After
// a failed Connect there is no Disconnect, but when the script cannot be read the open connection
// is still disconnected. In already_open the answer to IsOpen settles the check, even though
// exists is false.
INSTANTIATE_TEST_SUITE_P(
    Cases, VerifyDbTest,
    testing::Values(
        VerifyCase{"already_open", true, false, true, true, 0, true, {"1:IsOpen"}, true, nullptr},
        VerifyCase{"existing_database",
                   false,
                   true,
                   true,
                   true,
                   0,
                   true,
                   {"1:IsOpen", "1:OpenDatabase"},
                   true,
                   nullptr},
        VerifyCase{"created_from_the_script", false, false, true, true, 0, true, kCreationCalls,
                   true, nullptr},
        VerifyCase{"creation_fails",
                   false,
                   false,
                   false,
                   true,
                   0,
                   true,
                   {"1:IsOpen", "1:OpenDatabase", "1:CreateDatabase"},
                   false,
                   "VerifyDb Could not create the database database/app_db.db"},
        VerifyCase{"connect_fails",
                   false,
                   false,
                   true,
                   false,
                   0,
                   true,
                   {"1:IsOpen", "1:OpenDatabase", "1:CreateDatabase", "1:Connect"},
                   false,
                   "RunCreateDbScript Не удалось открыть подключение к БД."},
        VerifyCase{"script_fails", false, false, true, true, 1, true, kCreationCalls, false,
                   "RunCreateDbScript Ошибка при выполнении скрипта."},
        VerifyCase{"script_missing",
                   false,
                   false,
                   true,
                   true,
                   0,
                   false,
                   {"1:IsOpen", "1:OpenDatabase", "1:CreateDatabase", "1:Connect", "1:Disconnect"},
                   false,
                   "RunCreateDbScript Could not read the database creation script "}),
    [](const testing::TestParamInfo<VerifyCase>& info) { return info.param.what; });

TEST_F(DbConnectionFactoryTest, CreationRunsTheScriptOnceAndThenTrustsTheDatabase) {
  StartWith(kSqLiteSettings);
  // These markers come from Start alone. db6 stands last, after db7 to db10, so the numbers do not
  // follow the order of execution.
  EXPECT_EQ(CreationMarkers(), (std::vector<std::string>{"db0", "db1", "db2", "db3", "db4", "db5",
                                                         "db7", "db8", "db9", "db10", "db6"}));
  ASSERT_EQ(m_database->scripts.size(), 1u);
  // The script arrives in a single Execute call, unsplit and with its comment line.
  EXPECT_EQ(m_database->scripts[0], kScript);
  EXPECT_EQ(Lines(kLogTrace, "calm_nest::data_store::DbConnectionFactory::RunCreateDbScript "),
            (std::vector<std::string>{"Выполняем скрипт создания БД.", "Читаем скрипт из файла.",
                                      "База данных успешно создана."}));

  auto first = Create();
  ASSERT_TRUE(first);
  EXPECT_EQ(Which(first), "fake#1");
  // Verified: a second outside connection is handed out unchecked.
  auto second = Create();
  ASSERT_TRUE(second);
  EXPECT_EQ(Which(second), "fake#2");
  std::vector<std::string> second_calls;
  for (const auto& call : Calls()) {
    if (call.rfind("2:", 0) == 0) second_calls.push_back(call);
  }
  // That one entry comes from Which above. A checked connection would have an IsOpen entry before
  // it.
  EXPECT_EQ(second_calls, (std::vector<std::string>{"2:GetLastError"}));
}

TEST_F(DbConnectionFactoryTest, AnExistingDatabaseIsCheckedForEveryConnectionHandedOut) {
  m_database->exists = true;
  StartWith(kSqLiteSettings);
  auto first = Create();
  auto second = Create();
  first.reset();
  auto pooled = Create();  // fake#1 again; it is still open, so only IsOpen is asked
  EXPECT_EQ(Which(pooled), "fake#1");
  // Start checks fake#1 with IsOpen and OpenDatabase. The first request takes it from the pool and
  // asks IsOpen only, the second makes fake#2 and needs both calls, and the third asks the
  // returned fake#1 IsOpen again: 4 and 2 in total. Unlike after a creation, finding a database
  // does not end the checks.
  EXPECT_EQ(m_database->Count("OpenDatabase"), 2u);
  EXPECT_EQ(m_database->Count("IsOpen"), 4u);
  EXPECT_EQ(m_database->Count("Execute"), 0u);
}

TEST_F(DbConnectionFactoryTest, AFailedCreationIsTriedAgainByTheNextRequest) {
  // Makes the script fail during Start. The refused connection is not pooled, so the request below
  // works with a new one and runs the script a second time, which explains the two Execute calls
  // but only one error line.
  m_database->execute_result = 1;
  StartWith(kSqLiteSettings);
  EXPECT_EQ(m_factory.IdleConnections(), 0u);
  m_database->execute_result = 0;
  EXPECT_NE(Create(), nullptr);
  EXPECT_EQ(m_database->Count("Execute"), 2u);
  EXPECT_EQ(m_core.CountLogs("Ошибка при выполнении скрипта."), 1u);
  EXPECT_EQ(m_core.CountLogs("База данных успешно создана."), 1u);
}

TEST_F(DbConnectionFactoryTest, ConcurrentRequestsCreateTheDatabaseOnceAndNeverOverfillThePool) {
  m_database->execute_result = 1;
  StartWith(kSqLiteSettings);  // the check at start fails; the requests below race to redo it
  // Changed before the threads exist, so they all see the new value without a lock.
  m_database->execute_result = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::shared_ptr<CnDbConnectionInterface>> held;
      for (int round = 0; round < kRounds; ++round) {
        auto connection = Create();
        if (!connection) ++refused;
        held.push_back(std::move(connection));
        // Dropping three connections at once offers the pool more than its two places, which puts
        // its limit to the test while other threads take and return. 50 rounds are 16 * 3 + 2, so
        // each thread ends holding two and returns them as it exits.
        if (held.size() == 3) held.clear();
        EXPECT_LE(m_factory.IdleConnections(), 2u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused, 0);
  // One run failed in Start and one succeeded in whichever thread got there first. A higher count
  // would mean that threads had created the database side by side.
  EXPECT_EQ(m_database->Count("Execute"), 2u);
  EXPECT_EQ(m_database->Count("CreateDatabase"), 2u);
  // The last thread to exit still returns its two connections and nobody takes any afterwards, so
  // the pool ends up full.
  EXPECT_EQ(m_factory.IdleConnections(), 2u);
}

TEST_F(DbConnectionFactoryTest, ADbConnectionForwardsEverythingButDisconnect) {
  m_database->exists = true;
  StartWith(kSqLiteSettings);
  auto connection = Create();
  ASSERT_TRUE(connection);
  // Drops what Start and Create recorded, so that the list at the end holds only calls forwarded
  // through this connection.
  m_database->settings.clear();
  m_database->calls.clear();

  EXPECT_TRUE(connection->Connect());
  ASSERT_EQ(m_database->settings.size(), 1u);
  EXPECT_EQ(m_database->settings[0].name, "database/app_db.db");
  // Not passed on: the expected calls below go from Connect straight to IsOpen.
  connection->Disconnect();
  EXPECT_TRUE(connection->IsOpen()) << "Disconnect leaves the pooled connection open";

  // A value other than 0 and 1 shows that the outside result is returned unchanged rather than
  // reduced to success or failure.
  m_database->execute_result = 19;
  EXPECT_EQ(connection->Execute("DELETE FROM t;"), 19);
  EXPECT_EQ(m_database->scripts.back(), "DELETE FROM t;");
  EXPECT_EQ(connection->Query("SELECT 1").rows.at(0).at(0), DbValue(std::string("SELECT 1")));
  const std::vector<DbValue> parameters = {int64_t{5}, std::string("x"), std::monostate{}};
  const DbQueryResult bound = connection->QueryWithParameters("SELECT ?, ?, ?", parameters);
  // The fake returns the bound values as its second row, so an integer, a string and a monostate
  // are seen to arrive with their types and order intact.
  EXPECT_EQ(bound.rows.at(1), parameters);
  EXPECT_EQ(connection->GetLastError(), "fake#1");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"1:Connect", "1:IsOpen", "1:Execute", "1:Query",
                                               "1:QueryWithParameters", "1:GetLastError"}));
}

TEST_F(DbConnectionFactoryTest, ExceptionsOfTheOutsideObjectStayInside) {
  m_database->exists = true;
  StartWith(kSqLiteSettings);
  auto connection = Create();
  ASSERT_TRUE(connection);
  // Set only after Create, because a connection whose check throws is refused, as the end of this
  // test shows.
  m_database->throw_everywhere = true;
  EXPECT_FALSE(connection->Connect());
  EXPECT_NE(connection->Execute("x"), 0);
  EXPECT_NE(connection->Query("x").code, 0);
  EXPECT_NE(connection->QueryWithParameters("x", {}).code, 0);
  EXPECT_FALSE(connection->IsOpen());
  EXPECT_EQ(connection->GetLastError(), "fake failure");
  // One line for each of the six calls above. The "::" after DbConnection keeps the factory's own
  // messages out of the count.
  EXPECT_EQ(m_core.CountLogs("calm_nest::data_store::DbConnection::"), 6u);

  // A throwing check during creation refuses the connection.
  auto blocked = Create();
  EXPECT_EQ(blocked, nullptr);
  EXPECT_TRUE(
      m_core.HasLog("calm_nest::data_store::DbConnectionFactory::CreateObject Failed: "
                    "fake failure"));
}

}  // namespace
}  // namespace calm_nest::data_store
