#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "calm_nest/db_connection_interface.h"

namespace calm_nest::data_store {

// The idle outside connections of the data store, oldest first.
//
// Ownership: shared by the factory and by the deleter of every DbConnection handed out, so a
// connection can come back even while the factory is being torn down. Idle connections are owned
// here until taken or until Close.
//
// Threads: any thread; m_mutex guards every member. No connection is destroyed while m_mutex is
// held (a released connection closes its database and may log).
class ConnectionPool {
 public:
  explicit ConnectionPool(size_t capacity) : m_capacity(capacity) {}

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void SetCapacity(size_t capacity);
  // The connection that came back first, or empty when none is idle.
  std::shared_ptr<DbConnectionInterface> Take();
  // Keeps the connection while fewer than the capacity are idle and the pool is open; otherwise
  // the connection is released here, after the lock.
  void Return(std::shared_ptr<DbConnectionInterface> connection);
  // Releases every idle connection and refuses later returns.
  void Close();
  size_t IdleCount() const;

 private:
  mutable std::mutex m_mutex;
  size_t m_capacity;                                          // guarded by m_mutex
  bool m_closed = false;                                      // guarded by m_mutex
  std::deque<std::shared_ptr<DbConnectionInterface>> m_idle;  // guarded by m_mutex
};

}  // namespace calm_nest::data_store
