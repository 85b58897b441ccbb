// Connections crowding one listener of the real launcher, with small budgets in its settings:
// devices, clients and the REST API's /healthz stay served on the other listeners, and on the
// crowded one for other addresses.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "device_log.h"
#include "e2e_server.h"
#include "in_process_core.h"
#include "raw_connection.h"

namespace calm_nest::test {
namespace {

using namespace std::chrono_literals;
using tools::AuthStatus;

constexpr auto kWait = kE2eWait;
constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
constexpr char kDeviceId[] = "B0000000000000000000000000000001";
// The overall cap and the budgets the test server runs with; their sum is the overall cap, so a
// flood that exhausted the overall cap would shut every listener.
constexpr uint32_t kMaxConnections = 40;
constexpr uint32_t kDeviceBudget = 8;
constexpr uint32_t kRestBudget = 8;
constexpr uint32_t kPerSource = 4;
// More than the overall cap, from the flooding addresses.
constexpr uint32_t kFlood = kMaxConnections + 5;
constexpr char kHealthy[] = "HTTP/1.1 200";
// The address the served peers dial from; the floods come from 127.0.0.2 and up.
constexpr char kServedSource[] = "127.0.0.1";

std::string BudgetSettings() {
  return "MAX_CONNECTIONS=" + std::to_string(kMaxConnections) +
         "\nMAX_DEVICE_CONNECTIONS=" + std::to_string(kDeviceBudget) +
         "\nMAX_CLIENT_CONNECTIONS=8\nMAX_DEVICE_TLS_CONNECTIONS=4\nMAX_CLIENT_TLS_CONNECTIONS=4\n"
         "MAX_MODBUS_CONNECTIONS=4\nMAX_REST_CONNECTIONS=" +
         std::to_string(kRestBudget) + "\nMAX_SELF_CHECK_CONNECTIONS=4\n" +
         "MAX_UNAUTHENTICATED_PER_SOURCE=" + std::to_string(kPerSource) +
         "\nMAX_HTTP_CONNECTIONS_PER_SOURCE=" + std::to_string(kPerSource) +
         "\n[RestApi]\nPORT={port:rest}\nBIND_ADDRESS=127.0.0.1\n";
}

// True once the peer has closed the connection (read end of stream or reset) within `timeout`.
bool ClosedWithin(const RawConnection& connection, std::chrono::milliseconds timeout) {
  pollfd entry{connection.Fd(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
  uint8_t byte = 0;
  return ::recv(connection.Fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// Everything the peer sends until it closes, or until `timeout` passes.
std::string ReceiveAll(const RawConnection& connection, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{connection.Fd(), POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(connection.Fd(), buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

// The answer to GET `path` on the REST port from `source`; empty when the connection was refused.
std::string HttpGet(const Server& server, const std::string& path,
                    const std::string& source = kServedSource) {
  RawConnection connection = RawConnection::Dial(server.Port("rest"), source);
  if (!connection.IsOpen()) return {};
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (!connection.Send(tools::Frame(request.begin(), request.end()))) return {};
  return ReceiveAll(connection, kWait);
}

bool Healthy(const Server& server) { return HttpGet(server, "/healthz").rfind(kHealthy, 0) == 0; }

enum class Target { Rest, DevicePort };

struct FloodCase {
  const char* name;
  Target target;
  uint32_t sources;     // flooding addresses, 127.0.0.2 and up
  uint32_t per_source;  // idle connections each opens
  // The connections the server keeps of the flood; the others it closes at once.
  uint32_t kept;
  // Devices then dial the TLS device port (the plain one is full).
  bool device_on_tls;
};

void PrintTo(const FloodCase& param, std::ostream* out) { *out << param.name; }

class ListenerFloodEndToEnd : public ::testing::TestWithParam<FloodCase> {};

TEST_P(ListenerFloodEndToEnd, OtherListenersAndOtherAddressesAreStillServed) {
  const FloodCase& param = GetParam();
  ServerOptions options;
  options.extra_settings = BudgetSettings();
  Server server(options);
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  ASSERT_TRUE(WaitUntil([&] { return Healthy(server); }, kWait)) << server.Log();

  const uint16_t flooded = param.target == Target::Rest ? server.Port("rest") : server.DevicePort();
  std::vector<RawConnection> flood;
  for (uint32_t source = 0; source < param.sources; ++source) {
    const std::string address = "127.0.0." + std::to_string(2 + source);
    for (uint32_t i = 0; i < param.per_source; ++i) {
      flood.push_back(RawConnection::Dial(flooded, address));
      ASSERT_TRUE(flood.back().IsOpen()) << address << " connection " << i;
    }
  }
  // Every refused one is closed at once; the kept ones stay open and idle.
  std::vector<bool> closed(flood.size(), false);
  size_t closed_count = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (closed_count < flood.size() - param.kept && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < flood.size(); ++i) {
      if (!closed[i] && ClosedWithin(flood[i], 10ms)) {
        closed[i] = true;
        ++closed_count;
      }
    }
  }
  EXPECT_EQ(closed_count, flood.size() - param.kept) << server.Log();

  // A device, a client of it and the health check, all while the flood holds its connections.
  tools::DeviceSimulatorSettings device_settings;
  device_settings.endpoint = server.DeviceEndpoint(param.device_on_tls);
  device_settings.first_id = *tools::ParseDeviceId(kDeviceId);
  device_settings.password = *tools::MakePasswordField(kPassword);
  device_settings.report_frames = true;
  device_settings.reconnect = false;
  DeviceLog device_log;
  tools::DeviceSimulator device(device_settings, device_log.Handler());
  device.Start();
  ASSERT_TRUE(server.WaitForLog("Подключено устройство")) << server.Log();

  tools::ClientSettings client_settings;
  client_settings.endpoint = server.ClientEndpoint(false);
  client_settings.device = *tools::ParseDeviceId(kDeviceId);
  client_settings.password = *tools::MakePasswordField(kPassword);
  client_settings.client_key = tools::RandomClientKey();
  tools::CalmnestClient client(client_settings);
  EXPECT_EQ(client.Connect(kWait).status, AuthStatus::Accepted) << server.Log();

  const bool rest_full = param.target == Target::Rest && param.kept == kRestBudget;
  if (rest_full) {
    EXPECT_EQ(HttpGet(server, "/healthz", "127.0.0.250"), "")
        << "a full REST budget closes the next connection at once";
  } else {
    EXPECT_TRUE(Healthy(server)) << server.Log();
  }

  for (size_t i = 0; i < flood.size(); ++i) {
    if (!closed[i]) {
      EXPECT_FALSE(ClosedWithin(flood[i], 0ms)) << "kept connection " << i;
    }
  }
  // The flood's refusals, and the one health check refused while the REST budget was full.
  uint64_t refused = flood.size() - param.kept + (rest_full ? 1 : 0);
  flood.clear();
  // Until the server has seen the flood go, a health check may still find the budget full.
  uint64_t probes_refused = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (Healthy(server)) return true;
        ++probes_refused;
        return false;
      },
      kWait))
      << server.Log();
  if (rest_full) refused += probes_refused;
  const std::string metrics = HttpGet(server, "/metrics");
  const std::string listener =
      param.target == Target::Rest ? "listener=\"rest\"" : "listener=\"device\"";
  const std::string reason = param.sources == 1 ? "reason=\"per_source\"" : "reason=\"budget\"";
  const std::string sample = "calmnest_connections_refused_total{" + listener + "," + reason + "} ";
  const size_t at = metrics.find(sample);
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_EQ(std::stoull(metrics.substr(at + sample.size())), refused) << metrics;
  EXPECT_TRUE(server.WaitForLog(std::string(param.target == Target::Rest ? "rest" : "device") +
                                " listener on port " + std::to_string(flooded) + ": "))
      << "a WARNING names the listener that refused";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ListenerFloodEndToEnd,
    ::testing::Values(
        // Idle connections from one address: the per-source cap keeps them to a few.
        FloodCase{"OneAddressOnTheRestPort", Target::Rest, 1, kFlood, kPerSource, false},
        FloodCase{"OneAddressOnTheDevicePort", Target::DevicePort, 1, kFlood, kPerSource, false},
        // From many addresses: the crowded listener's budget fills, and no other listener's.
        FloodCase{"ManyAddressesFillTheRestBudget", Target::Rest,
                  (kFlood + kPerSource - 1) / kPerSource, kPerSource, kRestBudget, false},
        FloodCase{"ManyAddressesFillTheDeviceBudget", Target::DevicePort,
                  (kFlood + kPerSource - 1) / kPerSource, kPerSource, kDeviceBudget, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calm_nest::test
