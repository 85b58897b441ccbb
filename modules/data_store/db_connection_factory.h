#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/db_connection_interface.h"
#include "calm_nest/factory.h"
#include "calm_nest/settings_file.h"
#include "connection_pool.h"

namespace calm_nest::data_store {

// Relative to the working directory.
inline constexpr std::string_view kDefaultDbPath = "database/app_db.db";
inline constexpr std::string_view kCreateScriptPath = "database/create_db.sql";
inline constexpr int32_t kDefaultPoolSize = 4;

// The data store's factory: reads the [Database] settings when the core starts the module, makes
// sure the database exists (creating it from "database/create_db.sql") and hands out pooled
// DbConnection objects. A database that could not be checked or created is tried again by every
// later request, and no connection leaves until it exists.
//
// Ownership: lives until the process ends. Owns the pool of idle outside connections (shared with
// the deleters of the DbConnections it handed out) and the settings.
//
// Threads: Start and Stop run on the core's main thread; Start before any CreateObject. The
// settings, pool size and connection object id are written by Start only and read afterwards
// without a lock. CreateObject runs on any thread: m_verify_mutex serialises VerifyDb and
// RunCreateDbScript and guards m_verified; the pool has its own lock. The two are never held
// together, and neither is held while the core creates an object.
class DbConnectionFactory : public base_factory::BaseFactory {
 public:
  // Its objects still read their sections themselves, at their start.
  void ReadSettings(SettingsReader& reader) override { reader.Section("Database").AllKnown(); }

  DbConnectionFactory();

  // Reads the settings, then checks the database through a first connection, which stays pooled.
  void Start() override;
  // Releases the idle connections while their library is still loaded; connections dropped
  // later are released instead of pooled.
  void Stop() override;
  std::vector<ObjectInfo> GetObjectsList() override;
  std::shared_ptr<IObject> CreateObject(std::string_view id) override;

  const DbSettings& Settings() const { return m_settings; }
  const std::string& Type() const { return m_type; }
  const std::string& ConnectionObjectId() const { return m_connection_object_id; }
  int32_t PoolSize() const { return m_pool_size; }
  size_t IdleConnections() const { return m_pool->IdleCount(); }

 private:
  // Both with m_verify_mutex held. True when the database is there to be used.
  bool VerifyDb(DbConnectionInterface& connection);
  bool RunCreateDbScript(DbConnectionInterface& connection);

  std::string m_connection_object_id;
  std::string m_type;
  DbSettings m_settings;
  int32_t m_pool_size = kDefaultPoolSize;
  bool m_verified = false;  // guarded by m_verify_mutex
  std::mutex m_verify_mutex;
  const std::shared_ptr<ConnectionPool> m_pool;
};

}  // namespace calm_nest::data_store
