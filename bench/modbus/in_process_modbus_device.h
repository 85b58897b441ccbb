#pragma once

#include <modbus/modbus.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace calm_nest::bench {

// A Modbus TCP device inside the benchmark's own process: a listening socket on 127.0.0.1 (port 0)
// and one thread per accepted connection that answers with libmodbus from one shared register map,
// in which holding register i holds i. Every connection is served on its own, one request after
// the other, as a small real device does.
//
// Threads: the constructor and the destructor run on the owner's thread; an accepting thread and
// the serving threads run in between. The register map is only read after construction. m_mutex
// guards the open connections and the serving threads.
class InProcessModbusDevice {
 public:
  static constexpr int kHoldingRegisters = 1000;

  // Throws std::runtime_error when the socket or the register map cannot be set up.
  InProcessModbusDevice();
  // Ends every connection and joins every thread.
  ~InProcessModbusDevice();

  InProcessModbusDevice(const InProcessModbusDevice&) = delete;
  InProcessModbusDevice& operator=(const InProcessModbusDevice&) = delete;

  uint16_t Port() const { return m_port; }

 private:
  void AcceptLoop();
  void Serve(int socket);

  modbus_mapping_t* m_mapping = nullptr;
  int m_listener = -1;
  uint16_t m_port = 0;
  std::thread m_accepting;

  std::mutex m_mutex;
  bool m_stopping = false;             // guarded by m_mutex
  std::set<int> m_open;                // guarded by m_mutex; each closed by its serving thread
  std::vector<std::thread> m_serving;  // guarded by m_mutex
};

}  // namespace calm_nest::bench
