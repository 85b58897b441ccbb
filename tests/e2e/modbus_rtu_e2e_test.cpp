// Modbus RTU slaves on a serial line behind the server, without hardware: socat makes a
// pseudo-terminal pair, a pymodbus RTU server is the bus's slaves on one end, calmnest-edge
// --serial opens the other and registers with the real launcher; mbpoll and pymodbus TCP clients
// read and write through the server's mapped client port.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_server.h"

namespace calm_nest::test {
namespace {

using namespace std::chrono_literals;

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kMbpoll[] = "/usr/bin/mbpoll";
constexpr char kSocat[] = "/usr/bin/socat";
constexpr char kDeviceId[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
constexpr char kPassword[] = "c2VjcmV0";
// Pseudo-terminals refuse parity on current kernels, so the line runs 8N1.
constexpr char kBaud[] = "115200";
constexpr char kParity[] = "N";
// Register whose reads the faulty relay corrupts.
constexpr int kCorruptedRegister = 300;

std::string Script(const char* name) {
  return (boost::filesystem::path(CALMNEST_SOURCE_DIR) / "tests/e2e/modbus" / name).string();
}

size_t Count(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos;
       at = text.find(fragment, at + fragment.size())) {
    ++count;
  }
  return count;
}

class ModbusRtuEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!boost::filesystem::exists(kMbpoll)) GTEST_SKIP() << "mbpoll is not installed";
    if (!boost::filesystem::exists(kSocat)) GTEST_SKIP() << "socat is not installed";
  }

  std::string Link(const std::string& name) const { return (m_links.Path() / name).string(); }

  // A pty pair whose ends appear as the links `a` and `b` in this test's own directory.
  std::unique_ptr<ChildProcess> PtyPair(const std::string& a, const std::string& b) {
    auto socat =
        std::make_unique<ChildProcess>(kSocat,
                                       std::vector<std::string>{"pty,raw,echo=0,link=" + Link(a),
                                                                "pty,raw,echo=0,link=" + Link(b)},
                                       m_links.Path().string());
    const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
    while (!(boost::filesystem::exists(Link(a)) && boost::filesystem::exists(Link(b))) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(boost::filesystem::exists(Link(a)) && boost::filesystem::exists(Link(b)))
        << socat->Stderr();
    return socat;
  }

  // Slaves 1 and 2 on the end `link`.
  std::unique_ptr<ChildProcess> Slave(const std::string& link) {
    auto slave = std::make_unique<ChildProcess>(
        kPython, std::vector<std::string>{Script("rtu_slave.py"), Link(link), kBaud, kParity},
        m_links.Path().string());
    EXPECT_TRUE(slave->WaitForOutput("serving")) << slave->Stdout() << slave->Stderr();
    return slave;
  }

  // The edge on the end "edge" of the bus and the slaves on "slave", straight through one pair.
  void StartBus() {
    m_socat = PtyPair("edge", "slave");
    m_slave = Slave("slave");
  }

  void StartServer() {
    ServerOptions options;
    options.extra_settings = std::string(
                                 "[ModbusTcp]\nDEVICE_PORT={port:modbus_device}\nCLIENT_PORTS="
                                 "{port:modbus_client}=") +
                             kDeviceId + "\n";
    m_server = std::make_unique<Server>(options);
    m_client_port = m_server->Port("modbus_client");
    ASSERT_TRUE(m_server->WaitForLog("Запущен сервер на порту " + std::to_string(m_client_port)))
        << m_server->Log();
  }

  void StartEdge() {
    m_edge = std::make_unique<ChildProcess>(
        EDGE_PATH,
        std::vector<std::string>{"--port", std::to_string(m_server->Port("modbus_device")), "--id",
                                 kDeviceId, "--password", kPassword, "--serial", Link("edge"),
                                 "--baud", kBaud, "--parity", kParity, "--response-timeout-ms",
                                 "500"},
        m_edge_dir.Path().string());
    ASSERT_TRUE(WaitForRegistrations(1)) << m_server->Log() << m_edge->Stdout();
  }

  bool WaitForRegistrations(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kE2eWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(m_server->Log(), "Подключено устройство") >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Runs mbpoll once against the mapped client port; its exit status and output.
  std::pair<int, std::string> Mbpoll(const std::vector<std::string>& args,
                                     const std::string& unit = "1") {
    std::vector<std::string> all{"-m", "tcp", "-a", unit, "-t", "4",
                                 "-0", "-1",  "-o", "5",  "-p", std::to_string(m_client_port)};
    all.insert(all.end(), args.begin(), args.end());
    TempDir dir;
    ChildProcess mbpoll(kMbpoll, all, dir.Path().string());
    const auto status = mbpoll.Wait(30s);
    return {status.value_or(-1), mbpoll.Stdout() + mbpoll.Stderr()};
  }

  // One pymodbus read of register 100 of `unit`, as pymodbus reports it.
  std::string PymodbusRead(const std::string& unit) {
    TempDir dir;
    ChildProcess client(
        kPython, {Script("gateway_exception_client.py"), std::to_string(m_client_port), unit},
        dir.Path().string());
    const auto status = client.Wait(30s);
    return "status " + std::to_string(status.value_or(-1)) + ": " + client.Stdout() +
           client.Stderr();
  }

  std::string EdgeOutput() const { return m_edge ? m_edge->Stdout() + m_edge->Stderr() : ""; }

  TempDir m_links;
  TempDir m_edge_dir;
  std::unique_ptr<ChildProcess> m_socat;
  std::unique_ptr<ChildProcess> m_slave;
  std::unique_ptr<Server> m_server;
  std::unique_ptr<ChildProcess> m_edge;
  unsigned short m_client_port = 0;
};

TEST_F(ModbusRtuEndToEnd, MbpollAndPymodbusReadAndWriteHoldingRegisters) {
  StartBus();
  StartServer();
  StartEdge();
  const auto [read_status, read] = Mbpoll({"-r", "100", "-c", "5", "127.0.0.1"});
  ASSERT_EQ(read_status, 0) << read << EdgeOutput() << m_server->Log();
  for (int i = 100; i < 105; ++i) {
    EXPECT_NE(read.find("[" + std::to_string(i) + "]: \t" + std::to_string(i)), std::string::npos)
        << read;
  }
  const auto [write_status, write] = Mbpoll({"-r", "600", "127.0.0.1", "4321"});
  ASSERT_EQ(write_status, 0) << write << EdgeOutput();
  const auto [back_status, back] = Mbpoll({"-r", "600", "-c", "1", "127.0.0.1"});
  ASSERT_EQ(back_status, 0) << back;
  EXPECT_NE(back.find("[600]: \t4321"), std::string::npos) << back;

  // Slave 2 is another device on the same bus.
  EXPECT_NE(PymodbusRead("2").find("registers [100]"), std::string::npos) << EdgeOutput();
  ChildProcess writer(kPython, {Script("modbus_clients.py"), std::to_string(m_client_port), "1"},
                      m_links.Path().string());
  const auto status = writer.Wait(60s);
  ASSERT_TRUE(status.has_value()) << writer.Stdout();
  EXPECT_EQ(*status, 0) << writer.Stdout() << writer.Stderr() << EdgeOutput();
}

TEST_F(ModbusRtuEndToEnd, EightClientsAtOnceEachGetTheirOwnAnswersInOrder) {
  StartBus();
  StartServer();
  StartEdge();
  ChildProcess clients(kPython, {Script("modbus_clients.py"), std::to_string(m_client_port), "8"},
                       m_links.Path().string());
  const auto status = clients.Wait(120s);
  ASSERT_TRUE(status.has_value()) << clients.Stdout();
  EXPECT_EQ(*status, 0) << clients.Stdout() << clients.Stderr() << EdgeOutput();
  EXPECT_NE(clients.Stdout().find("ok"), std::string::npos) << clients.Stdout();
}

// Slave 7 is not on the bus: the edge gives up after its 500 ms and answers for it, well before
// the server's own 3 s and mbpoll's 5 s.
TEST_F(ModbusRtuEndToEnd, SilentSlaveAddressGivesTargetFailed) {
  StartBus();
  StartServer();
  StartEdge();
  const auto [status, output] = Mbpoll({"-r", "100", "-c", "1", "127.0.0.1"}, "7");
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(output.find("Target device failed to respond"), std::string::npos) << output;
  const std::string pymodbus = PymodbusRead("7");
  EXPECT_NE(pymodbus.find("exception 11 GatewayNoResponse"), std::string::npos) << pymodbus;
  EXPECT_NE(EdgeOutput().find("slave 7 did not answer"), std::string::npos) << EdgeOutput();

  const auto [read_status, read] = Mbpoll({"-r", "100", "-c", "1", "127.0.0.1"});
  EXPECT_EQ(read_status, 0) << read;
}

// A relay between two pty pairs flips a byte of every answer to a read of register 300.
TEST_F(ModbusRtuEndToEnd, CorruptedAnswerGivesTargetFailedAndTheNextRequestWorks) {
  m_socat = PtyPair("edge", "relay_master");
  auto second_pair = PtyPair("relay_slave", "slave");
  m_slave = Slave("slave");
  ChildProcess relay(kPython,
                     {Script("flip_relay.py"), Link("relay_master"), Link("relay_slave"),
                      std::to_string(kCorruptedRegister)},
                     m_links.Path().string());
  ASSERT_TRUE(relay.WaitForOutput("relaying")) << relay.Stderr();
  StartServer();
  StartEdge();

  const auto [status, output] =
      Mbpoll({"-r", std::to_string(kCorruptedRegister), "-c", "2", "127.0.0.1"});
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(output.find("Target device failed to respond"), std::string::npos) << output;
  EXPECT_NE(EdgeOutput().find("bad CRC"), std::string::npos) << EdgeOutput();

  const auto [next_status, next] = Mbpoll({"-r", "301", "-c", "2", "127.0.0.1"});
  ASSERT_EQ(next_status, 0) << next << EdgeOutput();
  EXPECT_NE(next.find("[301]: \t301"), std::string::npos) << next;
  EXPECT_NE(next.find("[302]: \t302"), std::string::npos) << next;
}

// The pair vanishes as an unplugged adapter does; the server hears of it at once, and once the
// pair is back the edge opens it again and registers again.
TEST_F(ModbusRtuEndToEnd, RestartedPtyPairIsSurvived) {
  StartBus();
  StartServer();
  StartEdge();
  const auto [before_status, before] = Mbpoll({"-r", "100", "-c", "1", "127.0.0.1"});
  ASSERT_EQ(before_status, 0) << before << EdgeOutput();

  m_socat->KillGroup();
  m_socat->Wait(kE2eStopTimeout);
  m_slave.reset();
  ASSERT_TRUE(m_server->WaitForLog("Отключилось устройство")) << m_server->Log() << EdgeOutput();
  EXPECT_TRUE(m_edge->WaitForOutput("serial port " + Link("edge") + " lost")) << EdgeOutput();

  StartBus();
  ASSERT_TRUE(WaitForRegistrations(2)) << m_server->Log() << EdgeOutput();
  const auto [after_status, after] = Mbpoll({"-r", "100", "-c", "1", "127.0.0.1"});
  EXPECT_EQ(after_status, 0) << after << EdgeOutput();
  EXPECT_NE(after.find("[100]: \t100"), std::string::npos) << after;
}

}  // namespace
}  // namespace calm_nest::test
