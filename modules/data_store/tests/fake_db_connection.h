#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/db_connection_interface.h"
#include "calm_nest/object.h"

namespace calm_nest::test {

// What every fake connection of one test shares: the state of "the database" behind them and a
// record of the calls they received, in order.
struct FakeDatabase {
  std::mutex mutex;
  bool exists = false;  // an initialised database: OpenDatabase succeeds, a good script sets it
  bool create_ok = true;
  bool connect_ok = true;
  bool born_open = false;  // new connections report IsOpen at once
  int32_t execute_result = 0;
  bool throw_everywhere = false;
  std::vector<std::string> calls;    // "<serial>:<operation>"
  std::vector<std::string> scripts;  // texts given to Execute
  std::vector<DbSettings> settings;  // settings given to Open, Create and Connect

  void Record(int serial, const std::string& operation) {
    std::lock_guard lock(mutex);
    calls.push_back(std::to_string(serial) + ":" + operation);
  }
  size_t Count(const std::string& operation) {
    std::lock_guard lock(mutex);
    size_t count = 0;
    for (const auto& call : calls) {
      count += call.substr(call.find(':') + 1) == operation;
    }
    return count;
  }
};

// A DbConnectionInterface whose answers the test sets through FakeDatabase. Each instance has a
// serial number, returned by GetLastError, so a test can tell which one it was handed.
class FakeDbConnection : public BaseObject, public DbConnectionInterface {
 public:
  FakeDbConnection(std::shared_ptr<FakeDatabase> database, int serial)
      : m_database(std::move(database)), m_serial(serial), m_open(m_database->born_open) {}

  bool OpenDatabase(const DbSettings& settings) override {
    Call("OpenDatabase", &settings);
    std::lock_guard lock(m_database->mutex);
    m_open = m_database->exists;
    return m_open;
  }
  bool CreateDatabase(const DbSettings& settings) override {
    Call("CreateDatabase", &settings);
    std::lock_guard lock(m_database->mutex);
    m_open = m_database->create_ok;
    return m_open;
  }
  bool Connect(const DbSettings& settings) override {
    Call("Connect", &settings);
    std::lock_guard lock(m_database->mutex);
    m_open = m_database->connect_ok;
    return m_open;
  }
  void Disconnect() override {
    Call("Disconnect");
    m_open = false;
  }
  int32_t Execute(std::string_view sql) override {
    Call("Execute");
    std::lock_guard lock(m_database->mutex);
    m_database->scripts.emplace_back(sql);
    if (m_database->execute_result == 0) m_database->exists = true;
    return m_database->execute_result;
  }
  DbQueryResult Query(std::string_view sql) override {
    Call("Query");
    DbQueryResult result;
    result.rows.push_back({std::string(sql)});
    return result;
  }
  bool IsOpen() override {
    Call("IsOpen");
    return m_open;
  }
  std::string GetLastError() override {
    Call("GetLastError");
    return "fake#" + std::to_string(m_serial);
  }
  DbQueryResult QueryWithParameters(std::string_view sql,
                                    const std::vector<DbValue>& parameters) override {
    Call("QueryWithParameters");
    DbQueryResult result;
    result.rows.push_back({std::string(sql)});
    result.rows.push_back(parameters);
    return result;
  }

 private:
  void Call(const std::string& operation, const DbSettings* settings = nullptr) {
    m_database->Record(m_serial, operation);
    if (settings) {
      std::lock_guard lock(m_database->mutex);
      m_database->settings.push_back(*settings);
    }
    bool do_throw;
    {
      std::lock_guard lock(m_database->mutex);
      do_throw = m_database->throw_everywhere;
    }
    if (do_throw) throw std::runtime_error("fake failure");
  }

  std::shared_ptr<FakeDatabase> m_database;
  const int m_serial;
  std::atomic<bool> m_open{false};
};

}  // namespace calm_nest::test
