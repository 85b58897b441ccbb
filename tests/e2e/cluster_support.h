#pragma once

// Helpers of the end-to-end tests of servers joined over NATS: nats-server (alone or three in a
// cluster) with JetStream on free loopback ports, over TLS with a user per node unless a test asks
// for an open one; the [Cluster] section of a launcher, HAProxy in front of the launchers, a
// simulated device and a recorder of its events. Every process is started by the test and stopped
// by its process id.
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
#include <cstdlib>
#include <fstream>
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

// How a test's nats-server lets clients in.
enum class NatsSecurity {
  // As a deployment should: TLS with a certificate of the test's own CA, and one user per node
  // name of kNatsNodeUsers, each allowed only what a node publishes and subscribes to, besides
  // kNatsTester for the tests' own clients.
  TlsUsers,
  // Plain nats:// and no authorisation; nodes reach it only with ALLOW_INSECURE_NATS = 1.
  Open,
};

// The node names a test may give its launchers, each a NATS user of the TlsUsers servers.
inline const std::vector<std::string> kNatsNodeUsers = {"node-a", "node-b", "node-c"};
// The user of a test's own NATS clients, allowed every subject.
inline constexpr const char* kNatsTester = "tester";
// A node that signs in with an nkey (the seed of the Ed25519 key of private bytes 0, 1, ..., 31)
// instead of a password, and that key's public half.
inline constexpr const char* kNatsNkeyNode = "node-nkey";
inline constexpr const char* kNatsNkeySeed =
    "SUAAAAICAMCAKBQHBAEQUCYMBUHA6EARCIJRIFIWC4MBSGQ3DQOR4H776Y";
inline constexpr const char* kNatsNkeyPublic =
    "UAB2CB576PHBBPQ5ODORRZ2LYCMWPZGWGCN2KDK7DXOIMZASKUY3RLKK";

// Makes a CA (EC P-256, `name`.crt and `name`.key in `dir`) with the openssl command line.
inline bool MakeTestCa(const boost::filesystem::path& dir, const std::string& name) {
  const std::string base = (dir / name).string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=" +
      name + " -keyout " + base + ".key -out " + base + ".crt >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The permissions of node `node`'s NATS user: scripts/nats-node-permissions.conf (the block
// docs/cluster.md shows and scripts/cluster-lib.sh uses) for that node.
inline std::string NatsNodePermissions(const std::string& node) {
  std::ifstream file(std::string(CALMNEST_SOURCE_DIR) + "/scripts/nats-node-permissions.conf");
  std::string block;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind('#', 0) != 0) block += line + "\n";
  }
  EXPECT_FALSE(block.empty()) << "scripts/nats-node-permissions.conf cannot be read";
  const std::string placeholder = "@NODE@";
  for (size_t at; (at = block.find(placeholder)) != std::string::npos;) {
    block.replace(at, placeholder.size(), node);
  }
  return block;
}

// The CA, the nats-servers' certificate (for 127.0.0.1 and localhost) and a random password per
// user of this test process, made once in a temporary directory removed with the static objects.
// Each password is also in a file readable by its owner only, for NATS_PASSWORD_FILE.
class NatsTestSecrets {
 public:
  static const NatsTestSecrets& Get() {
    static const NatsTestSecrets secrets;
    return secrets;
  }
  std::string CaFile() const { return (m_dir.Path() / "ca.crt").string(); }
  std::string CertFile() const { return (m_dir.Path() / "server.crt").string(); }
  std::string KeyFile() const { return (m_dir.Path() / "server.key").string(); }
  std::string PasswordFile(const std::string& user) const {
    return (m_dir.Path() / (user + ".password")).string();
  }
  std::string NkeySeedFile() const { return (m_dir.Path() / "node.nk").string(); }
  std::string Password(const std::string& user) const {
    const auto found = m_passwords.find(user);
    if (found != m_passwords.end()) return found->second;
    ADD_FAILURE() << "no NATS user " << user << " in the test servers";
    return {};
  }
  // The `authorization` block of a server's configuration.
  std::string Authorization() const {
    std::string users;
    for (const auto& [user, password] : m_passwords) {
      users += "    { user: \"" + user + "\", password: \"" + password + "\", permissions: " +
               (user == kNatsTester ? std::string("{ publish: \">\", subscribe: \">\" }")
                                    : NatsNodePermissions(user)) +
               " }\n";
    }
    users += "    { nkey: \"" + std::string(kNatsNkeyPublic) +
             "\", permissions: " + NatsNodePermissions(kNatsNkeyNode) + " }\n";
    return "authorization {\n  users = [\n" + users + "  ]\n}\n";
  }

 private:
  NatsTestSecrets() {
    EXPECT_TRUE(MakeTestCa(m_dir.Path(), "ca"));
    const std::string dir = m_dir.Path().string();
    m_dir.Write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    const std::string server =
        "cd " + dir +
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=nats "
        "-keyout server.key -out server.csr >/dev/null 2>&1 && openssl x509 -req -in server.csr "
        "-CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.crt "
        ">/dev/null 2>&1";
    EXPECT_EQ(std::system(server.c_str()), 0);
    std::random_device random;
    std::vector<std::string> users = kNatsNodeUsers;
    users.push_back(kNatsTester);
    for (const std::string& user : users) {
      std::string password;
      for (size_t i = 0; i < kPasswordDigits; ++i) password += kHex[random() % kHex.size()];
      m_passwords[user] = password;
      m_dir.Write(user + ".password", password + "\n");
      boost::filesystem::permissions(PasswordFile(user), boost::filesystem::perms::owner_read |
                                                             boost::filesystem::perms::owner_write);
    }
    m_dir.Write("node.nk", std::string(kNatsNkeySeed) + "\n");
    boost::filesystem::permissions(NkeySeedFile(), boost::filesystem::perms::owner_read);
  }

  static constexpr std::string_view kHex = "0123456789abcdef";
  static constexpr size_t kPasswordDigits = 32;
  TempDir m_dir;
  std::map<std::string, std::string> m_passwords;
};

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
    NatsSecurity security = NatsSecurity::TlsUsers;
  };

  // A server alone on a free port (a fresh port for each of a few tries when one was taken).
  explicit NatsServer(NatsSecurity security = NatsSecurity::TlsUsers) {
    m_member.security = security;
    for (int attempt = 0; attempt < kE2eStartAttempts; ++attempt) {
      m_member.client_port = FreeLoopbackPort();
      if (Launch()) return;
    }
  }
  // A member of a cluster, on the ports given; Ready() tells whether it listens.
  explicit NatsServer(Member member) : m_member(std::move(member)) { Launch(); }
  // A node refused a subject its permissions do not allow: they miss what the code uses.
  ~NatsServer() {
    Kill();
    const std::string output = Output();
    const size_t violation = output.find("Violation");
    EXPECT_TRUE(m_violations_expected || violation == std::string::npos)
        << output.substr(output.rfind('\n', violation) + 1, kViolationContext);
  }
  // The test provokes refusals of the servers' permissions.
  void ExpectViolations() { m_violations_expected = true; }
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
  std::string Url() const {
    return (m_member.security == NatsSecurity::TlsUsers ? "tls" : "nats") +
           std::string("://127.0.0.1:") + std::to_string(m_member.client_port);
  }
  NatsSecurity Security() const { return m_member.security; }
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
    if (m_member.security == NatsSecurity::TlsUsers) {
      const NatsTestSecrets& secrets = NatsTestSecrets::Get();
      m_dir.Write("nats.conf", "tls {\n  cert_file: \"" + secrets.CertFile() +
                                   "\"\n  key_file: \"" + secrets.KeyFile() + "\"\n  ca_file: \"" +
                                   secrets.CaFile() + "\"\n}\n" + secrets.Authorization());
      args.insert(args.end(), {"-c", (m_dir.Path() / "nats.conf").string()});
    }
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

  static constexpr size_t kViolationContext = 400;
  TempDir m_dir;
  Member m_member;
  std::unique_ptr<ChildProcess> m_process;
  std::string m_earlier_output;
  bool m_violations_expected = false;
};

// Three nats-servers with JetStream joined in one NATS cluster on loopback, as production runs
// them. Ready once every member listens and reports its JetStream healthy.
class NatsServerGroup {
 public:
  static constexpr size_t kMembers = 3;

  explicit NatsServerGroup(NatsSecurity security = NatsSecurity::TlsUsers) : m_security(security) {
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
      members[i].security = m_security;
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

  NatsSecurity m_security;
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
      // No line ends: trailing ones are not part of a key, and a shorter key is refused.
      for (char& c : secret) {
        do {
          c = static_cast<char>(random());
        } while (c == '\n' || c == '\r');
      }
      dir.Write("cluster.key", secret);
      boost::filesystem::permissions(
          path, boost::filesystem::perms::owner_read | boost::filesystem::perms::owner_write);
    }
  } key_file;
  return key_file.path;
}

// A launcher's options with a [Cluster] section: `urls` of NATS, `node` its name, the test's
// cluster key, claims living `ttl_sec` seconds (three by default, so that the tests see them
// expire quickly), and `more` keys of the section. With tls:// addresses the node is the NATS user
// of its name (its password in a file, or kNatsNkeyNode's seed) and trusts the test CA; with
// nats:// ones it is allowed to connect insecurely. A caller adds other sections after it, or its
// own in front of it.
inline ServerOptions ClusterNodeOptions(const std::string& urls, const std::string& node,
                                        const std::string& more = "", uint32_t ttl_sec = 3) {
  std::string security = "ALLOW_INSECURE_NATS = 1\n";
  if (urls.rfind("tls://", 0) == 0) {
    const NatsTestSecrets& secrets = NatsTestSecrets::Get();
    security = "NATS_CA_FILE = " + secrets.CaFile() + "\n";
    if (node == kNatsNkeyNode) {
      security += "NATS_NKEY_SEED_FILE = " + secrets.NkeySeedFile() + "\n";
    } else {
      secrets.Password(node);  // fails the test for a node name the servers have no user for
      security +=
          "NATS_USER = " + node + "\nNATS_PASSWORD_FILE = " + secrets.PasswordFile(node) + "\n";
    }
  }
  ServerOptions options;
  options.extra_settings = "[Cluster]\nNATS_URLS = " + urls + "\nNODE_NAME = " + node +
                           "\nCLUSTER_KEY_FILE = " + ClusterKeyFile() + "\n" + security +
                           "OWNERSHIP_TTL_SEC = " + std::to_string(ttl_sec) + "\n" + more;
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
