#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace calm_nest::bench {

// The reference for the Calmnest rows: a device that Calmnest clients reach directly, without the
// server. It listens on 127.0.0.1 (port 0), admits every client authentication (code 100) and
// answers each read request at once from registers in which register i holds i, one thread per
// connection, so it answers as fast as the machine allows.
//
// Threads: the constructor and the destructor on the owner's thread; an accepting thread and the
// serving threads in between. m_mutex guards the open sockets and the serving threads.
class DirectCalmnestDevice {
 public:
  // Throws std::runtime_error when the socket cannot be set up.
  DirectCalmnestDevice();
  ~DirectCalmnestDevice();

  DirectCalmnestDevice(const DirectCalmnestDevice&) = delete;
  DirectCalmnestDevice& operator=(const DirectCalmnestDevice&) = delete;

  uint16_t Port() const { return m_port; }

 private:
  void AcceptLoop();
  void Serve(int socket);

  int m_listener = -1;
  uint16_t m_port = 0;
  std::thread m_accepting;

  std::mutex m_mutex;
  bool m_stopping = false;             // guarded by m_mutex
  std::set<int> m_open;                // guarded by m_mutex
  std::vector<std::thread> m_serving;  // guarded by m_mutex
};

}  // namespace calm_nest::bench
