// The MQTT side as users run it: the real launcher with every product plug-in in a temporary
// working directory, a simulated device over a real socket and a mosquitto broker started by the
// test. While no product plug-in offers the REST API object, the test-only stand-in that holds
// just the bridge takes its place, so the bridge still meets the real hub, relays and dispatchers.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/object_ids.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "child_process.h"
#include "mqtt_messages.h"
#include "mqtt_test_support.h"
#include "temp_dir.h"

namespace calm_nest::rest_api::test {
namespace {

namespace fs = boost::filesystem;
using calm_nest::test::ChildProcess;
using calm_nest::test::FreeLoopbackPort;
using calm_nest::test::kMqttWait;
using calm_nest::test::MosquittoBroker;
using calm_nest::test::MqttRecorder;
using calm_nest::test::TempDir;

constexpr char kDeviceId[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kDevicePassword[] = "c2VjcmV0";
constexpr char kBrokerUser[] = "calmnest";
constexpr char kBrokerPassword[] = "Mqtt-Launcher-Pa55";
// What the hub logs when no plug-in offers the REST API object.
constexpr char kNoRestApi[] = "Не удалось создать модуль для работы по rest_api";
constexpr char kStandInModule[] = "mqtt_only_rest_api.so";

// True when a product plug-in other than the hub (which only asks for it) names the REST API id.
bool ProductRestApiBuilt() {
  const std::string id(object_ids::kRestApi);
  for (const auto& entry : fs::directory_iterator(CALMNEST_MODULES_DIR)) {
    const fs::path& path = entry.path();
    if (path.extension() != ".so" || path.filename() == "connection_hub.so") continue;
    std::ifstream in(path.string(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(id) != std::string::npos) return true;
  }
  return false;
}

// The modules directory of the working directory: the product plug-ins, and the stand-in when no
// product plug-in offers the REST API object.
void LinkModules(const fs::path& modules) {
  if (ProductRestApiBuilt()) {
    fs::create_directory_symlink(CALMNEST_MODULES_DIR, modules);
    return;
  }
  fs::create_directories(modules);
  for (const auto& entry : fs::directory_iterator(CALMNEST_MODULES_DIR)) {
    if (entry.path().extension() == ".so") {
      fs::create_symlink(entry.path(), modules / entry.path().filename());
    }
  }
  fs::create_symlink(fs::path(CALMNEST_TEST_MODULES_DIR) / kStandInModule,
                     modules / kStandInModule);
}

// The launcher in a fresh working directory with free loopback ports and `[Mqtt]` pointing at the
// test's broker. The test stops it by its pid.
class Launcher {
 public:
  explicit Launcher(uint16_t broker_port) : m_device_port(FreeLoopbackPort()) {
    m_dir.Write(
        "settings.ini",
        "[General]\nDEVICE_PORT=" + std::to_string(m_device_port) +
            "\nCLIENT_PORT=" + std::to_string(FreeLoopbackPort()) +
            "\nDEVICE_SSL_PORT=" + std::to_string(FreeLoopbackPort()) +
            "\nCLIENT_SSL_PORT=" + std::to_string(FreeLoopbackPort()) +
            "\nAUTH_TIMEOUT_SEC=2\nGUI_UPDATE_PERIOD=0\n"
            "[CalmnestProtocol]\nCASH_LIFE_TIME_MS=100\nPERIODICAL_REQUEST_INTERVAL_MS=600000\n"
            "MQTT_BLOCK_INTERVAL_MS=20\n"
            "[SelfCheck]\nHTTP_PORT=" +
            std::to_string(FreeLoopbackPort()) +
            "\n[Logger]\nMIN_LOG_LEVEL=DEBUG\nMAX_LOG_SIZE_MB=10\n"
            "[Network]\nBIND_ADDRESS=127.0.0.1\n"
            "[RestApi]\nPORT=" +
            std::to_string(FreeLoopbackPort()) + "\n[Mqtt]\nHOST=127.0.0.1\nPORT=" +
            std::to_string(broker_port) + "\nUSERNAME=" + kBrokerUser +
            "\nPASSWORD=" + kBrokerPassword + "\nREGISTERS=0-3\nPUBLISH_PERIOD_MS=300\n");
    const fs::path tls = m_dir.Path() / "tls";
    fs::create_directories(tls);
    const std::string make_pair =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=calmnest -keyout " +
        (tls / "server.key").string() + " -out " + (tls / "server.crt").string() +
        " >/dev/null 2>&1";
    EXPECT_EQ(std::system(make_pair.c_str()), 0);
    LinkModules(m_dir.Path() / "modules");
    fs::create_directories(m_dir.Path() / "database");
    fs::copy_file(fs::path(CALMNEST_SOURCE_DIR) / "database" / "create_db.sql",
                  m_dir.Path() / "database" / "create_db.sql");
    m_process = std::make_unique<ChildProcess>(LAUNCHER_PATH, std::vector<std::string>{},
                                               m_dir.Path().string());
  }

  ~Launcher() {
    if (!m_process->Running()) return;
    m_process->Signal(SIGINT);
    EXPECT_TRUE(m_process->Wait(std::chrono::seconds(20)).has_value());
  }

  // Waits until the log holds one of the fragments; the first found, or empty.
  std::string WaitForLog(const std::vector<std::string>& fragments) const {
    const auto deadline = std::chrono::steady_clock::now() + kMqttWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string log = Log();
      for (const std::string& fragment : fragments) {
        if (log.find(fragment) != std::string::npos) return fragment;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  std::string Log() const {
    return fs::exists(m_dir.Path() / "logs/log.txt") ? m_dir.Read("logs/log.txt") : "";
  }

  void Kill() {
    m_process->Signal(SIGKILL);
    m_process->Wait(kMqttWait);
  }

  uint16_t DevicePort() const { return m_device_port; }
  std::string Stdout() const { return m_process->Stdout(); }

 private:
  TempDir m_dir;
  uint16_t m_device_port;
  std::unique_ptr<ChildProcess> m_process;
};

TEST(MqttLauncherTest, DevicesAppearInTheBrokerAndAKilledServerLeavesTheWill) {
  MosquittoBroker broker(MosquittoBroker::Credentials{kBrokerUser, kBrokerPassword});
  MqttRecorder recorder(broker.Port(), std::make_pair(kBrokerUser, kBrokerPassword));
  ASSERT_TRUE(recorder.WaitSubscribed());
  Launcher launcher(broker.Port());
  // The hub creates the REST API object while it starts, which starts the bridge.
  const std::string found = launcher.WaitForLog({kNoRestApi, "MQTT bridge to"});
  ASSERT_FALSE(found.empty()) << launcher.Stdout() << launcher.Log();
  ASSERT_NE(found, kNoRestApi) << "no REST API object was created";
  const std::string base = "calmnest/";
  ASSERT_TRUE(recorder.WaitLatest(base + "bridge/state", "online")) << launcher.Log();

  tools::DeviceSimulatorSettings settings;
  settings.endpoint = {"127.0.0.1", launcher.DevicePort(), false, ""};
  settings.first_id = *tools::ParseDeviceId(kDeviceId);
  settings.password = *tools::MakePasswordField(kDevicePassword);
  settings.reconnect = false;
  auto device = std::make_unique<tools::DeviceSimulator>(settings);
  device->Start();
  ASSERT_TRUE(device->WaitUntilConnected(1, kMqttWait));

  const std::string id = DeviceIdHex(settings.first_id);
  EXPECT_TRUE(recorder.WaitLatest(base + id + "/availability", "online")) << recorder.Dump();
  // The simulator's register i holds i.
  EXPECT_TRUE(recorder.WaitLatest(base + id + "/state", R"({"0":0,"1":1,"2":2,"3":3})"))
      << recorder.Dump();
  // Home Assistant's device-based discovery: the device through the server's own device entry.
  const auto config = recorder.Latest("homeassistant/device/calmnest_" + id + "/config");
  ASSERT_TRUE(config.has_value()) << recorder.Dump();
  const auto json = nlohmann::json::parse(*config, nullptr, false);
  ASSERT_TRUE(json.is_object()) << *config;
  for (const char* key : {"device", "origin", "availability", "state_topic", "cmps"}) {
    EXPECT_TRUE(json.contains(key)) << key << " in " << *config;
  }
  EXPECT_EQ(json["device"]["via_device"], "calmnest_bridge") << *config;
  EXPECT_EQ(json["origin"]["name"], "Calmnest") << *config;
  EXPECT_FALSE(json["origin"]["sw_version"].get<std::string>().empty()) << *config;
  EXPECT_TRUE(json["cmps"].contains("r3")) << *config;
  const auto bridge = recorder.Latest("homeassistant/device/calmnest_bridge/config");
  ASSERT_TRUE(bridge.has_value()) << recorder.Dump();
  EXPECT_TRUE(nlohmann::json::parse(*bridge, nullptr, false)["device"].contains("sw_version"));

  recorder.Publish(base + id + "/set", R"({"2": 4242})");
  EXPECT_TRUE(recorder.WaitLatest(base + id + "/state", R"({"0":0,"1":1,"2":4242,"3":3})"))
      << recorder.Dump();

  device->Stop();
  device.reset();
  EXPECT_TRUE(recorder.WaitLatest(base + id + "/availability", "offline")) << recorder.Dump();

  launcher.Kill();
  EXPECT_TRUE(recorder.WaitLatest(base + "bridge/state", "offline")) << recorder.Dump();
  EXPECT_EQ(launcher.Log().find(kBrokerPassword), std::string::npos);
  EXPECT_EQ(launcher.Stdout().find(kBrokerPassword), std::string::npos);
}

}  // namespace
}  // namespace calm_nest::rest_api::test
