/*
 * Passes calls on to one outside connection and turns a null connection or a std::exception into a
 * failure value, such as false, kGenericError or a result carrying the error text. Holders call
 * Connect before running SQL, as that is the call that passes on the stored settings.
 * ReleaseConnection empties the wrapper when the pool takes the connection back, and calls made
 * after that take the null branch.
 */
#include "db_connection.h"

#include <exception>
#include <utility>

#include "calm_nest/log.h"

namespace calm_nest::data_store {

namespace {

// Returned by Execute and Query when the outside connection fails without a code of its own;
// the value of SQLITE_ERROR, the generic failure of the connection objects.
constexpr int32_t kGenericError = 1;

// Gives a query that threw or had no connection the same form as one the database rejected, a
// nonzero code with its text, so callers can check the code alone.
DbQueryResult FailedQuery(const std::string& text) {
  DbQueryResult result;
  result.code = kGenericError;
  result.error = text;
  return result;
}

}  // namespace

DbConnection::DbConnection(DbSettings settings, std::shared_ptr<DbConnectionInterface> connection)
    : m_settings(std::move(settings)), m_connection(std::move(connection)) {}

bool DbConnection::Connect() {
  try {
    return m_connection && m_connection->Connect(m_settings);
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return false;
  }
}

// Leaves the outside connection as it is, so the pool gets it back in whatever state the last
// holder left it.
void DbConnection::Disconnect() {}

int32_t DbConnection::Execute(std::string_view sql) {
  try {
    return m_connection ? m_connection->Execute(sql) : kGenericError;
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return kGenericError;
  }
}

DbQueryResult DbConnection::Query(std::string_view sql) {
  try {
    return m_connection ? m_connection->Query(sql) : FailedQuery("No connection");
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return FailedQuery(e.what());
  }
}

bool DbConnection::IsOpen() {
  try {
    return m_connection && m_connection->IsOpen();
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return false;
  }
}

std::string DbConnection::GetLastError() {
  try {
    return m_connection ? m_connection->GetLastError() : std::string("No connection");
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return e.what();
  }
}

DbQueryResult DbConnection::QueryWithParameters(std::string_view sql,
                                                const std::vector<DbValue>& parameters) {
  try {
    return m_connection ? m_connection->QueryWithParameters(sql, parameters)
                        : FailedQuery("No connection");
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return FailedQuery(e.what());
  }
}

std::shared_ptr<DbConnectionInterface> DbConnection::ReleaseConnection() {
  // The move leaves m_connection null, so the wrapper shares no ownership of the connection once
  // the pool has it.
  return std::move(m_connection);
}

}  // namespace calm_nest::data_store
