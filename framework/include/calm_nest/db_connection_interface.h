#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "calm_nest/object_ids.h"

namespace calm_nest {

// The pooled connection the data store hands out, and the SQLite connection object behind it.
inline constexpr std::string_view kDbConnectionId = object_ids::kDbConnection;
inline constexpr std::string_view kSqLiteConnectionId = object_ids::kSqLiteConnection;

// Where a database lives. For SQLite only `name` matters: the database file, relative to the
// working directory unless absolute. `password` is a secret: it is never written to a log.
struct DbSettings {
  std::string name;
  std::string scheme_name;
  std::string host_name;
  std::string login;
  std::string password;
  int32_t port = 0;
};

// One SQL value: NULL, an integer, a real, a text or a blob.
using DbValue = std::variant<std::monostate, int64_t, double, std::string, std::vector<uint8_t>>;

// The outcome of a query. `code` is 0 on success, otherwise the database's error code with its
// text in `error`; `rows` hold the values of the result in column order.
struct DbQueryResult {
  int32_t code = 0;
  std::string error;
  std::vector<std::string> columns;
  std::vector<std::vector<DbValue>> rows;
  int64_t changes = 0;         // rows inserted, updated or deleted by the statement
  int64_t last_insert_id = 0;  // row id of the latest insert on this connection
};

// A connection object of a database plug-in (kSqLiteConnectionId for SQLite). The data store owns
// idle ones in its pool; a handed-out one belongs to exactly one DbConnection. Implementations must
// not let an exception escape and must never log the password of the settings. Slot order is part
// of the contract between plug-ins: append, never reorder.
class DbConnectionInterface {
 public:
  virtual ~DbConnectionInterface() = default;
  // Opens an existing, initialised database; never creates one. True when it is open.
  virtual bool OpenDatabase(const DbSettings& settings) = 0;
  // Creates the database (and what it needs to live in) and leaves it open, ready for the
  // creation script. True when it is open.
  virtual bool CreateDatabase(const DbSettings& settings) = 0;
  // Opens an existing database; true at once when the same database is open already.
  virtual bool Connect(const DbSettings& settings) = 0;
  virtual void Disconnect() = 0;
  // Runs a whole script of statements; 0 on success, otherwise the database's error code.
  virtual int32_t Execute(std::string_view sql) = 0;
  // Runs exactly one statement and returns its rows.
  virtual DbQueryResult Query(std::string_view sql) = 0;
  virtual bool IsOpen() = 0;
  // Text of the latest failure on this connection; empty after a success.
  virtual std::string GetLastError() = 0;
  // Runs exactly one statement with its "?" parameters bound to `parameters`, in order. Values
  // from outside the program go here, never into the statement text.
  virtual DbQueryResult QueryWithParameters(std::string_view sql,
                                            const std::vector<DbValue>& parameters) = 0;
};

// What the data store hands out for kDbConnectionId: a pooled database connection that goes back to
// the pool when its last holder drops it. One holder uses it at a time. Slot order is part of the
// contract between plug-ins: append, never reorder.
class CnDbConnectionInterface {
 public:
  virtual ~CnDbConnectionInterface() = default;
  // Opens the configured database.
  virtual bool Connect() = 0;
  // Does nothing: the database stays open for the next holder of the pooled connection.
  virtual void Disconnect() = 0;
  virtual int32_t Execute(std::string_view sql) = 0;
  virtual DbQueryResult Query(std::string_view sql) = 0;
  virtual bool IsOpen() = 0;
  virtual std::string GetLastError() = 0;
  virtual DbQueryResult QueryWithParameters(std::string_view sql,
                                            const std::vector<DbValue>& parameters) = 0;
};

}  // namespace calm_nest
