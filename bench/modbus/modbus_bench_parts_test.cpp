// The benchmark's parts without the server: the in-process device, the load clients, and the edge
// bridge carrying libmodbus reads to the device through a one-client stand-in for the server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/edge_bridge.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "child_process.h"
#include "in_process_modbus_device.h"
#include "modbus_load.h"

namespace calm_nest::bench {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;
constexpr auto kReadTimeout = 2000ms;
constexpr char kHost[] = "127.0.0.1";

constexpr int kRequestsPerClient = 20;

// A fixed number of requests per client, so the outcome does not depend on the machine's speed.
ModbusLoadSettings ShortLoad(uint16_t port, int clients) {
  ModbusLoadSettings settings;
  settings.port = port;
  settings.clients = clients;
  settings.requests_per_client = kRequestsPerClient;
  return settings;
}

TEST(InProcessModbusDevice, AnswersReadsWithItsRegistersAndRefusesReadsPastThem) {
  InProcessModbusDevice device;
  const int last = InProcessModbusDevice::kHoldingRegisters;
  const struct {
    int start;
    int count;
    bool answered;
  } cases[] = {
      {0, 10, true},
      {last - 10, 10, true},
      {0, 125, true},  // the most one read may ask for
      {last - 5, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    const std::string error = ProbeModbusRead(kHost, device.Port(), c.start, c.count, kReadTimeout);
    EXPECT_EQ(error.empty(), c.answered) << error;
  }
}

TEST(ModbusLoad, ManyClientsAgainstTheDeviceAllGetTheirAnswers) {
  InProcessModbusDevice device;
  const ModbusLoadResult result = RunModbusLoad(ShortLoad(device.Port(), 8));
  EXPECT_EQ(result.answered, 8u * kRequestsPerClient);
  EXPECT_EQ(result.failed, 0u) << result.first_error;
  EXPECT_TRUE(result.first_error.empty()) << result.first_error;
  EXPECT_TRUE(std::is_sorted(result.latencies.begin(), result.latencies.end()));
}

TEST(ModbusLoad, APathThatIsDownIsReportedNotMeasured) {
  const auto port = static_cast<uint16_t>(calm_nest::test::FreeLoopbackPort());
  const ModbusLoadResult result = RunModbusLoad(ShortLoad(port, 2));
  EXPECT_EQ(result.answered, 0u);
  EXPECT_NE(result.first_error.find("cannot connect to 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << result.first_error;
}

TEST(ModbusLoadResult, MeanAndNearestRankPercentiles) {
  ModbusLoadResult result;
  for (int i = 1; i <= 100; ++i) result.latencies.push_back(std::chrono::microseconds(i));
  const struct {
    double percent;
    std::chrono::nanoseconds expected;
  } cases[] = {{0.5, 1us}, {1, 1us}, {50, 50us}, {99, 99us}, {99.5, 100us}, {100, 100us}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    EXPECT_EQ(result.Percentile(c.percent), c.expected);
  }
  EXPECT_EQ(result.Mean(), 50500ns);
  EXPECT_EQ(ModbusLoadResult{}.Percentile(50), 0ns);
  EXPECT_EQ(ModbusLoadResult{}.Mean(), 0ns);
}

// The server's part of the relayed path for one client at a time and without the server: takes
// the bridge's connection and its registration on one port, then copies bytes between it and each
// Modbus client that connects to the other port, one after the other.
//
// Threads: a relay thread of its own; m_mutex guards the open sockets, which the destructor shuts
// down to end the thread and the relay thread closes.
class OneClientRelay {
 public:
  OneClientRelay()
      : m_device_listener(Listen(m_device_port)), m_client_listener(Listen(m_client_port)) {
    m_thread = std::thread([this] { Run(); });
  }

  ~OneClientRelay() {
    {
      std::lock_guard lock(m_mutex);
      for (const int socket : m_open) ::shutdown(socket, SHUT_RDWR);
    }
    m_thread.join();
  }

  uint16_t DevicePort() const { return m_device_port; }
  uint16_t ClientPort() const { return m_client_port; }

  std::optional<tools::Frame> Registration() {
    std::lock_guard lock(m_mutex);
    return m_registration;
  }

 private:
  static constexpr size_t kChunk = 4096;

  int Listen(uint16_t& port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(socket, 8), 0);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    Track(socket);
    return socket;
  }

  void Track(int socket) {
    std::lock_guard lock(m_mutex);
    m_open.insert(socket);
  }

  void Close(int socket) {
    std::lock_guard lock(m_mutex);
    m_open.erase(socket);
    ::close(socket);
  }

  static bool WriteAll(int socket, const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t written = ::send(socket, data, size, MSG_NOSIGNAL);
      if (written <= 0) return false;
      data += written;
      size -= static_cast<size_t>(written);
    }
    return true;
  }

  void Run() {
    const int device = ::accept4(m_device_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (device >= 0) {
      Track(device);
      tools::Frame registration(tools::kDeviceAuthFrameSize);
      if (::recv(device, registration.data(), registration.size(), MSG_WAITALL) ==
          static_cast<ssize_t>(registration.size())) {
        {
          std::lock_guard lock(m_mutex);
          m_registration = registration;
        }
        ServeClients(device);
      }
      Close(device);
    }
    Close(m_client_listener);
    Close(m_device_listener);
  }

  void ServeClients(int device) {
    while (true) {
      const int client = ::accept4(m_client_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      Track(client);
      const bool device_open = Pipe(client, device);
      Close(client);
      if (!device_open) return;
    }
  }

  // Copies both ways until one side ends; true when it was the client.
  static bool Pipe(int client, int device) {
    std::array<pollfd, 2> sides{{{client, POLLIN, 0}, {device, POLLIN, 0}}};
    std::array<uint8_t, kChunk> chunk{};
    while (::poll(sides.data(), sides.size(), -1) > 0) {
      for (size_t i = 0; i < sides.size(); ++i) {
        if (sides[i].revents == 0) continue;
        const ssize_t size = ::recv(sides[i].fd, chunk.data(), chunk.size(), 0);
        const int other = sides[1 - i].fd;
        if (size <= 0 || !WriteAll(other, chunk.data(), static_cast<size_t>(size))) {
          return sides[i].fd == client;
        }
      }
    }
    return false;
  }

  // Declared before the listeners, which are tracked as they are made.
  std::mutex m_mutex;
  std::set<int> m_open;                        // guarded by m_mutex
  std::optional<tools::Frame> m_registration;  // guarded by m_mutex

  uint16_t m_device_port = 0;
  uint16_t m_client_port = 0;
  const int m_device_listener;
  const int m_client_listener;
  std::thread m_thread;
};

TEST(EdgeBridgeWithLibmodbus, ReadsFromModbusClientsReachTheDeviceThroughTheBridge) {
  InProcessModbusDevice device;
  OneClientRelay relay;
  tools::EdgeBridgeSettings settings;
  settings.server = {kHost, relay.DevicePort(), false, ""};
  settings.device = {kHost, device.Port(), false, ""};
  settings.id = *tools::ParseDeviceId("00112233445566778899AABBCCDDEEFF");
  settings.password = *tools::MakePasswordField("bW9kYnVz");
  tools::EdgeBridge bridge(settings);
  bridge.Start();
  ASSERT_TRUE(bridge.WaitUntilBridging(kWait));
  // The bridge counts as bridging once it has sent the registration; the relay reads it on its own
  // thread.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!relay.Registration() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(relay.Registration(), tools::BuildDeviceAuth({0, 0, settings.id}, settings.password));

  EXPECT_EQ(ProbeModbusRead(kHost, relay.ClientPort(), 100, 10, kReadTimeout), "");
  const ModbusLoadResult result = RunModbusLoad(ShortLoad(relay.ClientPort(), 1));
  EXPECT_EQ(result.answered, static_cast<uint64_t>(kRequestsPerClient));
  EXPECT_EQ(result.failed, 0u) << result.first_error;
  EXPECT_TRUE(bridge.IsBridging());
}

}  // namespace
}  // namespace calm_nest::bench
