#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/db_connection_interface.h"
#include "calm_nest/object.h"

struct sqlite3;
struct sqlite3_stmt;

namespace calm_nest::sqlite {

// One connection to an SQLite database file, on the SQLite library (kSqLiteConnectionId).
//
// Ownership: created by the plug-in's factory and held by shared pointer, normally by the data
// store (its pool, or the DbConnection that has it handed out). The sqlite3 handle is owned here
// and closed by Disconnect, by opening another database, or by the destructor.
//
// Threads: every entry point may be called from any thread; m_mutex serialises them and guards
// m_db, m_name and m_last_error. The logger is the only object called while m_mutex is held.
//
// Statements run through QueryWithParameters stay prepared (by their text) until the database is
// closed, so a writer that runs the same statement for every row compiles it once.
//
// Only DbSettings::name is used: the database file. The other settings, the password among them,
// are ignored and never logged.
class SqLiteConnection : public BaseObject, public DbConnectionInterface {
 public:
  SqLiteConnection() = default;
  ~SqLiteConnection() override;

  SqLiteConnection(const SqLiteConnection&) = delete;
  SqLiteConnection& operator=(const SqLiteConnection&) = delete;

  bool OpenDatabase(const DbSettings& settings) override;
  bool CreateDatabase(const DbSettings& settings) override;
  bool Connect(const DbSettings& settings) override;
  void Disconnect() override;
  int32_t Execute(std::string_view sql) override;
  DbQueryResult Query(std::string_view sql) override;
  bool IsOpen() override;
  std::string GetLastError() override;
  DbQueryResult QueryWithParameters(std::string_view sql,
                                    const std::vector<DbValue>& parameters) override;

 private:
  // All with m_mutex held.
  int OpenLocked(const std::string& name, bool create);
  void CloseLocked();
  // Counts the schema objects of the open database; -1 when the file is not a usable database.
  int64_t CountSchemaObjectsLocked();
  DbQueryResult RunStatementLocked(std::string_view sql, const std::vector<DbValue>& parameters);
  void FailLocked(int code, const std::string& text);
  // The prepared statement for `sql`, compiled on first use; nullptr with `code` set on failure.
  sqlite3_stmt* PreparedLocked(std::string_view sql, int& code);
  void FinalizeStatementsLocked();

  std::mutex m_mutex;
  sqlite3* m_db = nullptr;   // guarded by m_mutex
  std::string m_name;        // guarded by m_mutex: the file open in m_db
  std::string m_last_error;  // guarded by m_mutex
  std::map<std::string, sqlite3_stmt*, std::less<>> m_statements;  // guarded by m_mutex
};

}  // namespace calm_nest::sqlite
