// Modbus TCP clients and a Modbus device on different nodes of a cluster: real launchers joined
// over a real nats-server with JetStream, HAProxy (mode tcp) in front of them, a pymodbus device
// behind calmnest-edge, and mbpoll, pymodbus and plain-socket clients, all started by the test on
// free loopback ports.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "cluster_support.h"
#include "e2e_server.h"
#include "temp_dir.h"

namespace calm_nest::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = kE2eWait;
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kMbpoll[] = "/usr/bin/mbpoll";
constexpr char kDeviceId[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
constexpr char kPathUnavailable[] = "Gateway path unavailable";
constexpr char kTargetFailed[] = "Target device failed to respond";
// Seconds mbpoll waits for an answer: far beyond what an answer given at once needs, so that an
// exception seen before it is one the server sent.
constexpr char kMbpollTimeoutSec[] = "5";

std::string Script(const char* name) {
  return (boost::filesystem::path(CALMNEST_SOURCE_DIR) / "tests/e2e/modbus" / name).string();
}

struct ProgramResult {
  int status = -1;
  std::string output;
};

// Runs mbpoll once on holding registers of unit 1 at `port`: `args` are the register options,
// `values` (after the host) the values to write, if any.
ProgramResult Mbpoll(uint16_t port, const std::vector<std::string>& args,
                     const std::vector<std::string>& values = {}) {
  std::vector<std::string> all{"-m", "tcp",
                               "-a", "1",
                               "-t", "4",
                               "-0", "-1",
                               "-o", kMbpollTimeoutSec,
                               "-p", std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("127.0.0.1");
  all.insert(all.end(), values.begin(), values.end());
  TempDir dir;
  ChildProcess mbpoll(kMbpoll, all, dir.Path().string());
  const auto status = mbpoll.Wait(30s);
  return {status.value_or(-1), mbpoll.Stdout() + mbpoll.Stderr()};
}

// A Python helper from tests/e2e/modbus run to its end.
ProgramResult RunScript(const char* name, const std::vector<std::string>& args,
                        std::chrono::seconds timeout = 60s) {
  std::vector<std::string> all{Script(name)};
  all.insert(all.end(), args.begin(), args.end());
  TempDir dir;
  ChildProcess script(kPython, all, dir.Path().string());
  const auto status = script.Wait(timeout);
  return {status.value_or(-1), script.Stdout() + script.Stderr()};
}

// mbpoll's line for holding register `address` holding `value`.
std::string RegisterLine(int address, int value) {
  return "[" + std::to_string(address) + "]: \t" + std::to_string(value);
}

// A device for the edge to bridge: a script of tests/e2e/modbus that listens on `port` and prints
// "listening" once it does. Port "0" lets the system choose; the script then prints the port
// after the word (modbus_device.py: holding register i holds i).
class ModbusDevice {
 public:
  explicit ModbusDevice(const char* script = "modbus_device.py", std::string port = "0")
      : m_port(std::move(port)) {
    m_process = std::make_unique<ChildProcess>(
        kPython, std::vector<std::string>{Script(script), m_port}, m_dir.Path().string());
    m_ready = m_process->WaitForOutput("listening");
    if (!m_ready || m_port != "0") return;
    m_ready = m_process->WaitForOutput("\n");
    const std::string out = m_process->Stdout();
    const size_t at = out.find("listening ") + std::string("listening ").size();
    m_port = out.substr(at, out.find('\n', at) - at);
  }
  bool Ready() const { return m_ready; }
  const std::string& Port() const { return m_port; }
  std::string Output() const { return m_process->Stdout() + m_process->Stderr(); }

 private:
  TempDir m_dir;
  std::unique_ptr<ChildProcess> m_process;
  std::string m_port;
  bool m_ready = false;
};

size_t Occurrences(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// calmnest-edge registering `device` on the Modbus device port `server_port`.
std::unique_ptr<ChildProcess> StartEdge(const TempDir& dir, uint16_t server_port,
                                        const ModbusDevice& device) {
  return std::make_unique<ChildProcess>(
      EDGE_PATH,
      std::vector<std::string>{"--port", std::to_string(server_port), "--id", kDeviceId,
                               "--password", kPassword, "--device-host", "127.0.0.1",
                               "--device-port", device.Port()},
      dir.Path().string());
}

class ClusterModbusEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!boost::filesystem::exists(kMbpoll)) GTEST_SKIP() << "mbpoll is not installed";
    ASSERT_TRUE(m_nats.Ready()) << m_nats.Output();
  }

  // `count` nodes, each with a Modbus device port and a client port mapped to the device; the
  // claims live 3 s, so a device that left is released within a second.
  void StartNodes(size_t count, const std::string& modbus_settings = "") {
    StartNodes(std::vector<std::string>(count, modbus_settings), 3);
  }
  // One node per entry of `modbus_settings`, which adds [ModbusTcp] keys to that node's settings.
  void StartNodes(const std::vector<std::string>& modbus_settings, uint32_t ttl_sec) {
    static const char* const kNames[] = {"node-a", "node-b", "node-c"};
    const size_t count = modbus_settings.size();
    for (size_t i = 0; i < count; ++i) {
      ServerOptions options = ClusterNodeOptions(m_nats.Url(), kNames[i], "", ttl_sec);
      options.extra_settings = std::string("[ModbusTcp]\nDEVICE_PORT={port:modbus_device}\n") +
                               "CLIENT_PORTS={port:modbus_client}=" + kDeviceId + "\n" +
                               modbus_settings[i] + options.extra_settings;
      m_nodes.push_back(std::make_unique<Server>(options));
      m_names.push_back(kNames[i]);
    }
    for (size_t i = 0; i < count; ++i) {
      Server& node = *m_nodes[i];
      ASSERT_TRUE(node.WaitForLog("Cluster node \"" + m_names[i] + "\" joined")) << node.Report();
      ASSERT_TRUE(
          node.WaitForLog("Запущен сервер на порту " + std::to_string(node.Port("modbus_client"))))
          << node.Report();
    }
  }

  // HAProxy with a frontend for the nodes' Modbus client ports and one for their device ports.
  void StartBalancer() {
    std::vector<uint16_t> clients;
    std::vector<uint16_t> devices;
    for (const auto& node : m_nodes) {
      clients.push_back(node->Port("modbus_client"));
      devices.push_back(node->Port("modbus_device"));
    }
    // In turn and without health checks: consecutive clients land on every node, and no check's
    // connection shows up in the nodes' logs as a Modbus client.
    m_balancer = std::make_unique<Balancer>(
        std::map<std::string, std::vector<uint16_t>>{{"modbus_clients", clients},
                                                     {"modbus_devices", devices}},
        Balancer::Spread::InTurn);
    ASSERT_TRUE(m_balancer->Ready()) << m_balancer->Output();
  }

  // The index of the node that claimed the device.
  size_t WaitForOwner() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (size_t i = 0; i < m_nodes.size(); ++i) {
        if (m_nodes[i]->Log().find("claimed by this node") != std::string::npos) return i;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no node claimed the device\n" << Reports();
    return 0;
  }

  void ReadWhileTheOwnerLetsGo(const std::string& modbus_settings, const char* seconds,
                               const char* answer_wait, std::unique_ptr<ChildProcess>& reader);

  // Reads register 100 on `node`'s own client port until the device answers there: the owner's
  // claim reaches the other nodes' copies of the bucket within moments.
  void WaitUntilServedOn(Server& node) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    ProgramResult read;
    while (std::chrono::steady_clock::now() < deadline) {
      read = Mbpoll(node.Port("modbus_client"), {"-r", "100", "-c", "1"});
      if (read.status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "not served: " << read.output << "\n" << node.Report();
  }

  std::string Reports() const {
    std::string text;
    for (size_t i = 0; i < m_nodes.size(); ++i) {
      text += "=== " + m_names[i] + "\n" + m_nodes[i]->Report();
    }
    return text;
  }

  NatsServer m_nats;
  std::vector<std::unique_ptr<Server>> m_nodes;
  std::vector<std::string> m_names;
  std::unique_ptr<Balancer> m_balancer;
  TempDir m_edge_dir;
};

// The device lands on one node through the balancer; clients through the balancer land on every
// node in turn and get the device's registers under their own transaction ids, local clients from
// the owner's relay and the others through the owner's dispatcher.
TEST_F(ClusterModbusEndToEnd, ClientsThroughTheBalancerReachTheDeviceFromEveryNode) {
  ModbusDevice device;
  ASSERT_TRUE(device.Ready()) << device.Output();
  StartNodes(3);
  StartBalancer();
  auto edge = StartEdge(m_edge_dir, m_balancer->Port("modbus_devices"), device);
  const size_t owner = WaitForOwner();
  for (const auto& node : m_nodes) WaitUntilServedOn(*node);

  // What each node has logged of Modbus clients so far: the owner attaches them to its relay, the
  // others hand them to the owner.
  const auto served = [&](size_t node) {
    return Occurrences(m_nodes[node]->Log(), node == owner
                                                 ? std::string("подключён к устройству ID: [")
                                                 : "на узле " + m_names[owner]);
  };
  std::vector<size_t> before;
  for (size_t i = 0; i < m_nodes.size(); ++i) before.push_back(served(i));

  const uint16_t port = m_balancer->Port("modbus_clients");
  for (size_t round = 0; round < 2 * m_nodes.size(); ++round) {
    const ProgramResult read = Mbpoll(port, {"-r", "100", "-c", "5"});
    ASSERT_EQ(read.status, 0) << read.output << Reports();
    for (int address = 100; address < 105; ++address) {
      EXPECT_NE(read.output.find(RegisterLine(address, address)), std::string::npos) << read.output;
    }
  }
  // Three connections, one per node, each with five requests in flight under ids 0, 1, 0x7FFF,
  // 0xBEEF and 0xFFFF.
  const ProgramResult ids = RunScript("transaction_ids.py", {std::to_string(port), "3"});
  EXPECT_EQ(ids.status, 0) << ids.output << Reports();
  EXPECT_NE(ids.output.find("ok"), std::string::npos) << ids.output;
  // Six pymodbus clients at once, two per node, each reading its range and writing its register.
  const ProgramResult clients = RunScript("modbus_clients.py", {std::to_string(port), "6"}, 120s);
  EXPECT_EQ(clients.status, 0) << clients.output << Reports();

  // The nodes write their logs out about once a second: wait for the lines, not for luck.
  for (size_t i = 0; i < m_nodes.size(); ++i) {
    const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
    while (served(i) <= before[i] && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GT(served(i), before[i]) << m_names[i] << " served no client of the balancer\n"
                                    << m_nodes[i]->Report();
  }
}

// A device behind the edge on node A is written through node B and read back through node C and
// through its own node: one device, whichever node a client uses.
TEST_F(ClusterModbusEndToEnd, DeviceBehindTheEdgeOnOneNodeIsReadAndWrittenFromTheOthers) {
  ModbusDevice device;
  ASSERT_TRUE(device.Ready()) << device.Output();
  StartNodes(3);
  auto edge = StartEdge(m_edge_dir, m_nodes[0]->Port("modbus_device"), device);
  ASSERT_TRUE(m_nodes[0]->WaitForLog("claimed by this node")) << Reports();
  WaitUntilServedOn(*m_nodes[1]);
  WaitUntilServedOn(*m_nodes[2]);

  const ProgramResult write = Mbpoll(m_nodes[1]->Port("modbus_client"), {"-r", "600"}, {"4321"});
  ASSERT_EQ(write.status, 0) << write.output << Reports();
  for (const size_t node : {2u, 0u}) {
    const ProgramResult back = Mbpoll(m_nodes[node]->Port("modbus_client"), {"-r", "600"});
    ASSERT_EQ(back.status, 0) << back.output << Reports();
    EXPECT_NE(back.output.find(RegisterLine(600, 4321)), std::string::npos) << back.output;
  }
  // A register the device does not have: its own exception comes back through the owner.
  const ProgramResult missing = Mbpoll(m_nodes[1]->Port("modbus_client"), {"-r", "5000"});
  EXPECT_NE(missing.status, 0) << missing.output;
  EXPECT_NE(missing.output.find("Illegal data address"), std::string::npos) << missing.output;
}

// While no node has the device, every node answers for it at once with 0x0A: before it ever
// registered, and after it left (first its owner's relay, then, once the claim is released, the
// client's own node). A client that waited on another node is served on the same connection once
// the device is back.
TEST_F(ClusterModbusEndToEnd, DeviceAwayIsAnsweredAtOnceWithPathUnavailableOnEveryNode) {
  ModbusDevice device;
  ASSERT_TRUE(device.Ready()) << device.Output();
  StartNodes(3);
  StartBalancer();
  const uint16_t port = m_balancer->Port("modbus_clients");
  const auto all_hear_path_unavailable = [&](const char* when) {
    for (size_t round = 0; round < m_nodes.size(); ++round) {
      const ProgramResult read = Mbpoll(port, {"-r", "100"});
      EXPECT_NE(read.status, 0) << when << ": " << read.output;
      EXPECT_NE(read.output.find(kPathUnavailable), std::string::npos)
          << when << ": " << read.output << Reports();
    }
  };
  all_hear_path_unavailable("before the device registered");

  // A client of node B waits on its connection; the device then registers on node A.
  ChildProcess waiting(
      kPython,
      {Script("read_until_served.py"), std::to_string(m_nodes[1]->Port("modbus_client")), "300"},
      m_edge_dir.Path().string());
  ASSERT_TRUE(waiting.WaitForOutput("exception 10")) << waiting.Stdout() << waiting.Stderr();
  auto edge = StartEdge(m_edge_dir, m_nodes[0]->Port("modbus_device"), device);
  ASSERT_TRUE(m_nodes[0]->WaitForLog("claimed by this node")) << Reports();
  ASSERT_EQ(waiting.Wait(60s), 0) << waiting.Stdout() << waiting.Stderr() << Reports();
  EXPECT_NE(waiting.Stdout().find("registers [100]"), std::string::npos) << waiting.Stdout();
  WaitUntilServedOn(*m_nodes[2]);
  const ProgramResult pymodbus_read =
      RunScript("gateway_exception_client.py", {std::to_string(port)});
  EXPECT_NE(pymodbus_read.output.find("registers [100]"), std::string::npos)
      << pymodbus_read.output;

  edge.reset();
  ASSERT_TRUE(m_nodes[0]->WaitForLog("Отключилось устройство")) << Reports();
  all_hear_path_unavailable("the device just left");
  ASSERT_TRUE(m_nodes[0]->WaitForLog("lost; its claim released")) << Reports();
  all_hear_path_unavailable("the claim was released");
  const ProgramResult pymodbus = RunScript("gateway_exception_client.py", {std::to_string(port)});
  EXPECT_NE(pymodbus.output.find("exception 10 GatewayPathUnavailable"), std::string::npos)
      << pymodbus.output;
}

// Two nodes with `modbus_settings` (their own device time-out a minute) and claims living 9 s; a
// client of node B reads without a pause (read_through_loss.py for `seconds`, each answer awaited
// `answer_wait` s) while its device leaves node A and A lets go of the claim.
void ClusterModbusEndToEnd::ReadWhileTheOwnerLetsGo(const std::string& modbus_settings,
                                                    const char* seconds, const char* answer_wait,
                                                    std::unique_ptr<ChildProcess>& reader) {
  ModbusDevice device;
  ASSERT_TRUE(device.Ready()) << device.Output();
  StartNodes(std::vector<std::string>(2, "RESPONSE_TIMEOUT_MS=60000\n" + modbus_settings), 9);
  auto edge = StartEdge(m_edge_dir, m_nodes[0]->Port("modbus_device"), device);
  ASSERT_TRUE(m_nodes[0]->WaitForLog("claimed by this node")) << Reports();
  WaitUntilServedOn(*m_nodes[1]);

  reader = std::make_unique<ChildProcess>(
      kPython,
      std::vector<std::string>{Script("read_through_loss.py"),
                               std::to_string(m_nodes[1]->Port("modbus_client")), seconds,
                               answer_wait},
      m_edge_dir.Path().string());
  ASSERT_TRUE(reader->WaitForOutput("serving")) << reader->Stdout() << reader->Stderr();
  edge.reset();
  ASSERT_TRUE(m_nodes[0]->WaitForLog("lost; its claim released")) << Reports();
}

// Every request is answered at once, also the one on its way when A lets go (0x0A from there on).
// A request lost between the nodes would go unanswered well past the client's 5 s.
TEST_F(ClusterModbusEndToEnd, EveryRequestIsAnsweredWhileTheOwnerLetsGoOfTheDevice) {
  std::unique_ptr<ChildProcess> reader;
  ReadWhileTheOwnerLetsGo("", "12", "5", reader);
  if (HasFatalFailure()) return;
  ASSERT_EQ(reader->Wait(30s), 0) << reader->Stdout() << reader->Stderr() << Reports();
  EXPECT_NE(reader->Stdout().find("exception 10: "), std::string::npos) << reader->Stdout();
  EXPECT_NE(reader->Stdout().find("ok"), std::string::npos) << reader->Stdout();
}

// Without gateway exceptions neither node answers for a device that is gone: the request on its way
// when the device leaves hears nothing from the owner, nor from the client's node when the owner
// lets go of the claim (the client waits longer than that), as from one server.
TEST_F(ClusterModbusEndToEnd, WithoutGatewayExceptionsNoNodeAnswersForAGoneDevice) {
  std::unique_ptr<ChildProcess> reader;
  ReadWhileTheOwnerLetsGo("GATEWAY_EXCEPTIONS=0\n", "30", "8", reader);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(m_nodes[1]->WaitForLog("requests left unanswered (no gateway exceptions)"))
      << Reports();
  EXPECT_EQ(reader->Wait(30s), 1) << reader->Stdout() << reader->Stderr() << Reports();
  EXPECT_NE(reader->Stdout().find("no answer to request"), std::string::npos) << reader->Stdout();
  EXPECT_EQ(reader->Stdout().find("exception"), std::string::npos) << reader->Stdout();
}

// Reads register 100 on `port` with mbpoll until the answer is something else than 0x0A: node
// B hears 0x0A until the owner's claim has reached it.
ProgramResult ReadPastPathUnavailable(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  ProgramResult read;
  while (std::chrono::steady_clock::now() < deadline) {
    read = Mbpoll(port, {"-r", "100"});
    if (read.output.find(kPathUnavailable) == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  return read;
}

// A device that takes the requests and never answers: the owner's dispatcher gives up after its
// response time-out and the client on another node hears 0x0B, well before its own time-out.
TEST_F(ClusterModbusEndToEnd, SilentDeviceOnAnotherNodeIsReportedAsTargetFailed) {
  ModbusDevice silent("silent_device.py", std::to_string(FreeLoopbackPort()));
  ASSERT_TRUE(silent.Ready()) << silent.Output();
  StartNodes(2, "RESPONSE_TIMEOUT_MS=300\n");
  auto edge = StartEdge(m_edge_dir, m_nodes[0]->Port("modbus_device"), silent);
  ASSERT_TRUE(m_nodes[0]->WaitForLog("claimed by this node")) << Reports();
  const ProgramResult read = ReadPastPathUnavailable(m_nodes[1]->Port("modbus_client"));
  EXPECT_NE(read.status, 0) << read.output;
  EXPECT_NE(read.output.find(kTargetFailed), std::string::npos) << read.output << Reports();
  const ProgramResult pymodbus =
      RunScript("gateway_exception_client.py", {std::to_string(m_nodes[1]->Port("modbus_client"))});
  EXPECT_NE(pymodbus.output.find("exception 11 GatewayNoResponse"), std::string::npos)
      << pymodbus.output;
}

// The request is lost between the nodes: here the owner waits without end (its RESPONSE_TIMEOUT_MS
// is 0), as a killed owner or a lost NATS would leave it. The client's own node answers 0x0B after
// its own time-out (300 ms and a grace), long before the claim's 30 s time to live and mbpoll's 5
// s.
TEST_F(ClusterModbusEndToEnd,
       RequestLostBetweenTheNodesIsAnsweredWithTargetFailedByTheClientsNode) {
  ModbusDevice silent("silent_device.py", std::to_string(FreeLoopbackPort()));
  ASSERT_TRUE(silent.Ready()) << silent.Output();
  StartNodes({"RESPONSE_TIMEOUT_MS=0\n", "RESPONSE_TIMEOUT_MS=300\n"}, 30);
  auto edge = StartEdge(m_edge_dir, m_nodes[0]->Port("modbus_device"), silent);
  ASSERT_TRUE(m_nodes[0]->WaitForLog("claimed by this node")) << Reports();
  const ProgramResult read = ReadPastPathUnavailable(m_nodes[1]->Port("modbus_client"));
  EXPECT_NE(read.status, 0) << read.output;
  EXPECT_NE(read.output.find(kTargetFailed), std::string::npos) << read.output << Reports();
}

}  // namespace
}  // namespace calm_nest::test
