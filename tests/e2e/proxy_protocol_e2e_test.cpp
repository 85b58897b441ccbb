// The PROXY protocol against the real launcher and a real HAProxy with send-proxy-v2 in front of
// its device port: the journal, the device history in REST and the log name the device's own
// address, and a PROXY header sent directly from an address the settings do not name is not
// believed.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "child_process.h"
#include "e2e_server.h"
#include "in_process_core.h"
#include "raw_connection.h"
#include "temp_dir.h"

namespace calm_nest::test {
namespace {

constexpr auto kWait = kE2eWait;
constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
constexpr char kDeviceHex[] = "2A000000000000000000000000000001";
constexpr char kDirectDeviceHex[] = "2A000000000000000000000000000002";
constexpr size_t kPollSize = 64;
// HAProxy dials the launcher from here, the address PROXY_PROTOCOL_FROM names; the device dials
// HAProxy from kDeviceSource, and the stranger the launcher itself from kStrangerSource.
constexpr char kBalancerSource[] = "127.0.0.2";
constexpr char kDeviceSource[] = "127.0.0.5";
constexpr char kStrangerSource[] = "127.0.0.6";
constexpr char kForgedSource[] = "203.0.113.9";

DeviceId Id(const char* hex) { return *tools::ParseDeviceId(hex); }

// HAProxy in TCP mode: one frontend on a free loopback port in front of `backend`, dialling it from
// kBalancerSource with a PROXY v2 header. Stopped by its pid.
class ProxyingBalancer {
 public:
  explicit ProxyingBalancer(uint16_t backend) : m_port(FreeLoopbackPort()) {
    m_dir.Write("haproxy.cfg",
                "global\n  maxconn 100\ndefaults\n  mode tcp\n  timeout connect 1s\n"
                "  timeout client 1h\n  timeout server 1h\n"
                "listen devices\n  bind 127.0.0.1:" +
                    std::to_string(m_port) + "\n  source " + kBalancerSource +
                    "\n  server node 127.0.0.1:" + std::to_string(backend) + " send-proxy-v2\n");
    m_process = std::make_unique<ChildProcess>(
        HAPROXY_PATH,
        std::vector<std::string>{"-db", "-f", (m_dir.Path() / "haproxy.cfg").string()},
        m_dir.Path().string());
  }
  ~ProxyingBalancer() {
    m_process->Signal(SIGTERM);
    if (!m_process->Wait(kE2eStopTimeout)) m_process->KillGroup();
  }
  uint16_t Port() const { return m_port; }
  bool Ready() {
    return WaitUntil([&] { return RawConnection::Dial(m_port).IsOpen(); }, kWait);
  }

 private:
  TempDir m_dir;
  const uint16_t m_port;
  std::unique_ptr<ChildProcess> m_process;
};

// A device registration over a raw socket from `source`, `prefix` sent first: true once the
// server admitted it (its first poll came).
bool Register(uint16_t port, const std::string& source, const char* hex,
              const std::string& prefix = {}) {
  RawConnection connection = RawConnection::Dial(port, source);
  if (!connection.IsOpen()) return false;
  if (!prefix.empty() && !connection.Send(tools::Frame(prefix.begin(), prefix.end()))) {
    return false;
  }
  connection.Send(tools::BuildDeviceAuth({0, 0, Id(hex)}, *tools::MakePasswordField(kPassword)));
  return connection.Receive(kPollSize, kWait).has_value();
}

// GET `path` of the REST API with `key`; the body.
std::string RestGet(uint16_t port, const std::string& path, const std::string& key) {
  RawConnection connection = RawConnection::Dial(port);
  const std::string request =
      "GET " + path +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: " + "Bearer " + key +
      "\r\n\r\n";
  if (!connection.Send(tools::Frame(request.begin(), request.end()))) return {};
  std::string response;
  while (auto byte = connection.Receive(1, std::chrono::seconds(5))) {
    response.push_back(static_cast<char>((*byte)[0]));
  }
  const size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : response.substr(body + 4);
}

TEST(ProxyProtocolEndToEnd, TheBalancersDevicesKeepTheirAddressAndAStrangersHeaderIsNotBelieved) {
  ServerOptions options;
  // The stranger's connection below never authenticates: it is closed after this.
  options.auth_timeout_sec = 2;
  // Lands in [Network], which the server's settings end with.
  options.extra_settings = std::string("PROXY_PROTOCOL_FROM = ") + kBalancerSource +
                           "/32\n[RestApi]\nPORT={port:rest}\nBIND_ADDRESS=127.0.0.1\nTLS=0\n"
                           "API_KEYS_FILE=api_keys\n";
  Server server(options);
  ASSERT_TRUE(server.WaitUntilReady()) << server.Log();
  ChildProcess tool(APIKEY_PATH, {"create", "proxy-test", "read"}, server.Dir().Path().string());
  ASSERT_EQ(tool.Wait(kWait), 0) << tool.Stderr();
  std::string key = tool.Stdout();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();

  ProxyingBalancer balancer(server.DevicePort());
  ASSERT_TRUE(balancer.Ready());
  ASSERT_TRUE(Register(balancer.Port(), kDeviceSource, kDeviceHex)) << server.Log();
  EXPECT_TRUE(server.WaitForLog(std::string("connected from ") + kDeviceSource + ":"))
      << server.Log();
  const uint16_t rest = server.Port("rest");
  nlohmann::json device;
  ASSERT_TRUE(WaitUntil(
      [&] {
        device = nlohmann::json::parse(
            RestGet(rest, std::string("/api/v1/devices/") + kDeviceHex, key), nullptr, false);
        return device.is_object() && device.contains("ip");
      },
      kWait));
  EXPECT_EQ(device["ip"], kDeviceSource) << device.dump();
  const std::string journal = RestGet(rest, "/api/v1/journal", key);
  EXPECT_NE(journal.find(std::string(", ") + kDeviceSource + " connected"), std::string::npos)
      << journal;
  EXPECT_EQ(journal.find(std::string(", ") + kBalancerSource + " connected"), std::string::npos)
      << journal;

  // Straight to the launcher from an address it does not name, with a forged header: the header is
  // only the peer's first bytes, and the peer is what the socket says.
  const bool admitted =
      Register(server.DevicePort(), kStrangerSource, kDirectDeviceHex,
               std::string("PROXY TCP4 ") + kForgedSource + " 127.0.0.1 1111 503\r\n");
  if (admitted) {
    EXPECT_TRUE(server.WaitForLog(std::string("connected from ") + kStrangerSource + ":"));
  }
  const std::string everything =
      server.Log() + RestGet(rest, "/api/v1/journal", key) + RestGet(rest, "/api/v1/devices", key);
  EXPECT_EQ(everything.find(kForgedSource), std::string::npos) << everything;
}

}  // namespace
}  // namespace calm_nest::test
