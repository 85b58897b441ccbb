#pragma once

// The whole server as users run it, for the end-to-end tests: the real launcher with every product
// plug-in in a temporary working directory with free loopback ports.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/frame_connection.h"
#include "child_process.h"
#include "temp_dir.h"

namespace calm_nest::test {

inline constexpr std::chrono::seconds kE2eWait{15};
inline constexpr std::chrono::seconds kE2eStopTimeout{20};

struct ServerOptions {
  uint32_t auth_timeout_sec = 10;
  uint32_t cache_lifetime_ms = 60000;
  // Appended to settings.ini, for sections of other plug-ins.
  std::string extra_settings;
  // Lines added to the [General] section, "KEY=VALUE\n" each.
  std::string general_settings;
  std::string min_log_level = "TRACE";
  // Without the certificate files the network plug-in makes a key pair while the server starts.
  bool tls_files = true;
};

// The launcher in a fresh working directory: settings with free loopback ports, the product
// plug-ins, a self-signed TLS pair. Stopped with SIGINT by its pid.
class Server {
 public:
  explicit Server(const ServerOptions& options)
      : m_device_port(FreeLoopbackPort()),
        m_client_port(FreeLoopbackPort()),
        m_device_tls_port(FreeLoopbackPort()),
        m_client_tls_port(FreeLoopbackPort()) {
    m_dir.Write("settings.ini",
                "[General]\nDEVICE_PORT=" + std::to_string(m_device_port) +
                    "\nCLIENT_PORT=" + std::to_string(m_client_port) +
                    "\nDEVICE_SSL_PORT=" + std::to_string(m_device_tls_port) +
                    "\nCLIENT_SSL_PORT=" + std::to_string(m_client_tls_port) +
                    "\nAUTH_TIMEOUT_SEC=" + std::to_string(options.auth_timeout_sec) + "\n" +
                    options.general_settings +
                    "[CalmnestProtocol]\nKEEP_ALIVE_SEC=120\nCASH_LIFE_TIME_MS=" +
                    std::to_string(options.cache_lifetime_ms) +
                    "\nPERIODICAL_REQUEST_INTERVAL_MS=600000\nTIMER_CASH_WAITING=200\n"
                    "MQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\nREGS_PER_SEC=4000\n"
                    "MAX_REGS_FOR_REQ=700\n"
                    "[SelfCheck]\nHTTP_PORT=" +
                    std::to_string(FreeLoopbackPort()) +
                    "\n[Logger]\nMIN_LOG_LEVEL=" + options.min_log_level +
                    "\nMAX_LOG_SIZE_MB=10\n"
                    "[Network]\nBIND_ADDRESS=127.0.0.1\nTLS_CERT_FILE=tls/server.crt\n"
                    "TLS_KEY_FILE=tls/server.key\n" +
                    options.extra_settings);
    boost::filesystem::create_directories(m_dir.Path() / "tls");
    const std::string tls = (m_dir.Path() / "tls").string();
    const std::string make_pair =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=calmnest -keyout " +
        tls + "/server.key -out " + tls + "/server.crt >/dev/null 2>&1";
    if (options.tls_files) {
      EXPECT_EQ(std::system(make_pair.c_str()), 0);
    }
    boost::filesystem::create_directory_symlink(CALMNEST_MODULES_DIR, m_dir.Path() / "modules");
    boost::filesystem::create_directories(m_dir.Path() / "database");
    boost::filesystem::copy_file(
        boost::filesystem::path(CALMNEST_SOURCE_DIR) / "database" / "create_db.sql",
        m_dir.Path() / "database" / "create_db.sql");
    m_launcher = std::make_unique<ChildProcess>(LAUNCHER_PATH, std::vector<std::string>{},
                                                m_dir.Path().string());
  }

  ~Server() {
    if (!m_launcher->Running()) return;
    m_launcher->Signal(SIGINT);
    const auto status = m_launcher->Wait(kE2eStopTimeout);
    EXPECT_TRUE(status.has_value()) << "launcher did not stop:\n" << m_launcher->Stdout();
    if (status) {
      EXPECT_EQ(*status, 0);
    }
  }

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

  tools::Endpoint DeviceEndpoint(bool tls) const {
    return {"127.0.0.1", static_cast<uint16_t>(tls ? m_device_tls_port : m_device_port), tls, ""};
  }
  tools::Endpoint ClientEndpoint(bool tls) const {
    return {"127.0.0.1", static_cast<uint16_t>(tls ? m_client_tls_port : m_client_port), tls, ""};
  }
  uint16_t DevicePort() const { return static_cast<uint16_t>(m_device_port); }
  const TempDir& Dir() const { return m_dir; }

 private:
  TempDir m_dir;
  uint32_t m_device_port;
  uint32_t m_client_port;
  uint32_t m_device_tls_port;
  uint32_t m_client_tls_port;
  std::unique_ptr<ChildProcess> m_launcher;
};

}  // namespace calm_nest::test
