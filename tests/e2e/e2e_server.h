#pragma once

// The whole server as users run it, for the end-to-end tests: the real launcher with every product
// plug-in in a temporary working directory with free loopback ports.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/frame_connection.h"
#include "child_process.h"
#include "temp_dir.h"

namespace calm_nest::test {

inline constexpr std::chrono::seconds kE2eWait{15};
inline constexpr std::chrono::seconds kE2eStopTimeout{20};
// Starts whose bind lost a free port to another process before a fresh set of ports is tried.
inline constexpr int kE2eStartAttempts = 5;

struct ServerOptions {
  uint32_t auth_timeout_sec = 10;
  uint32_t cache_lifetime_ms = 60000;
  // Appended to settings.ini, for sections of other plug-ins. Each "{port:NAME}" in it becomes a
  // free loopback port, fresh on every start attempt; Server::Port(NAME) tells which one was used.
  std::string extra_settings;
  // Whether the constructor waits until every port of the settings is listening (and retries
  // with fresh ports when one was taken). Off for a test that expects the launcher not to start.
  bool wait_for_listening = true;
  uint32_t keep_alive_sec = 120;
  // Lines added to the [General] section, "KEY=VALUE\n" each.
  std::string general_settings;
  std::string min_log_level = "TRACE";
  // Without the certificate files the network plug-in makes a key pair while the server starts.
  bool tls_files = true;
  // Standard output a pipe whose reader has gone, instead of the output file.
  bool stdout_reader_gone = false;
};

// The launcher in a fresh working directory: settings with free loopback ports, the product
// plug-ins, a self-signed TLS pair. Stopped with SIGINT by its pid.
//
// A free port can be taken by another process between the moment it is picked and the launcher's
// bind; the constructor then starts the launcher again with fresh ports. The launcher must run
// until the test ends: one that exited or crashed by teardown fails the test with its exit status,
// unless the test stopped it itself with Stop().
class Server {
 public:
  explicit Server(const ServerOptions& options) : m_options(options) {
    boost::filesystem::create_directories(m_dir.Path() / "tls");
    const std::string tls = (m_dir.Path() / "tls").string();
    const std::string make_pair =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=calmnest -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        tls + "/server.key -out " + tls + "/server.crt >/dev/null 2>&1";
    if (options.tls_files) {
      EXPECT_EQ(std::system(make_pair.c_str()), 0);
    }
    boost::filesystem::create_directory_symlink(CALMNEST_MODULES_DIR, m_dir.Path() / "modules");
    boost::filesystem::create_directories(m_dir.Path() / "database");
    boost::filesystem::copy_file(
        boost::filesystem::path(CALMNEST_SOURCE_DIR) / "database" / "create_db.sql",
        m_dir.Path() / "database" / "create_db.sql");
    for (int attempt = 1; attempt <= kE2eStartAttempts; ++attempt) {
      Launch();
      if (!m_options.wait_for_listening || AwaitListening() != StartResult::PortTaken ||
          attempt == kE2eStartAttempts) {
        break;
      }
      std::cout << "[ e2e      ] a port was taken before the launcher bound it; starting again "
                   "with fresh ports"
                << std::endl;
      m_launcher->KillGroup();
      m_launcher->Wait(kE2eStopTimeout);
      boost::filesystem::remove_all(m_dir.Path() / "logs");
    }
  }

  ~Server() {
    if (m_stopped) return;
    if (!m_launcher->Running()) {
      ADD_FAILURE() << "the launcher was not running at the end of the test: "
                    << DescribeStatus(*m_launcher->Wait(std::chrono::milliseconds(0))) << "\n"
                    << Report();
      return;
    }
    const auto status = Stop();
    EXPECT_TRUE(status.has_value()) << "launcher did not stop:\n" << Report();
    if (status) {
      EXPECT_EQ(*status, 0) << DescribeStatus(*status) << "\n" << Report();
    }
  }

  // Stops the launcher with SIGINT or `signal_number` (if it still runs) and returns its exit
  // status, empty when it did not stop in time. The destructor then leaves the status to the test.
  std::optional<int> Stop(int signal_number = SIGINT) {
    m_stopped = true;
    m_launcher->Signal(signal_number);
    return m_launcher->Wait(kE2eStopTimeout);
  }

  // Kills the launcher's process group with SIGKILL, as a crash or a power cut would; the
  // destructor then expects nothing more of it.
  void Kill() {
    m_stopped = true;
    m_launcher->KillGroup();
    m_launcher->Wait(kE2eStopTimeout);
  }

  bool Running() const { return m_launcher->Running(); }

  // Every gate is listening.
  bool WaitUntilReady() {
    return WaitForLog("Запущен сервер на порту " + std::to_string(m_client_tls_port));
  }

  bool WaitForLog(const std::string& fragment, std::chrono::milliseconds timeout = kE2eWait) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(fragment) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Log() const {
    return boost::filesystem::exists(m_dir.Path() / "logs/log.txt") ? m_dir.Read("logs/log.txt")
                                                                    : "";
  }

  // The launcher's standard output and error and the end of its log, for failure messages.
  std::string Report() const {
    return "--- launcher stdout:\n" + Tail(m_launcher->Stdout()) + "--- launcher stderr:\n" +
           Tail(m_launcher->Stderr()) + "--- log:\n" + Tail(Log());
  }

  tools::Endpoint DeviceEndpoint(bool tls) const {
    return {"127.0.0.1", static_cast<uint16_t>(tls ? m_device_tls_port : m_device_port), tls, ""};
  }
  tools::Endpoint ClientEndpoint(bool tls) const {
    return {"127.0.0.1", static_cast<uint16_t>(tls ? m_client_tls_port : m_client_port), tls, ""};
  }
  uint16_t DevicePort() const { return static_cast<uint16_t>(m_device_port); }
  uint16_t SelfCheckPort() const { return static_cast<uint16_t>(m_self_check_port); }
  // The port that stands for "{port:NAME}" in the extra settings; 0 for an unknown name.
  uint16_t Port(const std::string& name) const {
    const auto found = m_named_ports.find(name);
    return found == m_named_ports.end() ? 0 : found->second;
  }
  const TempDir& Dir() const { return m_dir; }
  ChildProcess& Launcher() { return *m_launcher; }

 private:
  enum class StartResult { Listening, PortTaken, Other };

  void Launch() {
    m_device_port = FreeLoopbackPort();
    m_client_port = FreeLoopbackPort();
    m_device_tls_port = FreeLoopbackPort();
    m_client_tls_port = FreeLoopbackPort();
    m_self_check_port = FreeLoopbackPort();
    m_named_ports.clear();
    m_dir.Write("settings.ini",
                "[General]\nDEVICE_PORT=" + std::to_string(m_device_port) +
                    "\nCLIENT_PORT=" + std::to_string(m_client_port) +
                    "\nDEVICE_SSL_PORT=" + std::to_string(m_device_tls_port) +
                    "\nCLIENT_SSL_PORT=" + std::to_string(m_client_tls_port) +
                    "\nAUTH_TIMEOUT_SEC=" + std::to_string(m_options.auth_timeout_sec) + "\n" +
                    m_options.general_settings + "[CalmnestProtocol]\nKEEP_ALIVE_SEC=" +
                    std::to_string(m_options.keep_alive_sec) +
                    "\nCASH_LIFE_TIME_MS=" + std::to_string(m_options.cache_lifetime_ms) +
                    "\nPERIODICAL_REQUEST_INTERVAL_MS=600000\nTIMER_CASH_WAITING=200\n"
                    "MQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\nREGS_PER_SEC=4000\n"
                    "MAX_REGS_FOR_REQ=700\n"
                    "[SelfCheck]\nHTTP_PORT=" +
                    std::to_string(m_self_check_port) +
                    "\n[Logger]\nMIN_LOG_LEVEL=" + m_options.min_log_level +
                    "\nMAX_LOG_SIZE_MB=10\n"
                    "[Network]\nBIND_ADDRESS=127.0.0.1\nTLS_CERT_FILE=tls/server.crt\n"
                    "TLS_KEY_FILE=tls/server.key\n" +
                    ExpandPorts(m_options.extra_settings) + RestOffUnlessSet());
    m_launcher = std::make_unique<ChildProcess>(
        LAUNCHER_PATH, std::vector<std::string>{}, m_dir.Path().string(),
        m_options.stdout_reader_gone ? ChildProcess::StandardOutput::kClosedPipe
                                     : ChildProcess::StandardOutput::kFile);
  }

  // The REST plug-in sits in the modules directory and would listen on its default port, which
  // the launchers of tests running side by side would fight over; a test that wants REST names a
  // port of its own.
  std::string RestOffUnlessSet() const {
    return m_options.extra_settings.find("[RestApi]") == std::string::npos ? "[RestApi]\nPORT=0\n"
                                                                           : "";
  }

  std::string ExpandPorts(std::string text) {
    const std::string open = "{port:";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
      const size_t close = text.find('}', at);
      if (close == std::string::npos) break;
      const std::string name = text.substr(at + open.size(), close - at - open.size());
      auto [entry, added] = m_named_ports.try_emplace(name, 0);
      if (added) entry->second = FreeLoopbackPort();
      const std::string port = std::to_string(entry->second);
      text.replace(at, close + 1 - at, port);
      at += port.size();
    }
    return text;
  }

  // Waits until every port of the settings is listening, a bind failed because the port was
  // taken, or the launcher ended.
  StartResult AwaitListening() {
    std::vector<uint16_t> ports{
        static_cast<uint16_t>(m_device_port), static_cast<uint16_t>(m_client_port),
        static_cast<uint16_t>(m_device_tls_port), static_cast<uint16_t>(m_client_tls_port)};
    for (const auto& [name, port] : m_named_ports) ports.push_back(port);
    const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = Log();
      for (const std::string& line : Lines(log)) {
        if (line.find("cannot listen on") != std::string::npos &&
            line.find("in use") != std::string::npos) {
          return StartResult::PortTaken;
        }
      }
      bool all = true;
      for (uint16_t port : ports) {
        all = all && log.find("listening on 127.0.0.1 port " + std::to_string(port) + "\n") !=
                         std::string::npos;
      }
      if (all) return StartResult::Listening;
      if (!m_launcher->Running()) return StartResult::Other;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return StartResult::Other;
  }

  ServerOptions m_options;
  TempDir m_dir;
  uint32_t m_device_port = 0;
  uint32_t m_client_port = 0;
  uint32_t m_device_tls_port = 0;
  uint32_t m_client_tls_port = 0;
  uint32_t m_self_check_port = 0;
  std::map<std::string, uint16_t> m_named_ports;
  std::unique_ptr<ChildProcess> m_launcher;
  bool m_stopped = false;
};

}  // namespace calm_nest::test
