#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace calm_nest::network {

// Freed bytes that make a return of heap memory to the system worth a try.
inline constexpr size_t kReturnAfterFreedBytes = 1024 * 1024;
// How long after the first such release the return runs, so that one burst of closing
// connections costs one return.
inline constexpr std::chrono::milliseconds kReturnDelay{500};
// A second return this long after the first takes what the owners of the closed connections
// freed after them (a relay drops a lost client's tract and held requests at its next check).
inline constexpr std::chrono::milliseconds kSecondReturnDelay{10000};

// Gives heap memory back to the system after a burst. The allocator keeps the pages that large
// connection buffers and the requests around them left free inside its arenas, so the process
// would stay at the size of its worst burst; once enough buffer bytes are released, a return
// (malloc_trim) runs on the plug-in's io_context a short while later, and once more after
// kSecondReturnDelay.
//
// One instance per library, never destroyed. Released may be called from any thread, with or
// without a connection's lock held: it takes only m_mutex, which calls nothing but the timer.
// The io runtime calls Start when its threads start and Stop before it drains them, so that no
// pending return keeps the drain waiting.
class MemoryReturn {
 public:
  static MemoryReturn& Instance();

  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  void Start();
  void Stop();
  // Counts buffer bytes handed back to the allocator; schedules a return on `io` when due.
  void Released(size_t bytes, boost::asio::io_context& io);
  // Returns run so far, for tests.
  uint64_t Returns() const;

 private:
  MemoryReturn() = default;
  ~MemoryReturn() = default;
  // m_mutex held.
  void ArmLocked(boost::asio::io_context& io, std::chrono::milliseconds delay, bool first);
  void OnTimer(boost::asio::io_context& io, bool first);

  mutable std::mutex m_mutex;
  bool m_running = false;  // guarded by m_mutex
  size_t m_freed = 0;      // guarded by m_mutex; since the last first pass
  std::shared_ptr<boost::asio::steady_timer> m_timer;  // guarded by m_mutex; a return is due
  uint64_t m_returns = 0;                              // guarded by m_mutex
};

}  // namespace calm_nest::network
