#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/db_connection_interface.h"
#include "calm_nest/object.h"

namespace calm_nest::data_store {

// A pooled database connection as handed out by DbConnectionFactory: the outside connection
// object together with the settings it connects with.
//
// Ownership: held by shared pointer whose deleter (set by the factory) gives the outside
// connection back to the pool when the last holder drops it.
//
// Threads: used by one holder at a time, from whatever thread it runs on; no lock of its own.
// Every operation forwards to the outside connection; an exception from it is logged and turned
// into the operation's failure value.
class DbConnection : public BaseObject, public CnDbConnectionInterface {
 public:
  DbConnection(DbSettings settings, std::shared_ptr<DbConnectionInterface> connection);

  bool Connect() override;
  void Disconnect() override;
  int32_t Execute(std::string_view sql) override;
  DbQueryResult Query(std::string_view sql) override;
  bool IsOpen() override;
  std::string GetLastError() override;
  DbQueryResult QueryWithParameters(std::string_view sql,
                                    const std::vector<DbValue>& parameters) override;

  // Hands the outside connection over (to the pool); the object is unusable afterwards.
  std::shared_ptr<DbConnectionInterface> ReleaseConnection();

 private:
  DbSettings m_settings;
  std::shared_ptr<DbConnectionInterface> m_connection;
};

}  // namespace calm_nest::data_store
