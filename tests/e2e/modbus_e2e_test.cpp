// A real Modbus TCP device behind the server, read and written by real Modbus clients: a pymodbus
// server as the device, calmnest-edge registering it with the server and bridging its bytes, and
// mbpoll and pymodbus clients on the server's mapped client port.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <string>
#include <vector>

#include "e2e_server.h"

namespace calm_nest::test {
namespace {

using namespace std::chrono_literals;

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kMbpoll[] = "/usr/bin/mbpoll";
constexpr char kDeviceId[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
constexpr char kPassword[] = "c2VjcmV0";

std::string Script(const char* name) {
  return (boost::filesystem::path(CALMNEST_SOURCE_DIR) / "tests/e2e/modbus" / name).string();
}

class ModbusEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (!boost::filesystem::exists(kMbpoll)) GTEST_SKIP() << "mbpoll is not installed";
    // The device binds a port of the system's choosing and names it once it listens.
    m_device = std::make_unique<ChildProcess>(
        kPython, std::vector<std::string>{Script("modbus_device.py"), "0"},
        m_scratch.Path().string());
    ASSERT_TRUE(m_device->WaitForOutput("listening ")) << m_device->Stderr();
    const std::string out = m_device->Stdout();
    const size_t at = out.find("listening ") + std::string("listening ").size();
    m_device_port_text = out.substr(at, out.find('\n', at) - at);
  }

  // The edge registers the device on the plain device port, or over TLS on the TLS one.
  void StartServer(const std::string& allowed_networks = "", bool tls = false) {
    StartServerWithoutDevice(allowed_networks, "", tls);
    StartEdge(m_device_port_text, tls);
  }

  void StartServerWithoutDevice(const std::string& allowed_networks = "",
                                const std::string& more = "", bool tls = false) {
    ServerOptions options;
    options.extra_settings =
        std::string("[ModbusTcp]\n") + (tls ? "DEVICE_SSL_PORT" : "DEVICE_PORT") +
        "={port:modbus_device}\nCLIENT_PORTS={port:modbus_client}=" + kDeviceId + "\n" + more;
    if (!allowed_networks.empty())
      options.extra_settings += "ALLOWED_NETWORKS=" + allowed_networks + "\n";
    m_server = std::make_unique<Server>(options);
    m_modbus_device_port = m_server->Port("modbus_device");
    m_client_port = m_server->Port("modbus_client");
    ASSERT_TRUE(m_server->WaitForLog("Запущен сервер на порту " + std::to_string(m_client_port)))
        << m_server->Log();
  }

  // calmnest-edge registers the device listening on `device_port` with the server.
  void StartEdge(const std::string& device_port, bool tls = false) {
    std::vector<std::string> edge_args{"--port",        std::to_string(m_modbus_device_port),
                                       "--id",          kDeviceId,
                                       "--password",    kPassword,
                                       "--device-host", "127.0.0.1",
                                       "--device-port", device_port};
    if (tls) {
      edge_args.insert(edge_args.end(),
                       {"--tls", "--ca", (m_server->Dir().Path() / "tls/server.crt").string()});
    }
    m_edge = std::make_unique<ChildProcess>(EDGE_PATH, edge_args, m_edge_dir.Path().string());
    ASSERT_TRUE(m_server->WaitForLog("Подключено устройство"))
        << m_server->Log() << m_edge->Stdout();
  }

  // A device played by `script` (it listens on the port it is given and says "listening"), the
  // server with `more` settings, and the edge registering the device.
  void StartScriptedDevice(const char* script, const std::string& more) {
    const std::string port = std::to_string(FreeLoopbackPort());
    m_scripted_device = std::make_unique<ChildProcess>(
        kPython, std::vector<std::string>{Script(script), port}, m_scripted_dir.Path().string());
    ASSERT_TRUE(m_scripted_device->WaitForOutput("listening")) << m_scripted_device->Stderr();
    StartServerWithoutDevice("", more);
    StartEdge(port);
  }

  // One pymodbus read of register 100 on the mapped port, as pymodbus reports it.
  std::string PymodbusRead() {
    TempDir dir;
    ChildProcess client(kPython,
                        {Script("gateway_exception_client.py"), std::to_string(m_client_port)},
                        dir.Path().string());
    const auto status = client.Wait(30s);
    return "status " + std::to_string(status.value_or(-1)) + ": " + client.Stdout() +
           client.Stderr();
  }

  // Runs mbpoll once against the mapped client port; its exit status and output.
  std::pair<int, std::string> Mbpoll(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-m", "tcp", "-a", "1", "-t", "4",
                                 "-0", "-1",  "-o", "5", "-p", std::to_string(m_client_port)};
    all.insert(all.end(), args.begin(), args.end());
    TempDir dir;
    ChildProcess mbpoll(kMbpoll, all, dir.Path().string());
    const auto status = mbpoll.Wait(30s);
    return {status.value_or(-1), mbpoll.Stdout() + mbpoll.Stderr()};
  }

  TempDir m_scratch;
  std::unique_ptr<ChildProcess> m_device;
  std::string m_device_port_text;
  unsigned short m_modbus_device_port = 0;
  unsigned short m_client_port = 0;
  std::unique_ptr<Server> m_server;
  TempDir m_edge_dir;
  std::unique_ptr<ChildProcess> m_edge;
  TempDir m_scripted_dir;
  std::unique_ptr<ChildProcess> m_scripted_device;
};

TEST_F(ModbusEndToEnd, MbpollReadsAndWritesHoldingRegistersThroughTheServer) {
  StartServer();
  const auto [read_status, read] = Mbpoll({"-r", "100", "-c", "5", "127.0.0.1"});
  ASSERT_EQ(read_status, 0) << read << m_server->Log();
  for (int i = 100; i < 105; ++i) {
    EXPECT_NE(read.find("[" + std::to_string(i) + "]: \t" + std::to_string(i)), std::string::npos)
        << read;
  }
  const auto [write_status, write] = Mbpoll({"-r", "600", "127.0.0.1", "4321"});
  ASSERT_EQ(write_status, 0) << write;
  const auto [back_status, back] = Mbpoll({"-r", "600", "-c", "1", "127.0.0.1"});
  ASSERT_EQ(back_status, 0) << back;
  EXPECT_NE(back.find("[600]: \t4321"), std::string::npos) << back;
}

TEST_F(ModbusEndToEnd, DeviceRegisteredOverTlsIsReadThroughTheServer) {
  StartServer("", true);
  EXPECT_TRUE(m_server->WaitForLog("TLS listening on 127.0.0.1 port " +
                                   std::to_string(m_modbus_device_port)))
      << m_server->Log();
  const auto [status, read] = Mbpoll({"-r", "200", "-c", "3", "127.0.0.1"});
  ASSERT_EQ(status, 0) << read << m_server->Log() << m_edge->Stdout() << m_edge->Stderr();
  for (int i = 200; i < 203; ++i) {
    EXPECT_NE(read.find("[" + std::to_string(i) + "]: \t" + std::to_string(i)), std::string::npos)
        << read;
  }
}

// A register the device does not have is answered with a 9-byte Modbus exception, which must reach
// the client at once rather than leave it waiting for its time-out.
TEST_F(ModbusEndToEnd, ExceptionResponseOfTheDeviceReachesTheClient) {
  StartServer();
  const auto [status, output] = Mbpoll({"-r", "5000", "-c", "2", "127.0.0.1"});
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(output.find("Illegal data address"), std::string::npos) << output;
}

TEST_F(ModbusEndToEnd, SeveralClientsAtOnceEachGetTheirOwnAnswers) {
  StartServer();
  ChildProcess clients(kPython, {Script("modbus_clients.py"), std::to_string(m_client_port), "8"},
                       m_scratch.Path().string());
  const auto status = clients.Wait(60s);
  ASSERT_TRUE(status.has_value()) << clients.Stdout();
  EXPECT_EQ(*status, 0) << clients.Stdout() << clients.Stderr();
  EXPECT_NE(clients.Stdout().find("ok"), std::string::npos) << clients.Stdout();
}

// Modbus TCP cannot be resynchronised: a client whose header is bad is closed, and no request is
// forged out of its data bytes, though they read as requests. The device and its connection stay:
// register 5, which the forged request would have written, still holds 5.
TEST_F(ModbusEndToEnd, ClientSendingABadHeaderIsClosedAndTheDeviceWritesNothing) {
  StartServer();
  ChildProcess client(kPython, {Script("bad_headers.py"), std::to_string(m_client_port)},
                      m_scratch.Path().string());
  const auto status = client.Wait(60s);
  ASSERT_TRUE(status.has_value()) << client.Stdout();
  EXPECT_EQ(*status, 0) << client.Stdout() << client.Stderr() << m_server->Log();
  EXPECT_NE(client.Stdout().find("ok"), std::string::npos) << client.Stdout();
  const auto [read_status, read] = Mbpoll({"-r", "5", "-c", "1", "127.0.0.1"});
  EXPECT_EQ(read_status, 0) << read;
  EXPECT_NE(read.find("[5]: \t5"), std::string::npos) << read;
}

TEST_F(ModbusEndToEnd, ClientOutsideTheAllowedNetworksIsRefused) {
  StartServer("10.0.0.0/8");
  const auto [status, output] = Mbpoll({"-r", "100", "-c", "1", "127.0.0.1"});
  EXPECT_NE(status, 0) << output;
  EXPECT_TRUE(m_server->WaitForLog("не входит в разрешённые сети")) << m_server->Log();
}

// The server answers as a Modbus gateway for a device it cannot reach, at once, with the
// exceptions mbpoll and pymodbus name.
TEST_F(ModbusEndToEnd, ClientOfADeviceNotRegisteredYetGetsGatewayPathUnavailable) {
  StartServerWithoutDevice();
  const auto [status, output] = Mbpoll({"-r", "100", "-c", "1", "127.0.0.1"});
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(output.find("Gateway path unavailable"), std::string::npos) << output;
  const std::string pymodbus = PymodbusRead();
  EXPECT_NE(pymodbus.find("exception 10 GatewayPathUnavailable"), std::string::npos) << pymodbus;

  // Once the device registers, the same port reaches it.
  StartEdge(m_device_port_text);
  const auto [read_status, read] = Mbpoll({"-r", "100", "-c", "1", "127.0.0.1"});
  EXPECT_EQ(read_status, 0) << read << m_server->Log();
  EXPECT_NE(read.find("[100]: \t100"), std::string::npos) << read;
}

TEST_F(ModbusEndToEnd, ClientOfADeviceThatLeftGetsGatewayPathUnavailable) {
  StartServer();
  m_edge.reset();
  ASSERT_TRUE(m_server->WaitForLog("Отключилось устройство")) << m_server->Log();
  const auto [status, output] = Mbpoll({"-r", "100", "-c", "1", "127.0.0.1"});
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(output.find("Gateway path unavailable"), std::string::npos) << output;
  const std::string pymodbus = PymodbusRead();
  EXPECT_NE(pymodbus.find("exception 10 GatewayPathUnavailable"), std::string::npos) << pymodbus;
}

// mbpoll waits 5 s for an answer; the server gives up on the device after 300 ms and says so.
TEST_F(ModbusEndToEnd, DeviceThatDoesNotAnswerIsReportedAsTargetFailed) {
  StartScriptedDevice("silent_device.py", "RESPONSE_TIMEOUT_MS=300\n");
  const auto [status, output] = Mbpoll({"-r", "100", "-c", "1", "127.0.0.1"});
  EXPECT_NE(status, 0) << output;
  EXPECT_NE(output.find("Target device failed to respond"), std::string::npos) << output;
  const std::string pymodbus = PymodbusRead();
  EXPECT_NE(pymodbus.find("exception 11 GatewayNoResponse"), std::string::npos) << pymodbus;
}

// A device answering under a bad header is lost like a device that went away: its connection is
// closed and the waiting client hears 0x0B at once. Without a response time-out, nothing else
// could answer it.
TEST_F(ModbusEndToEnd, DeviceAnsweringUnderABadHeaderIsLostAndTheClientHearsTargetFailed) {
  StartScriptedDevice("bad_header_device.py", "RESPONSE_TIMEOUT_MS=0\n");
  const std::string pymodbus = PymodbusRead();
  EXPECT_NE(pymodbus.find("exception 11 GatewayNoResponse"), std::string::npos) << pymodbus;
  EXPECT_TRUE(m_server->WaitForLog("Отключилось устройство")) << m_server->Log();
}

TEST_F(ModbusEndToEnd, WithoutGatewayExceptionsAClientOfAnAbsentDeviceIsClosed) {
  StartServerWithoutDevice("", "GATEWAY_EXCEPTIONS=0\n");
  const auto [status, output] = Mbpoll({"-r", "100", "-c", "1", "127.0.0.1"});
  EXPECT_NE(status, 0) << output;
  EXPECT_EQ(output.find("Gateway path unavailable"), std::string::npos) << output;
  EXPECT_TRUE(m_server->WaitForLog("Не найдено подключенного устройства.")) << m_server->Log();
}

}  // namespace
}  // namespace calm_nest::test
