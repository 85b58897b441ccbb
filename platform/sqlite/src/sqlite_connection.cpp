/*
 * Runs SQL on one SQLite file behind a mutex. Opening goes through OpenLocked, which first closes
 * whatever was open; CreateDatabase prepares the directories and the file before that, and
 * OpenDatabase afterwards turns down a file with no schema. Scripts go through Execute to
 * sqlite3_exec, while single statements with parameters go through a cache of prepared statements
 * keyed by their text. Methods ending in Locked expect the caller to hold m_mutex, which a thread
 * cannot lock twice. SQLite failures leave their text in m_last_error.
 */
#include "sqlite_connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <type_traits>

#include "calm_nest/log.h"

namespace calm_nest::sqlite {

namespace {

// How long a statement waits for another connection's lock on the same file before SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;
// Prepared statements kept per connection; beyond it the cache starts afresh.
constexpr size_t kMaxPreparedStatements = 64;
// The database holds device password digests: readable by the server's group, not by every user
// of the machine, whatever the umask. SQLite gives its journal files the database file's mode.
constexpr mode_t kDatabaseDirectoryMode = 0750;
constexpr mode_t kDatabaseFileMode = 0640;

// Lets the early returns in PreparedLocked and CountSchemaObjectsLocked release a compiled
// statement without a call at each exit.
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The leading space lets it be appended to a message: code 5 gives " (SQLite code 5)".
std::string CodeText(int code) { return " (SQLite code " + std::to_string(code) + ")"; }

// True when `rest` holds nothing but blanks and statement separators.
bool OnlySeparators(std::string_view rest) {
  // A comment counts as content: in "SELECT 1; -- note" the rest begins with " -", so the answer
  // is false.
  for (char c : rest) {
    if (c != ';' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') {
      return false;
    }
  }
  return true;
}

// Makes each missing directory of `directory` with kDatabaseDirectoryMode; those that exist keep
// theirs.
std::error_code CreateDirectories(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  // For "a/b/c" this tries "a", "a/b" and "a/b/c" in turn, parents first, because mkdir makes one
  // level only.
  for (const std::filesystem::path& part : directory) {
    partial /= part;
    // EEXIST also comes back when a plain file is in the way; the next mkdir, or the open of the
    // database file below it, then fails instead.
    if (::mkdir(partial.c_str(), kDatabaseDirectoryMode) != 0 && errno != EEXIST) {
      return {errno, std::generic_category()};
    }
  }
  return {};
}

// The empty file SQLite then opens as a new database, made with kDatabaseFileMode (SQLite would
// give it the umask's). An existing file is left as it is.
std::error_code CreateDatabaseFile(const std::string& name) {
  // Without O_TRUNC an existing database keeps its content. The umask can take bits away from the
  // mode but not add any.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kDatabaseFileMode);
  if (fd < 0) return {errno, std::generic_category()};
  ::close(fd);
  return {};
}

// Binds by the type held in the variant; `index` counts from 1, as SQLite does. Sizes are passed
// explicitly, so zero bytes inside text or a blob survive, and SQLITE_TRANSIENT makes SQLite copy
// the data, so `value` need not outlive the call. The last branch takes whatever type the others
// leave, so a new alternative in DbValue needs a branch of its own.
int Bind(sqlite3_stmt* statement, int index, const DbValue& value) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return sqlite3_bind_null(statement, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return sqlite3_bind_int64(statement, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return sqlite3_bind_double(statement, index, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sqlite3_bind_text64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else {
          return sqlite3_bind_blob64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT);
        }
      },
      value);
}

DbValue ColumnValue(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    case SQLITE_TEXT: {
      // The pointer is fetched before the size, because sqlite3_column_bytes reports the length of
      // the form the value was last converted to.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      const int size = sqlite3_column_bytes(statement, column);
      return std::string(text ? text : "", static_cast<size_t>(size));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(statement, column));
      const int size = sqlite3_column_bytes(statement, column);
      // SQLite gives a null pointer for a zero-length blob, which becomes an empty vector here.
      return data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
    }
    default:
      return std::monostate{};
  }
}

}  // namespace

SqLiteConnection::~SqLiteConnection() {
  std::lock_guard lock(m_mutex);
  CloseLocked();
}

// Returns SQLite's code. The previous database is closed first, so after a failure the connection
// is closed rather than still on the old file.
int SqLiteConnection::OpenLocked(const std::string& name, bool create) {
  CloseLocked();
  // SQLite would take an empty name as a request for a private temporary database, whose data
  // disappears on close.
  if (name.empty()) {
    m_last_error = "No database file is configured";
    return SQLITE_MISUSE;
  }
  // SQLITE_OPEN_NOMUTEX leaves the handle without a lock of its own, so it must be used only with
  // m_mutex held. Without SQLITE_OPEN_CREATE a missing file gives SQLITE_CANTOPEN, which
  // OpenDatabase relies on.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message and has to be closed, so
    // the text is copied out before the close.
    m_last_error = std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + CodeText(rc);
    sqlite3_close_v2(db);
    return rc;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The schema relies on its references being enforced; SQLite leaves that off per connection.
  sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  m_db = db;
  m_name = name;
  m_last_error.clear();
  return SQLITE_OK;
}

// Leaves pointers handed out by PreparedLocked dangling, so it must not run while one of them is
// in use.
void SqLiteConnection::FinalizeStatementsLocked() {
  for (auto& [text, statement] : m_statements) sqlite3_finalize(statement);
  m_statements.clear();
}

// The cache owns the returned statement; callers reset it but never finalize it. The key is the
// exact text, so "SELECT 1" and "SELECT 1;" take two entries.
sqlite3_stmt* SqLiteConnection::PreparedLocked(std::string_view sql, int& code) {
  if (const auto found = m_statements.find(sql); found != m_statements.end()) {
    code = SQLITE_OK;
    return found->second;
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // The cast is sound because RunStatementLocked refuses text longer than INT_MAX beforehand.
  code = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()),
                            SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  Statement statement(raw);
  if (code != SQLITE_OK) {
    m_last_error = std::string(sqlite3_errmsg(m_db)) + CodeText(code);
    return nullptr;
  }
  // Empty text or a lone comment compiles with SQLITE_OK but yields no statement.
  if (!statement) {
    code = SQLITE_MISUSE;
    m_last_error = "No statement to run" + CodeText(code);
    return nullptr;
  }
  // `tail` points just past the first statement. For "INSERT INTO t VALUES (1); DELETE FROM t" the
  // rest is " DELETE FROM t", so the text is refused before any of it has run.
  if (!OnlySeparators(sql.substr(static_cast<size_t>(tail - sql.data())))) {
    code = SQLITE_MISUSE;
    m_last_error = "A query runs exactly one statement" + CodeText(code);
    return nullptr;
  }
  // The 65th distinct text finds 64 entries and empties the cache. This comes before the emplace,
  // or the new statement would be finalized with the others.
  if (m_statements.size() >= kMaxPreparedStatements) FinalizeStatementsLocked();
  // Ownership is released only after the insertion, so if emplace throws, the unique_ptr still
  // finalizes the statement.
  m_statements.emplace(std::string(sql), statement.get());
  return statement.release();
}

// Statements go first, since sqlite3_close_v2 keeps a connection alive while any of them remains.
// m_last_error is left alone so that a caller closing after a failure can still report the reason.
void SqLiteConnection::CloseLocked() {
  FinalizeStatementsLocked();
  if (!m_db) return;
  sqlite3_close_v2(m_db);
  m_db = nullptr;
  m_name.clear();
}

// Opening a file does not yet read its header, so this query is also the first real test that the
// file is a database. The statement stays out of the cache and is finalized on return, before
// OpenDatabase may close the handle.
int64_t SqLiteConnection::CountSchemaObjectsLocked() {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(m_db, "SELECT count(*) FROM sqlite_master", -1, &raw, nullptr);
  Statement statement(raw);
  if (rc == SQLITE_OK) rc = sqlite3_step(statement.get());
  if (rc != SQLITE_ROW) {
    m_last_error = std::string(sqlite3_errmsg(m_db)) + CodeText(rc);
    return -1;
  }
  return sqlite3_column_int64(statement.get(), 0);
}

// Succeeds only for a readable database with at least one schema object. A missing file or an
// empty schema is an expected answer and is logged as trace; other failures are logged as errors.
// Each false return leaves the connection closed.
bool SqLiteConnection::OpenDatabase(const DbSettings& settings) {
  try {
    std::lock_guard lock(m_mutex);
    const int rc = OpenLocked(settings.name, false);
    if (rc == SQLITE_CANTOPEN) {
      CALM_LOG(kLogTrace, "No database at " + settings.name);
      return false;
    }
    if (rc != SQLITE_OK) {
      CALM_LOG(kLogError, "Could not open the database " + settings.name + ": " + m_last_error);
      return false;
    }
    const int64_t objects = CountSchemaObjectsLocked();
    if (objects < 0) {
      CALM_LOG(kLogError, "Could not read the database " + settings.name + ": " + m_last_error);
      CloseLocked();
      return false;
    }
    if (objects == 0) {
      // A file without a schema is what an interrupted or failed creation leaves behind.
      CALM_LOG(kLogTrace, "The database " + settings.name + " holds no schema yet");
      CloseLocked();
      return false;
    }
    CALM_LOG(kLogTrace, "Opened the database " + settings.name);
    return true;
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return false;
  }
}

// Does not insist on a new file: an existing database is opened with its content intact. The file
// is made before SQLite opens it, so that SQLite finds the intended mode already in place.
bool SqLiteConnection::CreateDatabase(const DbSettings& settings) {
  try {
    std::lock_guard lock(m_mutex);
    // Done before the checks, so that a failure in any later step also leaves the connection
    // closed.
    CloseLocked();
    if (settings.name.empty()) {
      m_last_error = "No database file is configured";
      CALM_LOG(kLogError, m_last_error);
      return false;
    }
    const std::filesystem::path directory = std::filesystem::path(settings.name).parent_path();
    // A bare name such as "app.db" has no parent path and needs no directory.
    if (!directory.empty()) {
      if (const std::error_code error = CreateDirectories(directory)) {
        m_last_error =
            "Could not create the directory " + directory.string() + ": " + error.message();
        CALM_LOG(kLogError, m_last_error);
        return false;
      }
    }
    if (const std::error_code error = CreateDatabaseFile(settings.name)) {
      m_last_error = "Could not create the file " + settings.name + ": " + error.message();
      CALM_LOG(kLogError, m_last_error);
      return false;
    }
    const int rc = OpenLocked(settings.name, true);
    if (rc != SQLITE_OK) {
      CALM_LOG(kLogError, "Could not create the database " + settings.name + ": " + m_last_error);
      return false;
    }
    CALM_LOG(kLogTrace, "Created the database " + settings.name);
    return true;
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return false;
  }
}

bool SqLiteConnection::Connect(const DbSettings& settings) {
  try {
    std::lock_guard lock(m_mutex);
    // Names are compared as text, so "app.db" and "./app.db" count as different and cause a
    // reopen, which loses temporary tables and cached statements. Unlike OpenDatabase, this method
    // does not look at the schema.
    if (m_db && m_name == settings.name) return true;
    const int rc = OpenLocked(settings.name, false);
    if (rc != SQLITE_OK) {
      CALM_LOG(kLogError, "Could not open the database " + settings.name + ": " + m_last_error);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return false;
  }
}

void SqLiteConnection::Disconnect() {
  std::lock_guard lock(m_mutex);
  CloseLocked();
}

// Runs a script statement by statement, discarding any rows, and returns 0 or SQLite's code. It
// stops at the first failure; statements already committed outside a transaction stay.
int32_t SqLiteConnection::Execute(std::string_view sql) {
  try {
    std::lock_guard lock(m_mutex);
    if (!m_db) {
      m_last_error = "The database is not open";
      CALM_LOG(kLogError, m_last_error);
      return SQLITE_MISUSE;
    }
    // Autocommit is off while a transaction is open. The state is taken before the script runs, to
    // tell the caller's transaction from one the script begins.
    const bool outside_transaction = sqlite3_get_autocommit(m_db) != 0;
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    const std::string script(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db, script.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) {
      m_last_error.clear();
      return 0;
    }
    m_last_error = std::string(message ? message : sqlite3_errstr(rc)) + CodeText(rc);
    sqlite3_free(message);
    // A script that failed inside a transaction it opened itself leaves nothing half done.
    if (outside_transaction && sqlite3_get_autocommit(m_db) == 0) {
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    CALM_LOG(kLogError, "SQL error: " + m_last_error);
    return rc;
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return SQLITE_ERROR;
  }
}

DbQueryResult SqLiteConnection::RunStatementLocked(std::string_view sql,
                                                   const std::vector<DbValue>& parameters) {
  DbQueryResult result;
  // Drops rows already gathered, so a failure midway does not pass for a short result.
  auto fail = [&](int code, const std::string& text) {
    m_last_error = text + CodeText(code);
    result.code = code;
    result.error = m_last_error;
    result.columns.clear();
    result.rows.clear();
    return result;
  };
  if (!m_db) return fail(SQLITE_MISUSE, "The database is not open");
  if (sql.size() > static_cast<size_t>(INT_MAX)) return fail(SQLITE_TOOBIG, "Statement too long");

  int rc = SQLITE_OK;
  sqlite3_stmt* statement = PreparedLocked(sql, rc);
  if (!statement) {
    result.code = rc;
    result.error = m_last_error;
    return result;
  }
  // The statement stays cached: reset it and drop its bindings whichever way this run ends.
  struct ResetOnExit {
    sqlite3_stmt* statement;
    ~ResetOnExit() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  } reset_on_exit{statement};

  // SQLite treats unbound parameters as NULL, so without this check a missing value would be
  // stored silently.
  const int expected = sqlite3_bind_parameter_count(statement);
  if (static_cast<size_t>(expected) != parameters.size()) {
    return fail(SQLITE_RANGE, "The statement takes " + std::to_string(expected) + " parameters, " +
                                  std::to_string(parameters.size()) + " were given");
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    rc = Bind(statement, static_cast<int>(i + 1), parameters[i]);
    // The message is read here, before reset_on_exit touches the statement.
    if (rc != SQLITE_OK) return fail(rc, sqlite3_errmsg(m_db));
  }

  // Names are taken before the first step, so a query without rows still reports its columns; an
  // INSERT without RETURNING has none.
  const int columns = sqlite3_column_count(statement);
  for (int column = 0; column < columns; ++column) {
    const char* name = sqlite3_column_name(statement, column);
    result.columns.emplace_back(name ? name : "");
  }
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<DbValue> row;
    row.reserve(static_cast<size_t>(columns));
    for (int column = 0; column < columns; ++column) {
      row.push_back(ColumnValue(statement, column));
    }
    result.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return fail(rc, sqlite3_errmsg(m_db));

  // Both values belong to the connection, not to this statement: after a SELECT they still
  // describe an earlier write.
  result.changes = sqlite3_changes64(m_db);
  result.last_insert_id = sqlite3_last_insert_rowid(m_db);
  m_last_error.clear();
  return result;
}

// With no values to bind, a statement that contains a "?" fails with SQLITE_RANGE.
DbQueryResult SqLiteConnection::Query(std::string_view sql) { return QueryWithParameters(sql, {}); }

DbQueryResult SqLiteConnection::QueryWithParameters(std::string_view sql,
                                                    const std::vector<DbValue>& parameters) {
  try {
    std::lock_guard lock(m_mutex);
    DbQueryResult result = RunStatementLocked(sql, parameters);
    if (result.code != 0) CALM_LOG(kLogError, "SQL error: " + result.error);
    return result;
  } catch (const std::exception& e) {
    // The lock was released as the exception left the try block. m_last_error is not updated here,
    // so the reason is in the result only.
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    DbQueryResult result;
    result.code = SQLITE_ERROR;
    result.error = e.what();
    return result;
  }
}

bool SqLiteConnection::IsOpen() {
  std::lock_guard lock(m_mutex);
  return m_db != nullptr;
}

std::string SqLiteConnection::GetLastError() {
  try {
    std::lock_guard lock(m_mutex);
    // Copies the text under the lock, so a later call on another thread cannot change what the
    // caller reads.
    return m_last_error;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace calm_nest::sqlite
