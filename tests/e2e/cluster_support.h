#pragma once

// Helpers of the end-to-end tests of servers joined over NATS: nats-server (alone or three in a
// cluster) with JetStream on free loopback ports, the [Cluster] section of a launcher, HAProxy in
// front of the launchers, a simulated device and a recorder of its events. Every process is started
// by the test and stopped by its process id.
//
// A test binary that includes this header defines NATS_SERVER_PATH (and HAPROXY_PATH to use
// Balancer) besides what e2e_server.h needs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "child_process.h"
#include "device_log.h"
#include "e2e_server.h"
#include "temp_dir.h"

namespace calm_nest::test {

// Whether something accepts TCP connections on the loopback port.
inline bool LoopbackPortAccepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// The body of an HTTP GET of `path` on the loopback port; empty when nothing answered.
inline std::string LoopbackHttpGet(uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        response.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  ::close(fd);
  const size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// One nats-server with JetStream on loopback ports, its store in a temporary directory; killed by
// its process id when the test lets go of it. Alone, or one member of a NatsServerGroup (a name,
// a cluster port and the routes to every member).
//
// Kill and Restart stand for a crash and a restart of the same server: the same ports, and the
// store kept or wiped. The output of every run is kept for failure messages.
class NatsServer {
 public:
  struct Member {
    std::string name;
    std::string cluster_name;
    uint16_t client_port = 0;
    uint16_t cluster_port = 0;
    uint16_t monitor_port = 0;          // HTTP monitoring, for the JetStream health check
    std::vector<uint16_t> route_ports;  // every member's cluster port
  };

  // A server alone on a free port (a fresh port for each of a few tries when one was taken).
  NatsServer() {
    for (int attempt = 0; attempt < kE2eStartAttempts; ++attempt) {
      m_member.client_port = FreeLoopbackPort();
      if (Launch()) return;
    }
  }
  // A member of a cluster, on the ports given; Ready() tells whether it listens.
  explicit NatsServer(Member member) : m_member(std::move(member)) { Launch(); }
  ~NatsServer() { Kill(); }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  bool Ready() { return m_process && m_process->Running(); }
  // SIGKILL, as a crash.
  void Kill() {
    if (!m_process) return;
    m_process->KillGroup();
    m_process->Wait(kE2eStopTimeout);
    m_earlier_output += m_process->Stdout() + m_process->Stderr();
    m_process.reset();
  }
  // Starts the killed server again on its ports; with `keep_store` false its store is wiped first,
  // as on a new machine. False when it did not listen (its port was taken meanwhile).
  bool Restart(bool keep_store) {
    Kill();
    if (!keep_store) {
      boost::system::error_code ignored;
      boost::filesystem::remove_all(StoreDir(), ignored);
    }
    return Launch();
  }
  uint16_t Port() const { return m_member.client_port; }
  // Whether the server's JetStream is healthy: for a cluster member, it knows the metadata leader
  // and is current with the cluster.
  bool JetStreamHealthy() const {
    return m_process && m_member.monitor_port != 0 &&
           LoopbackHttpGet(m_member.monitor_port, "/healthz").find("\"ok\"") != std::string::npos;
  }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_member.client_port); }
  std::string Output() const {
    return m_earlier_output + (m_process ? m_process->Stdout() + m_process->Stderr() : "");
  }

 private:
  boost::filesystem::path StoreDir() const { return m_dir.Path() / "store"; }

  bool Launch() {
    std::vector<std::string> args{"-js",
                                  "-a",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(m_member.client_port),
                                  "-sd",
                                  StoreDir().string()};
    if (!m_member.name.empty()) {
      std::string routes;
      for (uint16_t port : m_member.route_ports) {
        routes +=
            (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(port);
      }
      args.insert(
          args.end(),
          {"-n", m_member.name, "--cluster_name", m_member.cluster_name, "--cluster",
           "nats://127.0.0.1:" + std::to_string(m_member.cluster_port), "--routes", routes});
      if (m_member.monitor_port != 0) {
        args.insert(args.end(), {"-m", std::to_string(m_member.monitor_port)});
      }
    }
    if (m_process) m_earlier_output += m_process->Stdout() + m_process->Stderr();
    m_process = std::make_unique<ChildProcess>(NATS_SERVER_PATH, args, m_dir.Path().string());
    if (WaitListening()) return true;
    Kill();
    return false;
  }

  // nats-server logs to standard error; it is ready once its port takes connections.
  bool WaitListening() {
    const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
    while (std::chrono::steady_clock::now() < deadline && m_process->Running()) {
      if (LoopbackPortAccepts(m_member.client_port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir m_dir;
  Member m_member;
  std::unique_ptr<ChildProcess> m_process;
  std::string m_earlier_output;
};

// Three nats-servers with JetStream joined in one NATS cluster on loopback, as production runs
// them. Ready once every member listens and reports its JetStream healthy.
class NatsServerGroup {
 public:
  static constexpr size_t kMembers = 3;

  NatsServerGroup() {
    for (int attempt = 0; attempt < kE2eStartAttempts && !StartAll(); ++attempt) {
      m_servers.clear();
    }
  }

  bool Ready() {
    if (m_servers.size() != kMembers) return false;
    for (size_t i = 0; i < kMembers; ++i) {
      if (!m_servers[i]->Ready() || !WaitHealthy(i)) return false;
    }
    return true;
  }
  NatsServer& Member(size_t index) { return *m_servers.at(index); }
  // Every member's address, comma-separated, for Cluster.NATS_URLS.
  std::string Urls() const {
    std::string urls;
    for (const auto& server : m_servers) urls += (urls.empty() ? "" : ",") + server->Url();
    return urls;
  }
  // Restarts member `index` (killed before) with its store, and waits until it has rejoined the
  // cluster's JetStream.
  bool Rejoin(size_t index) { return m_servers.at(index)->Restart(true) && WaitHealthy(index); }
  std::string Output() const {
    std::string text;
    for (const auto& server : m_servers) text += "--- nats-server:\n" + Tail(server->Output());
    return text;
  }

 private:
  bool StartAll() {
    std::vector<NatsServer::Member> members(kMembers);
    std::vector<uint16_t> cluster_ports;
    for (size_t i = 0; i < kMembers; ++i) {
      members[i].name = "nats-" + std::to_string(i + 1);
      members[i].cluster_name = "calmnest-test";
      members[i].client_port = FreeLoopbackPort();
      members[i].cluster_port = FreeLoopbackPort();
      members[i].monitor_port = FreeLoopbackPort();
      cluster_ports.push_back(members[i].cluster_port);
    }
    for (auto& member : members) {
      member.route_ports = cluster_ports;
      m_servers.push_back(std::make_unique<NatsServer>(member));
      if (!m_servers.back()->Ready()) return false;
    }
    return true;
  }

  bool WaitHealthy(size_t index) {
    const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
    while (!m_servers[index]->JetStreamHealthy()) {
      if (std::chrono::steady_clock::now() > deadline || !m_servers[index]->Ready()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::vector<std::unique_ptr<NatsServer>> m_servers;
};

// The cluster key file the nodes of this test process share: random bytes, readable by its owner
// only, removed with the process's static objects.
inline const std::string& ClusterKeyFile() {
  static const struct KeyFile {
    TempDir dir;
    std::string path = (dir.Path() / "cluster.key").string();
    KeyFile() {
      std::string secret(32, '\0');
      std::random_device random;
      for (char& c : secret) c = static_cast<char>(random());
      dir.Write("cluster.key", secret);
      boost::filesystem::permissions(
          path, boost::filesystem::perms::owner_read | boost::filesystem::perms::owner_write);
    }
  } key_file;
  return key_file.path;
}

// A launcher's options with a [Cluster] section: `urls` of NATS, `node` its name, the test's
// cluster key, claims living `ttl_sec` seconds (three by default, so that the tests see them
// expire quickly), direct links on a free loopback port, and `more` keys of the section. A caller
// adds other sections after it, or its own in front of it.
inline ServerOptions ClusterNodeOptions(const std::string& urls, const std::string& node,
                                        const std::string& more = "", uint32_t ttl_sec = 3) {
  ServerOptions options;
  options.extra_settings = "[Cluster]\nNATS_URLS = " + urls + "\nNODE_NAME = " + node +
                           "\nCLUSTER_KEY_FILE = " + ClusterKeyFile() +
                           "\nOWNERSHIP_TTL_SEC = " + std::to_string(ttl_sec) +
                           "\nLINK_ADDRESS = 127.0.0.1\nLINK_PORT = 0\n" + more;
  return options;
}

#ifdef HAPROXY_PATH
// HAProxy in TCP mode on free loopback ports: one frontend per name, each spreading its
// connections over its backends. Stopped with SIGTERM by its pid.
class Balancer {
 public:
  enum class Spread {
    // Least connections first, as a cluster's balancer does: a backend that stops accepting is
    // taken out by the health check and a refused connection is tried on another backend.
    LeastConnChecked,
    // Round robin without health checks: consecutive connections land on the backends in turn,
    // and no check's connection reaches a backend (where it would look like a client).
    InTurn,
  };

  explicit Balancer(const std::map<std::string, std::vector<uint16_t>>& frontends,
                    Spread spread = Spread::LeastConnChecked) {
    const bool checked = spread == Spread::LeastConnChecked;
    for (int attempt = 0; attempt < kE2eStartAttempts; ++attempt) {
      std::string config =
          "global\n  maxconn 2000\n"
          "defaults\n  mode tcp\n  timeout connect 1s\n  timeout client 1h\n"
          "  timeout server 1h\n  retries 3\n  option redispatch 1\n";
      m_ports.clear();
      for (const auto& [name, backends] : frontends) {
        const uint16_t port = FreeLoopbackPort();
        m_ports[name] = port;
        config += "listen " + name + "\n  bind 127.0.0.1:" + std::to_string(port) +
                  (checked ? "\n  balance leastconn\n" : "\n  balance roundrobin\n");
        for (size_t i = 0; i < backends.size(); ++i) {
          config += "  server " + name + std::to_string(i) +
                    " 127.0.0.1:" + std::to_string(backends[i]) +
                    (checked ? " check inter 500ms fall 1 rise 1\n" : "\n");
        }
      }
      m_dir.Write("haproxy.cfg", config);
      m_process = std::make_unique<ChildProcess>(
          HAPROXY_PATH,
          std::vector<std::string>{"-db", "-f", (m_dir.Path() / "haproxy.cfg").string()},
          m_dir.Path().string());
      if (WaitListening()) return;
      m_process->KillGroup();
      m_process->Wait(kE2eStopTimeout);
    }
  }
  ~Balancer() {
    if (!m_process->Running()) return;
    m_process->Signal(SIGTERM);
    if (!m_process->Wait(kE2eStopTimeout)) m_process->KillGroup();
  }
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  bool Ready() { return m_process->Running(); }
  uint16_t Port(const std::string& frontend) const { return m_ports.at(frontend); }
  std::string Output() const { return m_process->Stdout() + m_process->Stderr(); }

 private:
  bool WaitListening() {
    const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
    while (std::chrono::steady_clock::now() < deadline && m_process->Running()) {
      bool all = true;
      for (const auto& [name, port] : m_ports) all = all && LoopbackPortAccepts(port);
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir m_dir;
  std::map<std::string, uint16_t> m_ports;
  std::unique_ptr<ChildProcess> m_process;
};
#endif  // HAPROXY_PATH

// The settings of a simulated device `id` with `password` (base64) dialing `endpoint`: it reports
// the frames it receives and does not dial again once its connection ends.
inline tools::DeviceSimulatorSettings SimulatedDevice(const tools::Endpoint& endpoint,
                                                      std::string_view id,
                                                      std::string_view password) {
  tools::DeviceSimulatorSettings settings;
  settings.endpoint = endpoint;
  settings.first_id = *tools::ParseDeviceId(id);
  settings.password = *tools::MakePasswordField(password);
  settings.report_frames = true;
  settings.reconnect = false;
  return settings;
}

// Starts a simulated device of `settings`; its events go to `log`, which outlives it.
inline std::unique_ptr<tools::DeviceSimulator> StartSimulatedDevice(
    const tools::DeviceSimulatorSettings& settings, DeviceLog& log) {
  auto device = std::make_unique<tools::DeviceSimulator>(settings, log.Handler());
  device->Start();
  return device;
}

// A client admitted on a node before the owner's claim is in that node's copy of the bucket is
// refused (device not connected); the claim arrives within moments. Dials with `make` until the
// client is accepted or the wait is over.
inline std::unique_ptr<tools::CalmnestClient> ConnectWhenClaimed(
    const std::function<std::unique_ptr<tools::CalmnestClient>()>& make) {
  const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
  while (true) {
    auto client = make();
    const tools::AuthStatus status = client->Connect(kE2eWait).status;
    if (status != tools::AuthStatus::Refused || std::chrono::steady_clock::now() > deadline) {
      EXPECT_EQ(status, tools::AuthStatus::Accepted);
      return client;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace calm_nest::test
