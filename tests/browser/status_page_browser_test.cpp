// The status page in a real browser: the real launcher with its REST API on a free port, keys made
// by calmnest-apikey, calmnest-device as the device, and headless Chromium driven through Selenium
// by status_page_browser.py (one case per run). Screenshots go to the build tree's
// browser-screenshots/ directory.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "calm_nest/db_connection_interface.h"
#include "e2e_server.h"
#ifdef NATS_SERVER_PATH
#include "cluster_support.h"
#endif
#include "sqlite_connection.h"
#include "temp_dir.h"

namespace calm_nest::test {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr char kPython[] = "/usr/bin/python3";
constexpr char kPassword[] = "c2VjcmV0";  // base64 of "secret"
constexpr char kDeviceId[] = "00112233445566778899aabbccddeeff";
constexpr int kBrowserUnavailable = 77;
// A case starts a browser, waits for the page and the server: generous on a loaded machine.
constexpr auto kCaseTimeout = 240s;
constexpr auto kToolTimeout = 20s;

// "--name=value", so that a value starting with "-" (a key may) stays a value.
std::string Arg(const std::string& name, const std::string& value) {
  return "--" + name + "=" + value;
}

std::string ScreenshotDir() { return std::string(CALMNEST_BINARY_DIR) + "/browser-screenshots"; }

class StatusPageBrowser : public testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // The hub's check, which records a device's loss, runs every half of this.
    options.auth_timeout_sec = 2;
    options.cache_lifetime_ms = 500;
    options.general_settings = GeneralSettings();
    options.extra_settings = "[RestApi]\nPORT={port:rest}\nBIND_ADDRESS=127.0.0.1\nWEB_DIR=" +
                             std::string(CALMNEST_BINARY_DIR) + "/web\n";
    m_server = std::make_unique<Server>(options);
    ASSERT_TRUE(m_server->WaitUntilReady()) << m_server->Report();
    m_read_key = MakeKey("viewer", "read");
    m_write_key = MakeKey("admin", "write");
  }

  // Lines for the [General] section of the server's settings.
  virtual std::string GeneralSettings() const { return {}; }

  std::string MakeKey(const std::string& name, const std::string& scope) {
    ChildProcess tool(APIKEY_PATH, {"create", name, scope}, m_server->Dir().Path().string());
    EXPECT_EQ(tool.Wait(kToolTimeout), 0) << tool.Stderr();
    std::string key = tool.Stdout();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_server->Port("rest")); }

  // calmnest-device with every register holding its own address.
  std::unique_ptr<ChildProcess> StartDevice(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--port",     std::to_string(m_server->DevicePort()),
                                  "--id",       kDeviceId,
                                  "--password", kPassword};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(DEVICE_PATH, args, m_device_dir.Path().string());
  }

  // Runs one case of the script. When the script prints "WAITING <name>", the action of that name
  // runs and the script is told by the file <name> in its directory. A script that cannot start
  // the browser skips the test.
  void RunCase(const std::string& name, const std::vector<std::string>& extra,
               const std::map<std::string, std::function<void()>>& actions = {}) {
    fs::create_directories(ScreenshotDir());
    TempDir work;
    std::vector<std::string> args{
        std::string(CALMNEST_SOURCE_DIR) + "/tests/browser/status_page_browser.py",
        "--case",
        name,
        "--url",
        Url(),
        "--shots",
        ScreenshotDir(),
        "--work",
        work.Path().string(),
        "--driver-port",
        std::to_string(FreeLoopbackPort())};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildProcess script(kPython, args, work.Path().string());
    std::set<std::string> done;
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + kCaseTimeout;
    while (!(status = script.Wait(50ms)) && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : Lines(script.Stdout())) {
        const std::string prefix = "WAITING ";
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string action = line.substr(prefix.size());
        if (!done.insert(action).second) continue;
        const auto found = actions.find(action);
        ASSERT_NE(found, actions.end()) << "the script waits for an unknown action " << action;
        found->second();
        work.Write(action, "");
      }
    }
    ASSERT_TRUE(status.has_value()) << "the browser script did not finish in time\n"
                                    << script.Stdout() << script.Stderr();
    // The figures a case measures are printed, not asserted: a loaded machine is no fault.
    for (const std::string& line : Lines(script.Stdout())) {
      if (line.rfind("measured: ", 0) == 0) std::cout << "[ browser  ] " << line << '\n';
    }
    if (*status == kBrowserUnavailable) {
      GTEST_SKIP() << Tail(script.Stdout() + script.Stderr());
    }
    EXPECT_EQ(*status, 0) << "--- script stdout:\n"
                          << Tail(script.Stdout()) << "--- script stderr:\n"
                          << Tail(script.Stderr(), 80)
                          << (m_server->Running() ? m_server->Report() : std::string());
  }

  std::unique_ptr<Server> m_server;
  std::string m_read_key;
  std::string m_write_key;
  TempDir m_device_dir;
};

TEST_F(StatusPageBrowser, ThePageLoadsWithoutAKeyAndTakesOne) {
  RunCase("page_takes_key", {Arg("key", m_read_key)});
}

TEST_F(StatusPageBrowser, TheSimulatedDevicesAreListedWithinFiveSecondsSortedAndFiltered) {
  const auto device = StartDevice({"--devices", "2"});
  RunCase("device_listed", {Arg("key", m_read_key), Arg("device", kDeviceId), Arg("devices", "2")});
  device->Signal(SIGINT);
  EXPECT_TRUE(device->Wait(kToolTimeout).has_value());
}

TEST_F(StatusPageBrowser, AStoppedDeviceIsMarkedLostAndAGoneServerIsAMessage) {
  auto device = StartDevice();
  RunCase("device_lost", {Arg("key", m_read_key), Arg("device", kDeviceId)},
          {{"stop-device",
            [&] {
              device->Signal(SIGINT);
              EXPECT_TRUE(device->Wait(kToolTimeout).has_value());
            }},
           {"stop-server", [&] { EXPECT_EQ(m_server->Stop(), 0) << m_server->Report(); }}});
}

TEST_F(StatusPageBrowser, RegistersAreReadAndWrittenWithAWriteKey) {
  const auto device = StartDevice();
  RunCase("registers", {Arg("key", m_write_key), Arg("device", kDeviceId)});
  device->Signal(SIGINT);
  EXPECT_TRUE(device->Wait(kToolTimeout).has_value());
}

TEST_F(StatusPageBrowser, AWrongKeyIsRefusedWithAMessageAndAReadKeyGetsNoWriteForm) {
  const auto device = StartDevice();
  RunCase("wrong_key", {Arg("key", "not-a-key-of-this-server"), Arg("read-key", m_read_key),
                        Arg("device", kDeviceId)});
  device->Signal(SIGINT);
  EXPECT_TRUE(device->Wait(kToolTimeout).has_value());
}

// Texts that reach the page from outside (here a history database another program wrote) are
// shown as text: nothing in them becomes an element or runs.
TEST_F(StatusPageBrowser, MarkupInStoredDeviceTextsIsShownAsText) {
  constexpr char kHostileId[] = "0f0e0d0c0b0a09080706050403020100";
  const std::string hostile_ip = "<script>window.calmnestXss=1</script>";
  const std::string hostile_peer = "<img src=x onerror=\"window.calmnestXss=2\">";

  ASSERT_EQ(m_server->Stop(), 0) << m_server->Report();
  {
    sqlite::SqLiteConnection connection;
    DbSettings settings;
    settings.name = (m_server->Dir().Path() / "database/app_db.db").string();
    ASSERT_TRUE(connection.Connect(settings)) << connection.GetLastError();
    const std::vector<std::pair<std::string, std::vector<DbValue>>> statements = {
        {"INSERT INTO devices (device_id, number, short_text, short_high, short_low, ip, "
         "peer_info, first_connect, last_connect, last_lost, connected, password_digest) VALUES "
         "(?1, 0, '1', 0, 1, ?2, ?3, '2026-12-14 05:00:00', '2026-12-14 05:00:00', "
         "'2026-12-14 05:10:00', 0, '')",
         {std::string(kHostileId), hostile_ip, hostile_peer}},
        {"INSERT INTO journal_events (event_time, kind, device_id, ip, text) VALUES "
         "('2026-12-14 05:00:00', 'other', ?1, '', ?2)",
         {std::string(kHostileId), "<script>window.calmnestXss=4</script>\n"}}};
    for (const auto& [sql, parameters] : statements) {
      const DbQueryResult result = connection.QueryWithParameters(sql, parameters);
      ASSERT_EQ(result.code, 0) << sql << ": " << result.error;
    }
  }

  // The same working directory, settings and ports again.
  ChildProcess launcher(LAUNCHER_PATH, {}, m_server->Dir().Path().string());
  RunCase("hostile_text", {Arg("key", m_read_key), Arg("device", kHostileId),
                           Arg("hostile-ip", hostile_ip), Arg("hostile-peer", hostile_peer)});
  launcher.Signal(SIGINT);
  const auto status = launcher.Wait(kE2eStopTimeout);
  EXPECT_EQ(status, 0) << launcher.Stdout() << launcher.Stderr();
}

// A server with many devices (one simulator, one connection each), all admitted at once.
class ManyDevicesStatusPageBrowser : public StatusPageBrowser {
 protected:
  static constexpr int kDevices = 1000;
  std::string GeneralSettings() const override { return "NEW_DEVICES_PER_MINUTE_PER_IP=0\n"; }
};

// Paging, the server's search and order, details beside the table, a laptop's and a phone's
// screen. The time to the first rows and to a row's details is printed, not asserted.
TEST_F(ManyDevicesStatusPageBrowser, AThousandDevicesArePagedSearchedAndFitLaptopAndPhone) {
  const auto device = StartDevice({"--devices", std::to_string(kDevices)});
  RunCase("many_devices", {Arg("key", m_read_key), Arg("devices", std::to_string(kDevices))});
  device->Signal(SIGINT);
  EXPECT_TRUE(device->Wait(kToolTimeout).has_value());
}

#ifdef NATS_SERVER_PATH
constexpr char kRemoteDeviceId[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Node A's page, with node B of the same cluster beside it (its REST API off).
class ClusterStatusPageBrowser : public StatusPageBrowser {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_nats.Ready()) << m_nats.Output();
    ServerOptions a = ClusterNodeOptions(m_nats.Url(), "node-a");
    a.extra_settings += "[RestApi]\nPORT={port:rest}\nBIND_ADDRESS=127.0.0.1\nWEB_DIR=" +
                        std::string(CALMNEST_BINARY_DIR) + "/web\n";
    m_server = std::make_unique<Server>(a);
    ServerOptions b = ClusterNodeOptions(m_nats.Url(), "node-b");
    b.extra_settings += "[RestApi]\nPORT=0\n";
    m_node_b = std::make_unique<Server>(b);
    ASSERT_TRUE(m_server->WaitUntilReady()) << m_server->Report();
    ASSERT_TRUE(m_node_b->WaitUntilReady()) << m_node_b->Report();
    m_read_key = MakeKey("viewer", "read");
  }

  NatsServer m_nats;
  std::unique_ptr<Server> m_node_b;
};

TEST_F(ClusterStatusPageBrowser, TheDeviceTableNamesTheNodeThatOwnsEachDevice) {
  const auto own = StartDevice();
  TempDir remote_dir;
  ChildProcess remote(DEVICE_PATH,
                      {"--port", std::to_string(m_node_b->DevicePort()), "--id", kRemoteDeviceId,
                       "--password", kPassword},
                      remote_dir.Path().string());
  RunCase("cluster_nodes", {Arg("key", m_read_key), Arg("device", kDeviceId), Arg("node", "node-a"),
                            Arg("remote-device", kRemoteDeviceId), Arg("remote-node", "node-b")});
  remote.Signal(SIGINT);
  EXPECT_TRUE(remote.Wait(kToolTimeout).has_value());
  own->Signal(SIGINT);
  EXPECT_TRUE(own->Wait(kToolTimeout).has_value());
}
#endif

}  // namespace
}  // namespace calm_nest::test
