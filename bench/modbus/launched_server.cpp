/*
 * Prepares a working directory for the server, runs the launcher in it as a child process and ends
 * that process with the object. The constructor chooses the ports first, since settings.ini and
 * the getters must agree on them, and starts the child last, when everything it reads is in place.
 * A step that fails before that throws while no process exists yet. Tail gathers what the child
 * left in its log and on standard error, to explain a failed run.
 */
#include "launched_server.h"

#include <array>
#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace calm_nest::bench {

namespace {

namespace fs = boost::filesystem;
using calm_nest::test::FreeLoopbackPort;

constexpr std::chrono::seconds kStopTimeout{20};
constexpr size_t kTailLines = 40;
// Must end with a newline, as must a replacement from the tuning, because the next section header
// is appended directly behind it.
constexpr const char* kDefaultCalmnestProtocol =
    "KEEP_ALIVE_SEC=120\nCASH_LIFE_TIME_MS=1000\n"
    "PERIODICAL_REQUEST_INTERVAL_MS=600000\nTIMER_CASH_WAITING=200\n"
    "MQTT_BLOCK_MAX_SIZE=700\nMQTT_BLOCK_INTERVAL_MS=200\nREGS_PER_SEC=4000\n"
    "MAX_REGS_FOR_REQ=700\n";

uint16_t FreePort() { return static_cast<uint16_t>(FreeLoopbackPort()); }

// 32 upper-case hexadecimal digits, byte 0 first, as [ModbusTcp] CLIENT_PORTS spells a device.
std::string HexId(const DeviceId& id) {
  std::string text;
  for (const uint8_t byte : id.bytes) {
    // Two digits and the terminating null. The padding keeps every byte two digits wide: 10
    // becomes "0A".
    std::array<char, 3> digits{};
    std::snprintf(digits.data(), digits.size(), "%02X", byte);
    text += digits.data();
  }
  return text;
}

// Walks back from the end until count + 1 newlines are passed, as the last line's own newline
// counts too. For "a\nb\nc\n" and 2 it stops at the newline after "a" and returns "\nb\nc\n". A
// text with fewer lines is returned whole.
std::string LastLines(const std::string& text, size_t count) {
  size_t start = text.size();
  for (size_t seen = 0; start > 0 && seen <= count;) {
    if (text[--start] == '\n') ++seen;
  }
  return text.substr(start);
}

}  // namespace

LaunchedServer::LaunchedServer(const Paths& paths, const DeviceId& device, const Tuning& tuning)
    : m_device_port(FreePort()),
      m_device_tls_port(FreePort()),
      m_client_port(FreePort()),
      m_calmnest_device_port(FreePort()),
      m_calmnest_client_port(FreePort()) {
  if (!fs::exists(paths.launcher)) {
    throw std::runtime_error("no launcher at " + paths.launcher + " (build the launcher target)");
  }
  // The three ports picked inside the text below have no getter, so they are not kept. Text from
  // tuning.general must end with a newline, or the section header after it would join its last
  // line.
  const auto port = [](uint16_t value) { return std::to_string(value); };
  m_dir.Write(
      "settings.ini",
      "[General]\nDEVICE_PORT=" + port(m_calmnest_device_port) +
          "\nCLIENT_PORT=" + port(m_calmnest_client_port) +
          "\nDEVICE_SSL_PORT=" + port(FreePort()) + "\nCLIENT_SSL_PORT=" + port(FreePort()) +
          "\nAUTH_TIMEOUT_SEC=10\n" + tuning.general + "[CalmnestProtocol]\n" +
          (tuning.calmnest_protocol.empty() ? kDefaultCalmnestProtocol : tuning.calmnest_protocol) +
          "[ModbusTcp]\nDEVICE_PORT=" + port(m_device_port) + "\nDEVICE_SSL_PORT=" +
          port(m_device_tls_port) + "\nCLIENT_PORTS=" + port(m_client_port) + "=" + HexId(device) +
          "\nALLOWED_NETWORKS=127.0.0.0/8,::1/128\n"
          "[SelfCheck]\nHTTP_PORT=" +
          port(FreePort()) + "\n[Logger]\nMIN_LOG_LEVEL=" + kMinLogLevel +
          "\nMAX_LOG_SIZE_MB=10\n"
          "[Network]\nBIND_ADDRESS=127.0.0.1\nTLS_CERT_FILE=tls/server.crt\n"
          "TLS_KEY_FILE=tls/server.key\n" +
          tuning.network);
  // The directory and the two file names must match TLS_CERT_FILE and TLS_KEY_FILE above, which
  // are relative to the server's working directory.
  const fs::path tls = m_dir.Path() / "tls";
  fs::create_directories(tls);
  // With -nodes the key has no passphrase, so the server can load it unattended. The output is
  // discarded to keep it out of the benchmark's own.
  const std::string make_pair =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=calmnest -keyout " +
      (tls / "server.key").string() + " -out " + (tls / "server.crt").string() + " >/dev/null 2>&1";
  if (std::system(make_pair.c_str()) != 0) {
    throw std::runtime_error("openssl could not make the server's TLS pair");
  }
  fs::create_directory_symlink(paths.modules_dir, m_dir.Path() / "modules");
  fs::create_directories(m_dir.Path() / "database");
  fs::copy_file(paths.database_script, m_dir.Path() / "database" / "create_db.sql");
  m_launcher = std::make_unique<calm_nest::test::ChildProcess>(
      paths.launcher, std::vector<std::string>{}, m_dir.Path().string());
}

// m_launcher is declared after m_dir and so is destroyed first: the child is gone before its
// directory object is.
LaunchedServer::~LaunchedServer() {
  if (!m_launcher->Running()) return;
  m_launcher->Signal(SIGINT);
  m_launcher->Wait(kStopTimeout);  // a launcher that did not stop is killed by ChildProcess
}

std::string LaunchedServer::Tail() const {
  // A server that ended early may have written no log, so the file is checked before it is read.
  const bool has_log = fs::exists(m_dir.Path() / "logs" / "log.txt");
  return "--- server log (last lines) ---\n" +
         (has_log ? LastLines(m_dir.Read("logs/log.txt"), kTailLines) : "(no log)\n") +
         "--- server standard error ---\n" + LastLines(m_launcher->Stderr(), kTailLines);
}

}  // namespace calm_nest::bench
