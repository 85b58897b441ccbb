#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "calm_nest/device_id.h"
#include "child_process.h"
#include "temp_dir.h"

namespace calm_nest::bench {

// The real launcher in a fresh working directory laid out for the benchmark: settings.ini with
// free loopback ports for every gate and a [ModbusTcp] section whose one client port leads to
// `device`, modules/ pointing at the build tree's plug-ins, the database script and a self-signed
// TLS pair. Stopped with SIGINT by its pid on destruction (killed if it does not stop).
// `tuning` replaces the [CalmnestProtocol] values and adds [Network] keys where a run needs it.
//
// Threads: the owner's thread only.
class LaunchedServer {
 public:
  struct Paths {
    std::string launcher;
    std::string modules_dir;
    std::string database_script;
  };

  struct Tuning {
    // The body of [CalmnestProtocol]; empty keeps the benchmark's defaults.
    std::string calmnest_protocol;
    // Lines appended to [Network], such as "MAX_CONNECTIONS=30000\n".
    std::string network;
    // Lines appended to [General], such as "NEW_DEVICES_PER_MINUTE_PER_IP=0\n".
    std::string general;
  };

  // Throws std::runtime_error when the directory cannot be laid out or the launcher is missing.
  LaunchedServer(const Paths& paths, const DeviceId& device, const Tuning& tuning = {});
  ~LaunchedServer();

  LaunchedServer(const LaunchedServer&) = delete;
  LaunchedServer& operator=(const LaunchedServer&) = delete;

  uint16_t ModbusDevicePort(bool tls) const { return tls ? m_device_tls_port : m_device_port; }
  uint16_t ModbusClientPort() const { return m_client_port; }
  uint16_t CalmnestDevicePort() const { return m_calmnest_device_port; }
  uint16_t CalmnestClientPort() const { return m_calmnest_client_port; }
  int Pid() const { return m_launcher->Pid(); }
  bool Running() { return m_launcher->Running(); }
  // The last lines of the server's log and of its standard error, for a run that went wrong.
  std::string Tail() const;

 private:
  static constexpr const char* kMinLogLevel = "WARNING";

  calm_nest::test::TempDir m_dir;
  uint16_t m_device_port;
  uint16_t m_device_tls_port;
  uint16_t m_client_port;
  uint16_t m_calmnest_device_port;
  uint16_t m_calmnest_client_port;
  std::unique_ptr<calm_nest::test::ChildProcess> m_launcher;
};

}  // namespace calm_nest::bench
