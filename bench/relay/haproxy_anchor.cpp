/*
 * Runs HAProxy as a child process between the load clients and a device on loopback. The
 * constructor picks three free ports, writes a configuration that joins them into the two paths,
 * starts the program and returns only when both entry ports accept; the destructor asks it to
 * stop.
 */
#include "haproxy_anchor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <vector>

namespace calm_nest::bench {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr auto kStartPoll = 50ms;
constexpr auto kStopTimeout = 5s;
constexpr const char* kCandidates[] = {"/usr/sbin/haproxy", "/usr/local/sbin/haproxy",
                                       "/usr/bin/haproxy"};

// One throw-away connection; a port nobody listens on refuses at once, so the caller can poll with
// it.
bool Accepts(uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(socket);
  return ok;
}

std::string Bind(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

std::optional<std::string> HaproxyAnchor::FindProgram() {
  // The first path that exists wins.
  for (const char* candidate : kCandidates) {
    if (boost::filesystem::exists(candidate)) return std::string(candidate);
  }
  return std::nullopt;
}

HaproxyAnchor::HaproxyAnchor(const std::string& program, uint16_t device_port)
    : m_one_hop(calm_nest::test::FreeLoopbackPort()),
      m_two_hops(calm_nest::test::FreeLoopbackPort()),
      m_inner_hop(calm_nest::test::FreeLoopbackPort()) {
  // TCP mode, no logging, the machine's cores as threads (HAProxy's default).
  m_dir.Write("haproxy.cfg",
              "global\n  maxconn 4000\n"
              "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 120s\n"
              "  timeout server 120s\n"
              "listen one_hop\n  bind " +
                  Bind(m_one_hop) + "\n  server device " + Bind(device_port) +
                  "\n"
                  "listen two_hops_outer\n  bind " +
                  Bind(m_two_hops) + "\n  server inner " + Bind(m_inner_hop) +
                  "\n"
                  "listen two_hops_inner\n  bind " +
                  Bind(m_inner_hop) + "\n  server device " + Bind(device_port) + "\n");
  // -db keeps HAProxy in the foreground, so the child's pid is HAProxy's own and a signal reaches
  // it.
  m_process = std::make_unique<calm_nest::test::ChildProcess>(
      program, std::vector<std::string>{"-db", "-f", (m_dir.Path() / "haproxy.cfg").string()},
      m_dir.Path().string());
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!(Accepts(m_one_hop) && Accepts(m_two_hops))) {
    // A child that has exited, for instance over a port taken in the meantime, ends the wait early
    // instead of using up the 10 seconds. The throw skips this class's destructor, and the members
    // clean up after themselves.
    if (!m_process->Running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("HAProxy did not open its ports: " + m_process->Stderr());
    }
    std::this_thread::sleep_for(kStartPoll);
  }
}

HaproxyAnchor::~HaproxyAnchor() {
  if (!m_process->Running()) return;
  // SIGTERM makes HAProxy stop at once rather than wait for open connections to finish.
  m_process->Signal(SIGTERM);
  m_process->Wait(kStopTimeout);
}

}  // namespace calm_nest::bench
