/*
 * Turns the settings file into connection settings, then serves each request by taking an idle
 * outside connection or asking the core for a new one, checking the database, and wrapping the
 * connection in a DbConnection. Dropping the last reference to that wrapper runs ReturnToPool,
 * which offers the outside connection to the pool for a later request. For a supported type Start
 * ends by making one such request itself, so settings and capacity have to be in place before it.
 * An unsupported type leaves m_connection_object_id empty, and requests then return null.
 */
#include "db_connection_factory.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "calm_nest/parse_number.h"
#include "db_connection.h"

namespace calm_nest::data_store {

namespace {

namespace pt = boost::property_tree;

constexpr const char* kSettingsFile = "settings.ini";
constexpr std::string_view kSqLiteType = "SqLite";
constexpr const char* kFileFallbackText =
    "Не удалось получить настройки БД.  По умолчанию будет использована БД SqLite, путь - ";
constexpr const char* kKeyFallbackText =
    "Не удалось загрузить файл настроек. По умолчанию будет использована БД SqLite, путь - ";
constexpr const char* kPoolSizeFallbackText =
    "Не удалось получить настройки количества соединений в пуле. По умолчанию будет 4";

// Compares ASCII letters without regard to case: "sqlite" and "SQLITE" match, while "sqlite3"
// fails on its length, 7 against 6.
bool IsSqLite(std::string_view type) {
  if (type.size() != kSqLiteType.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(type[i]) != lower(kSqLiteType[i])) return false;
  }
  return true;
}

// Reads an int32 setting: the whole value must be a decimal integer in range.
int32_t GetInt32(const pt::ptree& tree, const char* path) {
  // A missing key throws from get and a malformed value throws below, both as ptree_error, so
  // callers need one handler for either.
  const std::string text = tree.get<std::string>(path);
  const std::optional<int32_t> value = ParseDecimal<int32_t>(text);
  if (!value) throw pt::ptree_bad_data(std::string("not an integer: ") + path, text);
  return *value;
}

// Gives the outside connection back to the pool when the last holder drops its DbConnection.
struct ReturnToPool {
  std::shared_ptr<ConnectionPool> pool;

  void operator()(DbConnection* connection) const noexcept {
    try {
      pool->Return(connection->ReleaseConnection());
    } catch (...) {
      // The connection is released with the object below instead of pooled.
    }
    delete connection;
  }
};

}  // namespace

DbConnectionFactory::DbConnectionFactory()
    : m_pool(std::make_shared<ConnectionPool>(static_cast<size_t>(kDefaultPoolSize))) {}

void DbConnectionFactory::Start() {
  try {
    CALM_LOG(kLogDebug, "db0s");
    // An empty settings file parses without error and skips the whole block below, so this default
    // stands and the empty name is replaced by kDefaultDbPath further down.
    m_type = std::string(kSqLiteType);
    try {
      CALM_LOG(kLogDebug, "db1s");
      pt::ptree tree;
      pt::ini_parser::read_ini(kSettingsFile, tree);
      CALM_LOG(kLogDebug, "db2s");
      if (!tree.empty()) {
        CALM_LOG(kLogDebug, "db3s");
        // Handled on its own, so a bad pool size costs only the pool size: POOL_SIZE=-1 or a
        // missing key gives 4 and the other settings are still read. Zero is accepted and means
        // that no returned connection is kept.
        try {
          m_pool_size = GetInt32(tree, "Database.POOL_SIZE");
          // Has to be rejected before the cast to size_t, where -1 would become a huge capacity.
          if (m_pool_size < 0) throw pt::ptree_bad_data("negative pool size", m_pool_size);
        } catch (const pt::ptree_error&) {
          CALM_LOG(kLogError, kPoolSizeFallbackText);
          m_pool_size = kDefaultPoolSize;
        }
        CALM_LOG(kLogDebug, "db4s");
        m_type = tree.get<std::string>("Database.TYPE");
        m_settings.name = tree.get<std::string>("Database.NAME");
        // The server settings are required only for other types; if one is missing, the outer
        // handler falls back to SqLite and the default path.
        if (!IsSqLite(m_type)) {
          CALM_LOG(kLogDebug, "db5s");
          m_settings.scheme_name = tree.get<std::string>("Database.SCHEME_NAME");
          m_settings.host_name = tree.get<std::string>("Database.HOSTNAME");
          m_settings.login = tree.get<std::string>("Database.LOGIN");
          m_settings.password = tree.get<std::string>("Database.PASSWORD");
          m_settings.port = GetInt32(tree, "Database.PORT");
        }
      }
    } catch (const pt::ini_parser_error&) {
      // ini_parser_error is itself a ptree_error, so this handler has to stand before the general
      // one.
      CALM_LOG(kLogError, kFileFallbackText + std::string(kDefaultDbPath));
      m_type = std::string(kSqLiteType);
      m_settings.name = std::string(kDefaultDbPath);
    } catch (const pt::ptree_error&) {
      CALM_LOG(kLogError, kKeyFallbackText + std::string(kDefaultDbPath));
      m_type = std::string(kSqLiteType);
      m_settings.name = std::string(kDefaultDbPath);
    }
    CALM_LOG(kLogDebug, "db6s");
    if (IsSqLite(m_type)) {
      CALM_LOG(kLogDebug, "db7s");
      m_connection_object_id = std::string(kSqLiteConnectionId);
      if (m_settings.name.empty()) {
        // An empty name would give SQLite a temporary database that vanishes on close.
        m_settings.name = std::string(kDefaultDbPath);
        CALM_LOG(kLogTrace, "No database file configured, using " + m_settings.name);
      }
    } else {
      CALM_LOG(kLogError, "The database type \"" + m_type +
                              "\" is not supported (only SqLite is); no database connections "
                              "will be handed out");
    }
    // Set before the first request, since that request's connection is offered to the pool as soon
    // as it is dropped.
    m_pool->SetCapacity(static_cast<size_t>(m_pool_size));
    if (!m_connection_object_id.empty()) {
      // The database is checked (and created) at start rather than at the first request, so a
      // fresh working directory has it after the first start; the connection goes to the pool.
      CreateObject(kDbConnectionId);
    }
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
  }
}

void DbConnectionFactory::Stop() { m_pool->Close(); }

std::vector<IFactory::ObjectInfo> DbConnectionFactory::GetObjectsList() {
  return {{std::string(kDbConnectionId)}};
}

std::shared_ptr<IObject> DbConnectionFactory::CreateObject(std::string_view id) {
  try {
    CALM_LOG(kLogDebug, "db0");
    if (id != kDbConnectionId) return nullptr;

    // The capacity limits idle connections, not those in use: with POOL_SIZE=2 and five holders at
    // once, five connections exist, and when they come back two are kept and three released.
    std::shared_ptr<DbConnectionInterface> connection = m_pool->Take();
    if (!connection) {
      CALM_LOG(kLogDebug, "db1");
      if (m_connection_object_id.empty()) {
        CALM_LOG(kLogError, "No connection object for the database type \"" + m_type + "\"");
      } else {
        connection = std::dynamic_pointer_cast<DbConnectionInterface>(
            GlobalCreator::CreateObject(m_connection_object_id));
        if (!connection) {
          CALM_LOG(kLogError, "Could not create a database connection " + m_connection_object_id);
        }
      }
      CALM_LOG(kLogDebug, "db2");
    }
    CALM_LOG(kLogDebug, "db3");
    if (!connection) return nullptr;

    CALM_LOG(kLogDebug, "db4");
    {
      // Requests arriving while the script runs wait here; once it succeeds they find m_verified
      // set and do not run it again.
      std::lock_guard lock(m_verify_mutex);
      if (!m_verified) {
        CALM_LOG(kLogDebug, "db5");
        const bool usable = VerifyDb(*connection);
        CALM_LOG(kLogDebug, "db6");
        // The connection has no wrapper yet, so returning here releases it instead of pooling it.
        if (!usable) return nullptr;
      }
    }

    auto* object = new DbConnection(m_settings, std::move(connection));
    // If this allocation throws, shared_ptr runs the deleter on the object, so the wrapper is
    // still deleted and the connection still offered to the pool.
    return std::shared_ptr<DbConnection>(object, ReturnToPool{m_pool});
  } catch (const std::exception& e) {
    CALM_LOG(kLogError, std::string("Failed: ") + e.what());
    return nullptr;
  }
}

bool DbConnectionFactory::VerifyDb(DbConnectionInterface& connection) {
  CALM_LOG(kLogDebug, "db7");
  // A connection that is already open, or can open the database, needs no script. The script runs
  // only after CreateDatabase succeeds, which keeps it away from a database that OpenDatabase
  // accepts.
  if (connection.IsOpen()) return true;
  if (connection.OpenDatabase(m_settings)) return true;
  CALM_LOG(kLogDebug, "db8");
  if (!connection.CreateDatabase(m_settings)) {
    CALM_LOG(kLogError, "Could not create the database " + m_settings.name);
    return false;
  }
  CALM_LOG(kLogDebug, "db9");
  const bool created = RunCreateDbScript(connection);
  CALM_LOG(kLogDebug, "db10");
  if (created) m_verified = true;
  return created;
}

bool DbConnectionFactory::RunCreateDbScript(DbConnectionInterface& connection) {
  CALM_LOG(kLogTrace, "Выполняем скрипт создания БД.");
  if (!connection.Connect(m_settings)) {
    CALM_LOG(kLogError, "Не удалось открыть подключение к БД.");
    return false;
  }
  std::error_code error;
  const std::filesystem::path script_path =
      std::filesystem::current_path(error) / std::string(kCreateScriptPath);
  bool created = false;
  std::ifstream file(script_path, std::ios::binary);
  if (error || !file) {
    // Without its script the database would be left without tables, yet look created.
    CALM_LOG(kLogError, "Could not read the database creation script " + script_path.string());
  } else {
    CALM_LOG(kLogTrace, "Читаем скрипт из файла.");
    const std::string script((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    if (file.bad()) {
      CALM_LOG(kLogError, "Could not read the database creation script " + script_path.string());
    } else if (connection.Execute(script) != 0) {
      CALM_LOG(kLogError, "Ошибка при выполнении скрипта.");
    } else {
      CALM_LOG(kLogTrace, "База данных успешно создана.");
      created = true;
    }
  }
  // Ends the script's session whether or not the script succeeded; a holder starts its own through
  // DbConnection::Connect.
  connection.Disconnect();
  return created;
}

}  // namespace calm_nest::data_store
