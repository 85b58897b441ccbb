// The bridge against a real mosquitto broker started by the test, with relays and dispatchers faked
// in-process.
#include "mqtt_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "fake_registry.h"
#include "in_process_core.h"
#include "mqtt_messages.h"
#include "mqtt_test_support.h"

namespace calm_nest::rest_api::test {
namespace {

using calm_nest::test::FakeRegistry;
using calm_nest::test::FakeRelay;
using calm_nest::test::InProcessCore;
using calm_nest::test::kMqttWait;
using calm_nest::test::MosquittoBroker;
using calm_nest::test::MqttRecorder;
using calm_nest::test::ReadGauge;
using calm_nest::test::TempDir;
using calm_nest::test::WaitUntil;

constexpr char kPassword[] = "Br0ker-Pa55word";

DeviceId MakeId(uint8_t seed) {
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) id.bytes[i] = static_cast<uint8_t>(seed + i);
  return id;
}

std::string Hex(const DeviceId& id) { return DeviceIdHex(id); }
std::string DeviceConfig(const DeviceId& id) {
  return "homeassistant/device/calmnest_" + Hex(id) + "/config";
}
std::string LegacyConfig(const DeviceId& id, int address) {
  return "homeassistant/sensor/calmnest_" + Hex(id) + "/r" + std::to_string(address) + "/config";
}

// One bridge with its own settings file, a broker and a recorder subscribed to everything.
class MqttBridgeTest : public ::testing::Test {
 protected:
  void StartBridge(const std::string& extra = "", const std::string& registers = "0-3") {
    m_dir.Write("settings.ini", "[Mqtt]\nHOST=127.0.0.1\nPORT=" + std::to_string(m_port) +
                                    "\nREGISTERS=" + registers +
                                    "\nPUBLISH_PERIOD_MS=200\nCLIENT_ID=bridge-test\n" + extra);
    m_bridge = std::make_unique<MqttBridge>((m_dir.Path() / "settings.ini").string(),
                                            m_registry.Function());
    ASSERT_TRUE(m_bridge->Start());
  }

  std::shared_ptr<FakeRelay> AddDevice(const DeviceId& id) {
    auto relay = std::make_shared<FakeRelay>(id);
    for (uint16_t a = 0; a < 4; ++a)
      relay->Dispatcher().SetRegister(a, static_cast<uint16_t>(a * 10));
    m_registry.Add(id, relay);
    DeviceRecord record;
    record.device_id = id;
    record.connected = true;
    m_bridge->OnDeviceConnected(record);
    return relay;
  }

  // A bridge without discovery, connected, with one device whose first state has gone out;
  // nullptr, with the failure reported, when it did not get that far.
  std::shared_ptr<FakeRelay> StartWithDevice(MqttRecorder& recorder, const DeviceId& id) {
    if (!recorder.WaitSubscribed()) {
      ADD_FAILURE() << "the recorder did not subscribe";
      return nullptr;
    }
    StartBridge("DISCOVERY=0\n");
    if (!WaitConnected()) return nullptr;
    auto relay = AddDevice(id);
    if (!recorder.WaitCount("calmnest/" + Hex(id) + "/state", 1)) {
      ADD_FAILURE() << recorder.Dump();
      return nullptr;
    }
    return relay;
  }

  bool WaitConnected(uint64_t connects = 1) {
    if (WaitUntil([&] { return m_bridge->GetStatus().connects >= connects; }, kMqttWait)) {
      return true;
    }
    for (const auto& line : m_core.Logs()) ADD_FAILURE() << line.text;
    return false;
  }

  InProcessCore m_core;  // binds the logger, so every log line of the bridge is captured
  TempDir m_dir;
  std::unique_ptr<MosquittoBroker> m_broker = std::make_unique<MosquittoBroker>();
  uint16_t m_port = m_broker->Port();
  FakeRegistry m_registry;
  std::unique_ptr<MqttBridge> m_bridge;
};

TEST_F(MqttBridgeTest, OffWithoutHostAndGettersStayZero) {
  m_dir.Write("settings.ini", "[Mqtt]\nPORT=1883\n");
  MqttBridge bridge((m_dir.Path() / "settings.ini").string(), m_registry.Function());
  EXPECT_TRUE(bridge.Start());
  EXPECT_EQ(bridge.GetStatus().connects, 0u);
  EXPECT_EQ(bridge.GetRegisterCount(MakeId(1)), 0);
  EXPECT_FALSE(bridge.GetCounters().connected);
  EXPECT_TRUE(m_core.HasLog("MQTT off"));
  bridge.Stop();
}

TEST_F(MqttBridgeTest, BadSettingsGiveOneErrorLineNamingTheDefaults) {
  m_dir.Write("settings.ini", "[Mqtt]\nHOST=\nPORT=0\nPUBLISH_PERIOD_MS=fast\n");
  MqttBridge bridge((m_dir.Path() / "settings.ini").string(), m_registry.Function());
  EXPECT_TRUE(bridge.Start());
  EXPECT_EQ(m_core.CountLogs("defaults in force: PORT=1883 PUBLISH_PERIOD_MS=5000"), 1u);
}

TEST_F(MqttBridgeTest, DiscoveryAvailabilityAndStateAppear) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  StartBridge();
  ASSERT_TRUE(WaitConnected());
  const DeviceId id = MakeId(1);
  AddDevice(id);

  ASSERT_TRUE(recorder.WaitLatest("calmnest/bridge/state", "online")) << recorder.Dump();
  ASSERT_TRUE(recorder.WaitLatest("calmnest/" + Hex(id) + "/availability", "online"));
  ASSERT_TRUE(
      recorder.WaitLatest("calmnest/" + Hex(id) + "/state", R"({"0":0,"1":10,"2":20,"3":30})"));
  // One config for the device, one for the server it is reached through.
  const auto config = recorder.Latest(DeviceConfig(id));
  ASSERT_TRUE(config.has_value()) << recorder.Dump();
  EXPECT_EQ(recorder.Count(DeviceConfig(id)), 1u);
  const auto json = nlohmann::json::parse(*config);
  EXPECT_EQ(json["state_topic"], "calmnest/" + Hex(id) + "/state");
  EXPECT_EQ(json["availability_mode"], "all");
  EXPECT_EQ(json["device"]["via_device"], "calmnest_bridge");
  EXPECT_TRUE(json["origin"].contains("sw_version"));
  ASSERT_EQ(json["cmps"].size(), 4u);
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(json["cmps"]["r" + std::to_string(r)]["p"], "sensor") << *config;
    EXPECT_EQ(recorder.Count(LegacyConfig(id, r)), 0u);
  }
  const auto bridge = recorder.Latest("homeassistant/device/calmnest_bridge/config");
  ASSERT_TRUE(bridge.has_value()) << recorder.Dump();
  EXPECT_EQ(nlohmann::json::parse(*bridge)["device"]["identifiers"][0], "calmnest_bridge");
  // Discovery comes before the state it describes, and everything is retained.
  const auto messages = recorder.Messages();
  size_t first_config = messages.size(), first_state = messages.size();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].topic.find("/config") != std::string::npos && first_config == messages.size())
      first_config = i;
    if (messages[i].topic.find("/state") != std::string::npos &&
        messages[i].topic.find("bridge") == std::string::npos && first_state == messages.size())
      first_state = i;
  }
  EXPECT_LT(first_config, first_state);
  MqttRecorder late(m_port);
  EXPECT_TRUE(late.WaitLatest("calmnest/" + Hex(id) + "/state", R"({"0":0,"1":10,"2":20,"3":30})"))
      << "state is not retained";
  EXPECT_EQ(m_bridge->GetRegisterCount(id), 4);
  EXPECT_EQ(m_bridge->GetRegisterCount(MakeId(99)), 0);
  EXPECT_TRUE(m_bridge->GetCounters().connected);
  EXPECT_GE(m_bridge->GetCounters().published, 5u);  // state, availability, two configs, online
}

TEST_F(MqttBridgeTest, StateIsPublishedOnChangeOnly) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  StartBridge("DISCOVERY=0\n");
  ASSERT_TRUE(WaitConnected());
  const DeviceId id = MakeId(2);
  auto relay = AddDevice(id);
  const std::string state = "calmnest/" + Hex(id) + "/state";
  ASSERT_TRUE(recorder.WaitCount(state, 1));
  // Several more periods read the same values: nothing new is published.
  const int reads = relay->Dispatcher().Reads();
  ASSERT_TRUE(WaitUntil([&] { return relay->Dispatcher().Reads() >= reads + 4; }, kMqttWait));
  EXPECT_EQ(recorder.Count(state), 1u);

  relay->Dispatcher().SetRegister(2, 777);
  ASSERT_TRUE(recorder.WaitLatest(state, R"({"0":0,"1":10,"2":777,"3":30})"));
  const int after_change = relay->Dispatcher().Reads();
  ASSERT_TRUE(
      WaitUntil([&] { return relay->Dispatcher().Reads() >= after_change + 4; }, kMqttWait));
  EXPECT_EQ(recorder.Count(state), 2u);
  // `get` publishes at once, changed or not.
  recorder.Publish("calmnest/" + Hex(id) + "/get", "");
  EXPECT_TRUE(recorder.WaitCount(state, 3));
  EXPECT_EQ(relay->Dispatcher().FitsChecks(), 1);
}

// Reads block for the device's pacing pause, so READERS devices are read at once and no more; when
// that cannot cover every device within the period, a WARNING says so and names the setting.
TEST_F(MqttBridgeTest, ReadersBoundTheReadsAtOnceAndFallingBehindIsSaid) {
  StartBridge("DISCOVERY=0\nREADERS=2\n");
  ASSERT_TRUE(WaitConnected());
  const auto gauge = std::make_shared<ReadGauge>();
  std::vector<std::shared_ptr<FakeRelay>> relays;
  for (uint8_t seed = 10; seed < 16; ++seed) {
    relays.push_back(AddDevice(MakeId(seed)));
    relays.back()->Dispatcher().SetReadTime(std::chrono::milliseconds(150), gauge);
  }
  const auto reads = [&] {
    int total = 0;
    for (const auto& relay : relays) total += relay->Dispatcher().Reads();
    return total;
  };
  ASSERT_TRUE(
      WaitUntil([&] { return m_core.CountLogs("raise [Mqtt] READERS (now 2)") > 0; }, kMqttWait));
  ASSERT_TRUE(WaitUntil([&] { return reads() >= 12; }, kMqttWait));
  EXPECT_EQ(gauge->most.load(), 2);
  EXPECT_EQ(m_core.CountLogs("due for a new read"), 1u);  // once a minute, not every period
}

TEST_F(MqttBridgeTest, SetReachesTheDispatcherAndBadPayloadsOnlyWarn) {
  MqttRecorder recorder(m_port);
  const DeviceId id = MakeId(3);
  auto relay = StartWithDevice(recorder, id);
  ASSERT_NE(relay, nullptr);

  const std::string set = "calmnest/" + Hex(id) + "/set";
  recorder.Publish(set, "not json");
  ASSERT_TRUE(m_core.WaitForLog("payload ignored, not a JSON object", kMqttWait));
  recorder.Publish(set, R"({"1": 70000})");
  recorder.Publish(set, R"({"2": 5, "1": 6})");
  ASSERT_TRUE(WaitUntil([&] { return !relay->Dispatcher().Writes().empty(); }, kMqttWait));
  const auto writes = relay->Dispatcher().Writes();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_EQ(writes[0].size(), 2u);
  EXPECT_EQ(writes[0][0].address, 1);
  EXPECT_EQ(writes[0][0].first_value, 6);
  EXPECT_EQ(writes[0][1].address, 2);
  EXPECT_EQ(writes[0][1].first_value, 5);
  // Every accepted write leaves an INFO line naming the writer, the device and the registers.
  const std::string audit = "mqtt wrote device " + Hex(id) + ": 2 registers 1=6 2=5";
  ASSERT_TRUE(m_core.WaitForLog(audit, kMqttWait));
  for (const auto& line : m_core.Logs()) {
    if (line.text.find(audit) != std::string::npos) {
      EXPECT_EQ(line.level, kLogInfo) << line.text;
    }
  }
  // The written values come back through the next read.
  EXPECT_TRUE(
      recorder.WaitLatest("calmnest/" + Hex(id) + "/state", R"({"0":0,"1":6,"2":5,"3":30})"));
  // A write for a device that is not connected is refused with a warning.
  recorder.Publish("calmnest/" + Hex(MakeId(50)) + "/set", R"({"1": 1})");
  EXPECT_TRUE(m_core.WaitForLog("ignored, device not connected", kMqttWait));
  // Warnings are limited to one a second per kind.
  for (int i = 0; i < 20; ++i) recorder.Publish(set, "[]");
  ASSERT_TRUE(m_core.WaitForLog("payload ignored", kMqttWait));
  recorder.Publish(set, R"({"3": 3})");
  ASSERT_TRUE(WaitUntil([&] { return relay->Dispatcher().Writes().size() == 2; }, kMqttWait));
  EXPECT_LE(m_core.CountLogs("payload ignored"), 3u);
}

// Commands for many device ids nobody has are one kind of warning: one line a second, with the
// count of those left out, however many topics the flood spreads over.
TEST_F(MqttBridgeTest, CommandsForManyAbsentDevicesWarnOnceASecond) {
  constexpr int kAbsentDevices = 200;
  constexpr const char* kAbsent = "ignored, device not connected";
  MqttRecorder recorder(m_port);
  const DeviceId id = MakeId(3);
  auto relay = StartWithDevice(recorder, id);
  ASSERT_NE(relay, nullptr);

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kAbsentDevices; ++i) {
    DeviceId absent = MakeId(100);
    absent.bytes[0] = static_cast<uint8_t>(i);
    absent.bytes[1] = static_cast<uint8_t>(i >> 8);
    recorder.Publish("calmnest/" + Hex(absent) + "/set", R"({"1": 1})");
  }
  // Commands are taken in order: once this write arrives, every command before it was handled.
  recorder.Publish("calmnest/" + Hex(id) + "/set", R"({"1": 2})");
  ASSERT_TRUE(WaitUntil([&] { return !relay->Dispatcher().Writes().empty(); }, kMqttWait));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  const size_t lines = m_core.CountLogs(kAbsent);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(1 + seconds));
}

// ALLOW_SET=0 makes the MQTT side read-only: `set` reaches no device, while `get` still works, and
// discovery announces only read-only sensors.
TEST_F(MqttBridgeTest, ReadOnlyBridgeTakesNoSetButStillAnswersGet) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  // Writable in the map, but a read-only bridge announces no numbers.
  m_dir.Write("registers.map", "1; Setpoint; ; ; ; ; write\n");
  StartBridge("ALLOW_SET=0\nREGISTER_MAP=" + (m_dir.Path() / "registers.map").string() + "\n");
  ASSERT_TRUE(WaitConnected());
  const DeviceId id = MakeId(6);
  auto relay = AddDevice(id);
  const std::string state = "calmnest/" + Hex(id) + "/state";
  ASSERT_TRUE(recorder.WaitCount(state, 1));
  EXPECT_TRUE(m_core.HasLog("set off (ALLOW_SET = 0: read-only)"));

  recorder.Publish("calmnest/" + Hex(id) + "/set", R"({"1": 1})");
  // The broker hands on one client's messages in order: once `get` is answered, `set` had its turn.
  recorder.Publish("calmnest/" + Hex(id) + "/get", "");
  ASSERT_TRUE(recorder.WaitCount(state, 2));
  EXPECT_TRUE(relay->Dispatcher().Writes().empty());
  EXPECT_EQ(m_core.CountLogs("wrote device"), 0u);

  ASSERT_TRUE(recorder.WaitCount(DeviceConfig(id), 1));
  const auto config = nlohmann::json::parse(*recorder.Latest(DeviceConfig(id)));
  ASSERT_EQ(config["cmps"].size(), 4u) << config.dump();
  for (const auto& [component, entity] : config["cmps"].items()) {
    EXPECT_EQ(entity["p"], "sensor") << config.dump();
    EXPECT_FALSE(entity.contains("command_topic")) << config.dump();
  }
}

// The bridge asks the broker for small packets only: a message far larger than any set payload is
// dropped by the broker and never reaches the bridge, which stays connected and takes the next one.
TEST_F(MqttBridgeTest, AHugeSetMessageNeverReachesTheBridgeWhichStaysConnected) {
  constexpr size_t kHugePayloadBytes = 4 * 1024 * 1024;
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  StartBridge("DISCOVERY=0\n");
  ASSERT_TRUE(WaitConnected());
  EXPECT_TRUE(m_core.WaitForLog("MQTT broker accepted the session", kMqttWait));
  const DeviceId id = MakeId(4);
  auto relay = AddDevice(id);
  ASSERT_TRUE(recorder.WaitCount("calmnest/" + Hex(id) + "/state", 1));

  const std::string set = "calmnest/" + Hex(id) + "/set";
  recorder.Publish(set, std::string(kHugePayloadBytes, ' '));
  ASSERT_TRUE(recorder.WaitCount(set, 1));
  recorder.Publish(set, R"({"1": 11})");
  ASSERT_TRUE(WaitUntil([&] { return !relay->Dispatcher().Writes().empty(); }, kMqttWait));
  EXPECT_EQ(relay->Dispatcher().Writes().size(), 1u);
  EXPECT_EQ(m_core.CountLogs("payload larger than"), 0u);
  EXPECT_EQ(m_bridge->GetStatus().connects, 1u);
  EXPECT_EQ(m_bridge->GetStatus().losses, 0u);
}

TEST_F(MqttBridgeTest, DeviceLossTurnsAvailabilityOfflineAndReturnPublishesAgain) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  StartBridge();
  ASSERT_TRUE(WaitConnected());
  const DeviceId id = MakeId(4);
  auto relay = AddDevice(id);
  const std::string availability = "calmnest/" + Hex(id) + "/availability";
  const std::string state = "calmnest/" + Hex(id) + "/state";
  ASSERT_TRUE(recorder.WaitLatest(availability, "online"));
  ASSERT_TRUE(recorder.WaitCount(state, 1));

  relay->LoseDevice();
  ASSERT_TRUE(recorder.WaitLatest(availability, "offline"));
  relay->ReconnectDevice();
  ASSERT_TRUE(recorder.WaitLatest(availability, "online"));
  // The state is published again after the return even though no value changed.
  EXPECT_TRUE(recorder.WaitCount(state, 2));
}

TEST_F(MqttBridgeTest, ModbusDevicesAreNotPublished) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  StartBridge("DISCOVERY=0\n");
  ASSERT_TRUE(WaitConnected());
  const DeviceId modbus = MakeId(5);
  m_registry.Add(modbus, std::make_shared<FakeRelay>(modbus, std::string(kModbusTcpProtocol)));
  const DeviceId calm = MakeId(6);
  AddDevice(calm);
  ASSERT_TRUE(recorder.WaitCount("calmnest/" + Hex(calm) + "/state", 1));
  EXPECT_EQ(recorder.Count("calmnest/" + Hex(modbus) + "/availability"), 0u);
  EXPECT_EQ(m_bridge->GetRegisterCount(modbus), 0);
}

TEST_F(MqttBridgeTest, BrokerDownAtStartThenRestartedIsSurvived) {
  m_broker->Stop();
  StartBridge();
  const DeviceId id = MakeId(7);
  auto relay = AddDevice(id);
  ASSERT_TRUE(m_core.WaitForLog("not reachable", kMqttWait));
  EXPECT_EQ(m_bridge->GetStatus().connects, 0u);

  m_broker->Start();
  ASSERT_TRUE(WaitConnected(1));
  {
    MqttRecorder recorder(m_port);
    ASSERT_TRUE(
        recorder.WaitLatest("calmnest/" + Hex(id) + "/state", R"({"0":0,"1":10,"2":20,"3":30})"));
  }
  // The broker goes away and comes back empty: everything is published again.
  m_broker->Stop();
  ASSERT_TRUE(WaitUntil([&] { return m_bridge->GetStatus().losses >= 1; }, kMqttWait));
  EXPECT_FALSE(m_bridge->GetCounters().connected);
  m_broker->Start();
  ASSERT_TRUE(WaitConnected(2));
  MqttRecorder recorder(m_port);
  EXPECT_TRUE(recorder.WaitLatest("calmnest/bridge/state", "online"));
  EXPECT_TRUE(recorder.WaitLatest("calmnest/" + Hex(id) + "/availability", "online"));
  EXPECT_TRUE(
      recorder.WaitLatest("calmnest/" + Hex(id) + "/state", R"({"0":0,"1":10,"2":20,"3":30})"));
  EXPECT_TRUE(recorder.WaitCount(DeviceConfig(id), 1));
  // Subscriptions are made again: a write still arrives.
  ASSERT_TRUE(recorder.WaitSubscribed());
  recorder.Publish("calmnest/" + Hex(id) + "/set", R"({"0": 9})");
  EXPECT_TRUE(WaitUntil([&] { return !relay->Dispatcher().Writes().empty(); }, kMqttWait));
  const MqttStatus status = m_bridge->GetStatus();
  EXPECT_EQ(status.connects, 2u);
  EXPECT_EQ(status.losses, 1u);
  EXPECT_GT(status.last_connect, 0u);
  EXPECT_GT(status.last_loss, 0u);
}

// Many devices announced at once through the bounded queue: each gets exactly one config, the
// state after it.
TEST_F(MqttBridgeTest, ManyDevicesAreAllAnnouncedThroughTheBoundedQueue) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  StartBridge("", "0-9");
  ASSERT_TRUE(WaitConnected());
  constexpr int kDevices = 300;
  std::vector<DeviceId> ids;
  for (int i = 0; i < kDevices; ++i) {
    DeviceId id = MakeId(0);
    id.bytes[0] = static_cast<uint8_t>(i & 0xFF);
    id.bytes[1] = static_cast<uint8_t>(i >> 8);
    id.bytes[15] = 0xAA;
    ids.push_back(id);
    AddDevice(id);
  }
  for (const DeviceId& id : ids) {
    ASSERT_TRUE(recorder.WaitCount("calmnest/" + Hex(id) + "/state", 1, std::chrono::seconds(60)))
        << Hex(id);
    EXPECT_EQ(recorder.Count(DeviceConfig(id)), 1u);
    EXPECT_EQ(m_bridge->GetRegisterCount(id), 10);
  }
  if (HasFailure()) {
    m_broker->Stop();
    ADD_FAILURE() << "broker log:\n" << m_broker->Log();
  }
}

TEST_F(MqttBridgeTest, HomeAssistantRestartGetsDiscoveryAgain) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  StartBridge();
  ASSERT_TRUE(WaitConnected());
  const DeviceId id = MakeId(8);
  AddDevice(id);
  const std::string config = DeviceConfig(id);
  ASSERT_TRUE(recorder.WaitCount(config, 1));
  recorder.Publish("homeassistant/status", "offline");
  recorder.Publish("homeassistant/status", "online");
  EXPECT_TRUE(recorder.WaitCount(config, 2));
}

TEST_F(MqttBridgeTest, TheMapMakesNamedSensorsAndWritableNumbersThatWriteThroughSet) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  m_dir.Write("registers.map",
              "0; Flow temperature; °C; temperature; measurement; 0.1\n"
              "2-3; Setpoint; °C; temperature; ; 0.5; write\n"
              "1; Broken; ; hotness\n");
  StartBridge("REGISTER_MAP=" + (m_dir.Path() / "registers.map").string() +
              "\nSTATUS_PAGE_URL=https://calmnest.example:8480/\n");
  ASSERT_TRUE(WaitConnected());
  EXPECT_TRUE(m_core.HasLog("registers.map line 3: device_class \"hotness\""));
  const DeviceId id = MakeId(12);
  auto relay = AddDevice(id);
  ASSERT_TRUE(recorder.WaitCount(DeviceConfig(id), 1)) << recorder.Dump();
  const auto config = nlohmann::json::parse(*recorder.Latest(DeviceConfig(id)));
  EXPECT_EQ(config["device"]["configuration_url"], "https://calmnest.example:8480/");
  EXPECT_EQ(config["origin"]["support_url"], "https://calmnest.example:8480/");
  const auto& cmps = config["cmps"];
  EXPECT_EQ(cmps["r0"]["unit_of_measurement"], "°C");
  EXPECT_EQ(cmps["r0"]["state_class"], "measurement");
  EXPECT_EQ(cmps["r1"]["name"], "Register 1");  // its line was refused
  ASSERT_EQ(cmps["w3"]["p"], "number") << config.dump();
  const std::string command_topic = cmps["w3"]["command_topic"];
  // What Home Assistant sends for 21.5 through the command template: the raw value 43.
  recorder.Publish(command_topic, R"({"3": 43})");
  ASSERT_TRUE(WaitUntil([&] { return !relay->Dispatcher().Writes().empty(); }, kMqttWait));
  EXPECT_EQ(relay->Dispatcher().Writes().front().front().address, 3);
  EXPECT_EQ(relay->Dispatcher().Writes().front().front().first_value, 43);
}

// What an earlier bridge left retained is taken over: single-component sensors are handed over to
// the device config and then cleared, and components the device no longer has are removed.
TEST_F(MqttBridgeTest, RetainedDiscoveryFromBeforeIsHandedOverAndCleared) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  const DeviceId id = MakeId(14);
  const std::string legacy = LegacyConfig(id, 2);
  recorder.Publish(legacy, R"({"name":"Register 2","unique_id":"x"})", true);
  recorder.Publish(
      DeviceConfig(id),
      R"({"cmps":{"w9":{"p":"number","unique_id":"y"},"r0":{"p":"sensor","unique_id":"z"}}})",
      true);
  ASSERT_TRUE(recorder.WaitCount(DeviceConfig(id), 1));
  StartBridge();
  ASSERT_TRUE(WaitConnected());
  AddDevice(id);
  ASSERT_TRUE(recorder.WaitLatest(legacy, "")) << recorder.Dump();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto config = recorder.Latest(DeviceConfig(id));
        return config && config->find(R"("w9":{"p":"number"})") != std::string::npos;
      },
      kMqttWait))
      << recorder.Dump();
  // In order: the hand-over, a device config after it, the clearing last.
  const auto messages = recorder.Messages();
  size_t migrate = messages.size(), cleared = messages.size(), config_after = messages.size();
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].topic == legacy && messages[i].payload == kMigrateDiscoveryPayload) migrate = i;
    if (messages[i].topic == legacy && messages[i].payload.empty()) cleared = i;
    if (messages[i].topic == DeviceConfig(id) && i > migrate && config_after == messages.size())
      config_after = i;
  }
  EXPECT_LT(migrate, config_after) << recorder.Dump();
  EXPECT_LT(config_after, cleared) << recorder.Dump();
  // A late subscriber finds no single-component config left.
  MqttRecorder late(m_port);
  ASSERT_TRUE(late.WaitCount(DeviceConfig(id), 1));
  EXPECT_FALSE(late.Latest(legacy).has_value()) << late.Dump();
}

TEST_F(MqttBridgeTest, CleanStopPublishesOffline) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  StartBridge();
  ASSERT_TRUE(WaitConnected());
  const DeviceId id = MakeId(9);
  AddDevice(id);
  ASSERT_TRUE(recorder.WaitLatest("calmnest/" + Hex(id) + "/availability", "online"));
  m_bridge->Stop();
  EXPECT_TRUE(recorder.WaitLatest("calmnest/bridge/state", "offline"));
  EXPECT_TRUE(recorder.WaitLatest("calmnest/" + Hex(id) + "/availability", "offline"));
  EXPECT_EQ(m_bridge->GetRegisterCount(id), 0);
  const MqttStatus status = m_bridge->GetStatus();
  EXPECT_EQ(status.connects, 1u);
  EXPECT_EQ(status.losses, 1u);
  EXPECT_TRUE(m_core.HasLog("MQTT disconnected from 127.0.0.1"));
}

// The broker asks for a login: the bridge gives it and never writes the password to the log.
class MqttBridgeLoginTest : public MqttBridgeTest {
 protected:
  MqttBridgeLoginTest() {
    m_broker = std::make_unique<MosquittoBroker>(MosquittoBroker::Credentials{"hub", kPassword});
    m_port = m_broker->Port();
  }
};

TEST_F(MqttBridgeLoginTest, LogsInAndNeverLogsThePassword) {
  StartBridge(std::string("USERNAME=hub\nPASSWORD=") + kPassword + "\n");
  ASSERT_TRUE(WaitConnected());
  m_bridge->Stop();
  // A wrong password is refused by the broker and reported, still without the secret.
  m_bridge.reset();
  m_dir.Write("settings.ini", "[Mqtt]\nHOST=127.0.0.1\nPORT=" + std::to_string(m_port) +
                                  "\nUSERNAME=hub\nPASSWORD=wrong-" + kPassword + "\n");
  MqttBridge wrong((m_dir.Path() / "settings.ini").string(), m_registry.Function());
  ASSERT_TRUE(wrong.Start());
  ASSERT_TRUE(m_core.WaitForLog("refused the connection", kMqttWait));
  wrong.Stop();
  for (const auto& line : m_core.Logs()) {
    EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
  }
}

// Killing the process that holds the bridge leaves `offline` through the will.
TEST(MqttBridgeWillTest, KilledProcessLeavesBridgeOfflineThroughTheWill) {
  MosquittoBroker broker;
  TempDir dir;
  dir.Write("settings.ini", "[Mqtt]\nHOST=127.0.0.1\nPORT=" + std::to_string(broker.Port()) +
                                "\nCLIENT_ID=will-test\n");
  MqttRecorder recorder(broker.Port());
  ASSERT_TRUE(recorder.WaitSubscribed());
  calm_nest::test::ChildProcess child(BRIDGE_CHILD_PATH, {(dir.Path() / "settings.ini").string()},
                                      dir.Path().string());
  ASSERT_TRUE(child.WaitForOutput("connected", kMqttWait)) << child.Stderr();
  EXPECT_TRUE(recorder.WaitLatest("calmnest/bridge/state", "online"));
  child.Signal(SIGKILL);
  EXPECT_TRUE(child.Wait(kMqttWait).has_value());
  EXPECT_TRUE(recorder.WaitLatest("calmnest/bridge/state", "offline")) << recorder.Dump();
}

// A node of a cluster publishes only the devices no other node owns, leaves a device that moved to
// another node to that node (no `offline` from here), and leaves its commands to it as well.
TEST_F(MqttBridgeTest, ANodeOfAClusterPublishesOnlyTheDevicesNoOtherNodeOwns) {
  MqttRecorder recorder(m_port);
  ASSERT_TRUE(recorder.WaitSubscribed());
  std::mutex owners_mutex;
  std::unordered_map<DeviceId, std::string> owners;
  m_dir.Write("settings.ini", "[Mqtt]\nHOST=127.0.0.1\nPORT=" + std::to_string(m_port) +
                                  "\nREGISTERS=0-3\nPUBLISH_PERIOD_MS=200\n");
  m_bridge =
      std::make_unique<MqttBridge>((m_dir.Path() / "settings.ini").string(), m_registry.Function());
  m_bridge->SetCluster("node-a", [&](const DeviceId& id) -> std::optional<std::string> {
    std::lock_guard lock(owners_mutex);
    const auto found = owners.find(id);
    if (found == owners.end()) return std::nullopt;
    return found->second;
  });
  ASSERT_TRUE(m_bridge->Start());
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(recorder.WaitLatest("calmnest/bridge/node-a/state", "online")) << recorder.Dump();
  EXPECT_TRUE(m_core.HasLog("as calmnest-node-a"));

  const DeviceId mine = MakeId(1);
  const DeviceId theirs = MakeId(50);
  {
    std::lock_guard lock(owners_mutex);
    owners[theirs] = "node-b";
  }
  AddDevice(theirs);  // a connection here that node B took over
  AddDevice(mine);
  ASSERT_TRUE(recorder.WaitLatest("calmnest/" + Hex(mine) + "/availability", "online"))
      << recorder.Dump();
  ASSERT_TRUE(
      recorder.WaitLatest("calmnest/" + Hex(mine) + "/state", R"({"0":0,"1":10,"2":20,"3":30})"));
  const auto config = recorder.Latest(DeviceConfig(mine));
  ASSERT_TRUE(config.has_value()) << recorder.Dump();
  EXPECT_NE(config->find("\"calmnest/bridge/node-a/state\""), std::string::npos) << *config;
  EXPECT_NE(config->find("\"via_device\":\"calmnest_bridge_node-a\""), std::string::npos)
      << *config;
  // The tick that published `mine` looked at `theirs` as well: nothing of it went out.
  for (const auto& message : recorder.Messages()) {
    EXPECT_EQ(message.topic.find(Hex(theirs)), std::string::npos) << message.topic;
  }

  // Commands for a device another node owns are that node's: no WARNING here, unlike for a device
  // nobody has (handled after it, in order).
  const DeviceId nobodys = MakeId(90);
  recorder.Publish("calmnest/" + Hex(theirs) + "/set", R"({"1":5})");
  recorder.Publish("calmnest/" + Hex(nobodys) + "/set", R"({"1":5})");
  ASSERT_TRUE(WaitUntil([&] { return m_core.HasLog(Hex(nobodys) + "/set: ignored"); }, kMqttWait));
  EXPECT_FALSE(m_core.HasLog(Hex(theirs) + "/set: ignored"));

  // `mine` moves to node B while its connection here still looks alive.
  {
    std::lock_guard lock(owners_mutex);
    owners[mine] = "node-b";
  }
  ASSERT_TRUE(WaitUntil([&] { return m_core.HasLog("is published by node node-b"); }, kMqttWait));
  EXPECT_EQ(recorder.Latest("calmnest/" + Hex(mine) + "/availability"), "online")
      << recorder.Dump();
}

}  // namespace
}  // namespace calm_nest::rest_api::test
