/*
 * Keeps returned connections in a queue, appended at the back and taken from the front, until
 * Close empties it and turns later returns away.
 */
#include "connection_pool.h"

#include <utility>

namespace calm_nest::data_store {

void ConnectionPool::SetCapacity(size_t capacity) {
  std::lock_guard lock(m_mutex);
  // Idle connections above a lowered capacity stay where they are; only later returns are measured
  // against it.
  m_capacity = capacity;
}

std::shared_ptr<DbConnectionInterface> ConnectionPool::Take() {
  std::lock_guard lock(m_mutex);
  if (m_idle.empty()) return nullptr;
  auto connection = std::move(m_idle.front());
  m_idle.pop_front();
  return connection;
}

void ConnectionPool::Return(std::shared_ptr<DbConnectionInterface> connection) {
  if (!connection) return;
  std::lock_guard lock(m_mutex);
  if (!m_closed && m_idle.size() < m_capacity) m_idle.push_back(std::move(connection));
  // A connection not kept goes with the parameter, once the lock is released.
}

void ConnectionPool::Close() {
  // Declared outside the locked block, so the swapped-out connections are destroyed after the
  // mutex is released.
  std::deque<std::shared_ptr<DbConnectionInterface>> released;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    released.swap(m_idle);
  }
}

size_t ConnectionPool::IdleCount() const {
  std::lock_guard lock(m_mutex);
  return m_idle.size();
}

}  // namespace calm_nest::data_store
