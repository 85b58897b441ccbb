#include "mqtt_bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "calm_nest/dispatcher.h"
#include "calm_nest/i_device_relay.h"
#include "calm_nest/log.h"
#include "calm_nest/log_limiter.h"
#include "mqtt_messages.h"
#include "mqtt_settings.h"
#include "publish_queue.h"
#include "register_write_text.h"

namespace calm_nest::rest_api {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kKeepAliveSec = 30;
// The largest packet the broker may send us (MQTT 5 Maximum Packet Size): far above any set
// payload the bridge accepts, so a larger message is dropped by the broker, never allocated here.
constexpr uint32_t kMaxIncomingPacketBytes = 256 * 1024;
constexpr auto kInitialBackoff = 500ms;
constexpr auto kMaxBackoff = 30s;
// One turn of the broker thread: the longest a queued message waits before it is handed on.
constexpr int kLoopTimeoutMs = 50;
constexpr size_t kQueueCapacity = 4096;
// Messages handed to the MQTT library at a time, and only once it has written the previous ones,
// so the library's own queue stays this small and the bound of ours holds.
constexpr size_t kSendBatch = 64;
// Discovery of further devices waits while the queue is fuller than this.
constexpr size_t kDiscoveryRoom = kQueueCapacity / 2;
constexpr auto kDiscoveryRetry = 100ms;
// A device's first discovery waits this long after subscribing to what is retained of it, so
// that configs published before are known (and handed over or cleared) before it goes out.
constexpr auto kRetainedSettle = 200ms;
// The hub hands the relay its connection just after the device record: look again shortly after.
constexpr auto kAdmissionSettle = 200ms;
constexpr size_t kMaxPendingCommands = 1024;
// Reads falling behind the period are a lasting condition: said once a minute, not every tick.
constexpr auto kBehindWarningInterval = 60s;
constexpr auto kStopFlushTime = 2s;
constexpr int kQosPublish = 0;
constexpr int kQosSubscribe = 1;
constexpr int kQosWill = 1;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

uint64_t WallSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

bool IsOnline(const DeviceRelayState& state) {
  return state.device_connection != nullptr && state.device_connection->IsConnected();
}

std::string ErrorText(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

// What the bridge knows of one Calmnest device seen online.
struct DeviceEntry {
  std::shared_ptr<IDeviceRelay> relay;  // from the latest registry copy; released at Stop
  bool online = false;
  bool discovered = false;         // discovery sent since the broker connect or status `online`
  bool availability_sent = false;  // availability sent since the broker connect
  bool force_state = true;         // publish the next read even when unchanged
  bool reading = false;            // a read is queued or running
  bool fits_checked = false;
  Clock::time_point next_read{};
  std::optional<std::vector<uint16_t>> last_values;
  uint16_t published_count = 0;
  // What is retained of its discovery is followed since then, this broker session; zero: not yet.
  Clock::time_point subscribed_at{};
  DiscoveryComponents removed;      // published before, gone since: removed by the next config
  std::vector<std::string> legacy;  // single-component configs handed over, cleared after it
};

struct Job {
  enum class Kind { Read, Write };
  Kind kind = Kind::Read;
  DeviceId device;
  std::shared_ptr<IDeviceRelay> relay;
  std::shared_ptr<IDispatcher> dispatcher;
  std::vector<RegisterItem> items;
};

struct Command {
  DeviceCommand::Kind kind;
  DeviceId device;
  std::vector<RegisterItem> items;
};

}  // namespace

// Lock order: `mutex`, then `queue_mutex`. Neither is held while calling the registry function, a
// relay, a dispatcher or the MQTT library.
struct MqttBridge::State {
  std::string settings_path;
  RegistryFn registry;
  std::string node;          // set before Start; empty alone
  OtherOwnerFn other_owner;  // set before Start; null alone
  MqttSettings settings;
  MqttTopics topics;

  mutable std::mutex mutex;
  std::condition_variable scheduler_wake;  // with `mutex`
  std::condition_variable jobs_ready;      // with `mutex`
  bool started = false;                    // guarded by mutex
  bool stopping = false;                   // guarded by mutex
  bool tick_now = false;                   // guarded by mutex
  Clock::time_point settle_tick{};         // guarded by mutex; a tick wanted at this time
  bool broker_up = false;                  // guarded by mutex: CONNACK accepted, not lost since
  MqttStatus status;                       // guarded by mutex
  uint64_t published = 0;                  // guarded by mutex
  std::unordered_map<DeviceId, DeviceEntry> devices;  // guarded by mutex
  std::deque<Command> commands;                       // guarded by mutex
  std::deque<Job> jobs;                               // guarded by mutex
  bool bridge_discovered = false;                     // guarded by mutex
  std::vector<std::string> subscriptions;             // guarded by mutex; for the broker thread
  std::vector<std::string> migrations;                // guarded by mutex; for the broker thread
  DiscoveryOrigin origin;                             // set before Start
  Clock::time_point behind_warned{};                  // guarded by mutex

  mutable std::mutex queue_mutex;
  PublishQueue queue{kQueueCapacity};  // guarded by queue_mutex

  // Owned and used by the broker thread alone between Start and Stop.
  struct mosquitto* mosq = nullptr;
  bool session_accepted = false;  // set by OnConnect, taken by the broker thread's loop
  std::atomic<bool> broker_stop{false};
  std::thread broker_thread;
  std::thread scheduler_thread;
  std::vector<std::thread> readers;

  // --- any thread ---
  void Enqueue(OutgoingMessage message) {
    std::lock_guard lock(queue_mutex);
    queue.Push(std::move(message));
  }
  size_t QueueSize() const {
    std::lock_guard lock(queue_mutex);
    return queue.Size();
  }

  // --- broker thread ---
  void BrokerMain();
  int Connect();
  void CleanStop();
  void SendQueued();
  void OnConnect(int rc, const mosquitto_property* properties);
  void BeginSession();
  void OnDisconnect(int rc);
  void OnMessage(const struct mosquitto_message* message);
  void OnOwnDiscovery(const OwnDiscoveryMessage& own, const std::string& topic,
                      std::string_view payload);
  void SendSubscriptionsAndMigrations();

  // --- scheduler thread ---
  void SchedulerMain();
  void Tick(Clock::time_point now);

  // --- reader threads ---
  void ReaderMain();
  void RunRead(Job& job);
  void RunWrite(Job& job);
};

// ----------------------------------------------------------------------------------------------
// Broker thread

void MqttBridge::State::BrokerMain() {
  using std::chrono::milliseconds;
  const milliseconds initial = std::chrono::duration_cast<milliseconds>(kInitialBackoff);
  const milliseconds longest = std::chrono::duration_cast<milliseconds>(kMaxBackoff);
  milliseconds backoff = initial;
  const std::string where = settings.host + ":" + std::to_string(settings.port);
  while (!broker_stop) {
    uint64_t connects_before = 0;
    {
      std::lock_guard lock(mutex);
      connects_before = status.connects;
    }
    session_accepted = false;
    int rc = Connect();
    while (rc == MOSQ_ERR_SUCCESS && !broker_stop) {
      rc = mosquitto_loop(mosq, kLoopTimeoutMs, 1);
      if (rc != MOSQ_ERR_SUCCESS) break;
      if (session_accepted) BeginSession();
      SendSubscriptionsAndMigrations();
      SendQueued();
    }
    if (broker_stop) break;
    OnDisconnect(rc);
    bool came_up = false;
    {
      std::lock_guard lock(mutex);
      came_up = status.connects != connects_before;
    }
    if (came_up) {
      backoff = initial;
    } else {
      CALM_LOG(kLogWarning, "MQTT broker " + where + " not reachable (" + ErrorText(rc) +
                                "); next attempt in " + std::to_string(backoff.count()) + " ms");
    }
    {
      std::unique_lock lock(mutex);
      scheduler_wake.wait_for(lock, backoff, [&] { return stopping; });
      if (stopping) break;
    }
    if (!came_up) backoff = std::min(backoff * 2, longest);
  }
  CleanStop();
}

// Connects with the MQTT 5 properties the bridge asks for; the TCP connect itself blocks.
int MqttBridge::State::Connect() {
  mosquitto_property* properties = nullptr;
  int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                        kMaxIncomingPacketBytes);
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_connect_bind_v5(mosq, settings.host.c_str(), settings.port, kKeepAliveSec,
                                   nullptr, properties);
  }
  mosquitto_property_free_all(&properties);
  return rc;
}

// Hands up to one batch of queued messages to the library once it has written the previous ones.
void MqttBridge::State::SendQueued() {
  {
    std::lock_guard lock(mutex);
    if (!broker_up) return;
  }
  if (mosquitto_want_write(mosq)) return;
  std::vector<OutgoingMessage> batch;
  {
    std::lock_guard lock(queue_mutex);
    batch = queue.Take(kSendBatch);
  }
  uint64_t sent = 0;
  for (const OutgoingMessage& message : batch) {
    const int rc = mosquitto_publish(mosq, nullptr, message.topic.c_str(),
                                     static_cast<int>(message.payload.size()),
                                     message.payload.data(), kQosPublish, message.retain);
    if (rc != MOSQ_ERR_SUCCESS) break;
    ++sent;
  }
  std::lock_guard lock(mutex);
  published += sent;
}

// Subscriptions asked for by the scheduler, and hand-overs of single-component configs found by
// OnMessage. A hand-over goes out before anything queued after it was found, so Home Assistant
// sees it before the device config that takes the entity over.
void MqttBridge::State::SendSubscriptionsAndMigrations() {
  std::vector<std::string> filters;
  std::vector<std::string> handed_over;
  {
    std::lock_guard lock(mutex);
    if (!broker_up) return;
    filters.swap(subscriptions);
    handed_over.swap(migrations);
  }
  for (const std::string& filter : filters) {
    mosquitto_subscribe(mosq, nullptr, filter.c_str(), kQosSubscribe);
  }
  const int length = static_cast<int>(std::strlen(kMigrateDiscoveryPayload));
  for (const std::string& topic : handed_over) {
    mosquitto_publish(mosq, nullptr, topic.c_str(), length, kMigrateDiscoveryPayload, kQosPublish,
                      true);
  }
  if (handed_over.empty()) return;
  {
    std::lock_guard lock(mutex);
    published += handed_over.size();
    tick_now = true;
  }
  scheduler_wake.notify_all();
}

// Runs inside the library's loop: it only records the outcome. Subscribing and publishing from
// inside a callback would nest the library's own locks in an order its other paths reverse.
void MqttBridge::State::OnConnect(int rc, const mosquitto_property* properties) {
  if (rc != 0) {
    CALM_LOG(kLogError, "MQTT broker " + settings.host + ":" + std::to_string(settings.port) +
                            " refused the connection: " + mosquitto_reason_string(rc));
    return;
  }
  // Absent properties mean no limit beyond the protocol's own.
  uint32_t packet_limit = 0;
  uint16_t receive_maximum = 0;
  mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &packet_limit, false);
  mosquitto_property_read_int16(properties, MQTT_PROP_RECEIVE_MAXIMUM, &receive_maximum, false);
  auto limit = [](uint64_t value) {
    return value == 0 ? std::string("none") : std::to_string(value);
  };
  CALM_LOG(kLogInfo, "MQTT broker accepted the session: packets to us at most " +
                         std::to_string(kMaxIncomingPacketBytes) + " bytes; its limits: packet " +
                         limit(packet_limit) + " bytes, receive maximum " + limit(receive_maximum));
  session_accepted = true;
}

// A session was accepted: subscribe again, announce the bridge and have everything published anew.
void MqttBridge::State::BeginSession() {
  session_accepted = false;
  if (settings.allow_set) {
    mosquitto_subscribe(mosq, nullptr, topics.SetFilter().c_str(), kQosSubscribe);
  }
  mosquitto_subscribe(mosq, nullptr, topics.GetFilter().c_str(), kQosSubscribe);
  if (settings.discovery) {
    mosquitto_subscribe(mosq, nullptr, topics.DiscoveryStatus().c_str(), kQosSubscribe);
  }
  const std::string bridge_state = topics.BridgeState();
  mosquitto_publish(mosq, nullptr, bridge_state.c_str(), static_cast<int>(std::strlen(kOnline)),
                    kOnline, kQosWill, true);
  {
    std::lock_guard lock(mutex);
    broker_up = true;
    ++status.connects;
    status.last_connect = WallSeconds();
    ++published;
    for (auto& [id, entry] : devices) {
      entry.discovered = false;
      entry.availability_sent = false;
      entry.force_state = true;
      entry.subscribed_at = {};
    }
    bridge_discovered = false;
    subscriptions.clear();
    migrations.clear();
    tick_now = true;
  }
  scheduler_wake.notify_all();
  CALM_LOG(kLogInfo, "MQTT connected to " + settings.host + ":" + std::to_string(settings.port) +
                         " as " + settings.client_id);
}

// Counts a loss once per session, whether the library reports it or the bridge ends it.
void MqttBridge::State::OnDisconnect(int rc) {
  {
    std::lock_guard lock(mutex);
    if (!broker_up) return;
    broker_up = false;
    ++status.losses;
    status.last_loss = WallSeconds();
  }
  const std::string where = settings.host + ":" + std::to_string(settings.port);
  if (rc == MOSQ_ERR_SUCCESS) {
    CALM_LOG(kLogInfo, "MQTT disconnected from " + where);
  } else {
    CALM_LOG(kLogWarning, "MQTT connection to " + where + " lost (" + ErrorText(rc) + ")");
  }
}

void MqttBridge::State::OnMessage(const struct mosquitto_message* message) {
  const std::string topic = message->topic != nullptr ? message->topic : "";
  const std::string_view payload(static_cast<const char*>(message->payload),
                                 message->payload != nullptr ? message->payloadlen : 0);
  if (settings.discovery && topic == topics.DiscoveryStatus()) {
    if (payload != kOnline) return;
    {
      std::lock_guard lock(mutex);
      for (auto& [id, entry] : devices) entry.discovered = false;
      bridge_discovered = false;
      tick_now = true;
    }
    scheduler_wake.notify_all();
    return;
  }
  if (settings.discovery) {
    if (const auto own = ParseOwnDiscoveryTopic(topics, topic)) {
      OnOwnDiscovery(*own, topic, payload);
      return;
    }
  }
  const auto command = ParseCommandTopic(topics, topic);
  if (!command) {
    CALM_LOG_LIMITED(kLogWarning,
                     "MQTT " + topic + ": ignored, not " + topics.base + "/<device id>/set or get");
    return;
  }
  Command queued{command->kind, command->device, {}};
  if (command->kind == DeviceCommand::Kind::Set) {
    // Not subscribed while read-only; a broker that delivers one anyway is not obeyed.
    if (!settings.allow_set) {
      CALM_LOG_LIMITED(kLogWarning, "MQTT " + topic + ": refused, [Mqtt] ALLOW_SET = 0");
      return;
    }
    ParsedWrite parsed = ParseSetPayload(payload);
    if (!parsed.error.empty()) {
      CALM_LOG_LIMITED(kLogWarning, "MQTT " + topic + ": payload ignored, " + parsed.error);
      return;
    }
    queued.items = std::move(parsed.items);
  }
  bool full = false;
  {
    std::lock_guard lock(mutex);
    full = commands.size() >= kMaxPendingCommands;
    if (!full) {
      commands.push_back(std::move(queued));
      tick_now = true;
    }
  }
  if (full) {
    CALM_LOG_LIMITED(kLogWarning, "MQTT " + topic + ": ignored, " +
                                      std::to_string(kMaxPendingCommands) +
                                      " commands already waiting");
    return;
  }
  scheduler_wake.notify_all();
}

// A retained discovery config of a device, from before or the bridge's own echo. Components the
// device no longer has are removed by its next config; a single-component config is handed over
// to the device config and then cleared.
void MqttBridge::State::OnOwnDiscovery(const OwnDiscoveryMessage& own, const std::string& topic,
                                       std::string_view payload) {
  if (payload.empty() || IsMigrationPayload(payload)) return;
  DiscoveryComponents stale;
  if (own.kind == OwnDiscoveryMessage::Kind::Device) {
    const DiscoveryComponents current =
        DeviceComponents(settings.registers, settings.register_map, settings.allow_set);
    for (auto& [component, platform] : PublishedComponents(payload)) {
      if (current.count(component) == 0) stale.emplace(component, std::move(platform));
    }
    if (stale.empty()) return;
  }
  {
    std::lock_guard lock(mutex);
    const auto found = devices.find(own.device);
    if (found == devices.end()) return;
    DeviceEntry& entry = found->second;
    if (own.kind == OwnDiscoveryMessage::Kind::Device) {
      entry.removed.insert(stale.begin(), stale.end());
    } else {
      if (std::find(entry.legacy.begin(), entry.legacy.end(), topic) != entry.legacy.end()) return;
      entry.legacy.push_back(topic);
      migrations.push_back(topic);
    }
    entry.discovered = false;
    tick_now = true;
  }
  scheduler_wake.notify_all();
}

// Publishes `offline` for every device announced online and for the bridge, and waits a little
// for the library to write it before disconnecting.
void MqttBridge::State::CleanStop() {
  std::vector<std::string> offline_topics;
  {
    std::lock_guard lock(mutex);
    if (!broker_up) return;
    for (const auto& [id, entry] : devices) {
      if (entry.availability_sent && entry.online)
        offline_topics.push_back(topics.Availability(id));
    }
  }
  offline_topics.push_back(topics.BridgeState());
  const int length = static_cast<int>(std::strlen(kOffline));
  for (const std::string& topic : offline_topics) {
    if (mosquitto_publish(mosq, nullptr, topic.c_str(), length, kOffline, kQosWill, true) !=
        MOSQ_ERR_SUCCESS) {
      break;
    }
  }
  const auto deadline = Clock::now() + kStopFlushTime;
  while (Clock::now() < deadline && mosquitto_want_write(mosq)) {
    if (mosquitto_loop(mosq, kLoopTimeoutMs, 1) != MOSQ_ERR_SUCCESS) break;
  }
  mosquitto_disconnect(mosq);
  mosquitto_loop(mosq, kLoopTimeoutMs, 1);
  OnDisconnect(MOSQ_ERR_SUCCESS);
}

// ----------------------------------------------------------------------------------------------
// Scheduler thread

void MqttBridge::State::SchedulerMain() {
  const auto period = std::chrono::milliseconds(settings.publish_period_ms);
  auto next_tick = Clock::now();
  std::unique_lock lock(mutex);
  while (!stopping) {
    auto wake_at = next_tick;
    if (settle_tick != Clock::time_point{} && settle_tick < wake_at) wake_at = settle_tick;
    scheduler_wake.wait_until(lock, wake_at, [&] { return stopping || tick_now; });
    if (stopping) break;
    const auto now = Clock::now();
    if (!tick_now && now < wake_at) continue;
    tick_now = false;
    if (settle_tick != Clock::time_point{} && settle_tick <= now) settle_tick = {};
    if (now >= next_tick) next_tick = now + period;
    lock.unlock();
    Tick(now);
    lock.lock();
    // Discovery that waited for room in the queue is tried again soon.
    const bool pending_discovery =
        broker_up && settings.discovery &&
        (!bridge_discovered || std::any_of(devices.begin(), devices.end(), [](const auto& item) {
          return item.second.online && !item.second.discovered;
        }));
    if (pending_discovery) next_tick = std::min(next_tick, Clock::now() + kDiscoveryRetry);
  }
}

void MqttBridge::State::Tick(const Clock::time_point now) {
  // Registry and device states first, without a bridge lock: the registry function takes the hub's
  // lock and GetDeviceState the relay's.
  struct Seen {
    std::shared_ptr<IDeviceRelay> relay;
    std::shared_ptr<IDispatcher> dispatcher;
    bool online = false;
  };
  // In a cluster, the devices another node owns: neither published nor announced offline here.
  std::unordered_map<DeviceId, std::string> elsewhere;
  std::unordered_map<DeviceId, Seen> seen;
  DeviceRegistry copy;
  try {
    copy = registry ? registry() : DeviceRegistry{};
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("MQTT: registry copy failed: ") + error.what());
  }
  for (auto& [id, relay] : copy) {
    if (!relay) continue;
    const DeviceRelayState state = relay->GetDeviceState();
    if (state.protocol != kCalmnestProtocol || !state.dispatcher) continue;
    seen[id] = Seen{relay, state.dispatcher, IsOnline(state)};
  }
  copy.clear();
  if (other_owner) {
    std::vector<DeviceId> asked;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, entry] : devices) {
        if (entry.online) asked.push_back(id);
      }
      for (const Command& command : commands) asked.push_back(command.device);
    }
    for (const auto& [id, device] : seen) {
      if (device.online) asked.push_back(id);
    }
    for (const DeviceId& id : asked) {
      if (elsewhere.count(id) != 0) continue;
      if (auto owner = other_owner(id)) elsewhere.emplace(id, std::move(*owner));
    }
    for (const auto& [id, owner] : elsewhere) {
      const auto found = seen.find(id);
      if (found != seen.end()) found->second.online = false;
    }
  }

  std::vector<OutgoingMessage> messages;
  std::vector<Job> new_jobs;
  std::vector<std::string> absent_devices;  // the command topics of devices not connected
  std::string behind_text;
  {
    std::lock_guard lock(mutex);
    // Admission and loss.
    for (auto& [id, device] : seen) {
      if (!device.online) continue;
      DeviceEntry& entry = devices[id];
      if (!entry.online) {
        entry.online = true;
        entry.availability_sent = false;
        entry.force_state = true;
        entry.next_read = now;
      }
    }
    for (auto& [id, entry] : devices) {
      const auto found = seen.find(id);
      const bool online = found != seen.end() && found->second.online;
      entry.relay = online ? found->second.relay : nullptr;
      if (entry.online && !online) {
        entry.online = false;
        const auto owner = elsewhere.find(id);
        if (owner != elsewhere.end()) {
          // The owner publishes it now, its availability included.
          CALM_LOG(kLogInfo,
                   "MQTT: device " + id.Label() + " is published by node " + owner->second);
          // Its discovery now names the owner's bridge state; back here it is sent again.
          entry.discovered = false;
        } else {
          if (broker_up && entry.availability_sent) {
            messages.push_back({topics.Availability(id), kOffline, true, false});
          }
          CALM_LOG(kLogInfo, "MQTT: device " + id.Label() + " offline");
        }
        entry.availability_sent = false;
      }
    }
    // Commands from the broker.
    while (!commands.empty()) {
      Command command = std::move(commands.front());
      commands.pop_front();
      const auto found = seen.find(command.device);
      const std::string topic = topics.base + "/" + DeviceIdHex(command.device) +
                                (command.kind == DeviceCommand::Kind::Set ? "/set" : "/get");
      if (found == seen.end() || !found->second.online) {
        // The node that owns the device takes the command from the broker as well.
        if (elsewhere.count(command.device) == 0) {
          absent_devices.push_back(topic);
        }
        continue;
      }
      if (command.kind == DeviceCommand::Kind::Set) {
        new_jobs.push_back(Job{Job::Kind::Write, command.device, found->second.relay,
                               found->second.dispatcher, std::move(command.items)});
      } else {
        DeviceEntry& entry = devices[command.device];
        entry.force_state = true;
        entry.next_read = now;
      }
    }
    if (broker_up) {
      size_t room = 0;
      {
        std::lock_guard queue_lock(queue_mutex);
        room = queue.Size() < kDiscoveryRoom ? kDiscoveryRoom - queue.Size() : 0;
      }
      size_t behind = 0;
      if (settings.discovery && !bridge_discovered) {
        messages.push_back(
            {topics.BridgeDiscoveryConfig(), BridgeDiscoveryPayload(topics, origin), true, false});
        bridge_discovered = true;
      }
      for (auto& [id, entry] : devices) {
        if (!entry.online) continue;
        if (entry.reading && now >= entry.next_read) ++behind;
        if (settings.discovery && !entry.discovered) {
          if (entry.subscribed_at == Clock::time_point{}) {
            entry.subscribed_at = now;
            for (std::string& filter : topics.OwnDiscoveryFilters(id)) {
              subscriptions.push_back(std::move(filter));
            }
          }
          const size_t needed = 1 + entry.legacy.size();
          if (room < needed || now < entry.subscribed_at + kRetainedSettle) continue;
          messages.push_back(
              {topics.DeviceDiscoveryConfig(id),
               DeviceDiscoveryPayload(topics, origin, id, settings.registers, settings.register_map,
                                      settings.allow_set, entry.removed),
               true, false});
          for (std::string& legacy : entry.legacy) messages.push_back({legacy, "", true, false});
          entry.legacy.clear();
          entry.removed.clear();
          room -= needed;
          entry.discovered = true;
        }
        if (!entry.availability_sent) {
          messages.push_back({topics.Availability(id), kOnline, true, false});
          entry.availability_sent = true;
        }
        if (!entry.reading && now >= entry.next_read) {
          entry.reading = true;
          entry.next_read = now + std::chrono::milliseconds(settings.publish_period_ms);
          const Seen& device = seen[id];
          new_jobs.push_back(Job{Job::Kind::Read, id, device.relay, device.dispatcher, {}});
        }
      }
      if (behind > 0 &&
          (behind_warned == Clock::time_point{} || now - behind_warned >= kBehindWarningInterval)) {
        behind_warned = now;
        behind_text = "MQTT: " + std::to_string(behind) +
                      " devices are due for a new read before their last one is done; their "
                      "states go out less often than every PUBLISH_PERIOD_MS=" +
                      std::to_string(settings.publish_period_ms) +
                      ". With many devices, raise [Mqtt] READERS (now " +
                      std::to_string(settings.readers) + ") or PUBLISH_PERIOD_MS";
      }
    }
  }
  if (!behind_text.empty()) CALM_LOG(kLogWarning, behind_text);
  // Discovery and availability are queued before the readers see the jobs, so a device's state
  // never goes out ahead of them.
  for (OutgoingMessage& message : messages) Enqueue(std::move(message));
  // One kind of line whichever device the command named, so that commands for random ids cannot
  // flood the log.
  for (const std::string& topic : absent_devices) {
    CALM_LOG_LIMITED(kLogWarning, "MQTT " + topic + ": ignored, device not connected");
  }
  if (new_jobs.empty()) return;
  {
    std::lock_guard lock(mutex);
    for (Job& job : new_jobs) jobs.push_back(std::move(job));
  }
  jobs_ready.notify_all();
}

// ----------------------------------------------------------------------------------------------
// Reader threads

void MqttBridge::State::ReaderMain() {
  std::unique_lock lock(mutex);
  while (true) {
    jobs_ready.wait(lock, [&] { return stopping || !jobs.empty(); });
    if (stopping) return;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    try {
      if (job.kind == Job::Kind::Read) {
        RunRead(job);
      } else {
        RunWrite(job);
      }
    } catch (const std::exception& error) {
      CALM_LOG(kLogError,
               "MQTT: register job for device " + job.device.Label() + " failed: " + error.what());
    }
    job = Job{};
    lock.lock();
  }
}

void MqttBridge::State::RunRead(Job& job) {
  const std::vector<uint16_t>& addresses = settings.registers;
  bool check_fits = false;
  {
    std::lock_guard lock(mutex);
    auto& entry = devices[job.device];
    check_fits = !entry.fits_checked;
    entry.fits_checked = true;
  }
  std::vector<uint16_t> request(addresses);
  if (check_fits && !job.dispatcher->FitsUpdatePeriod({request.data(), request.size()},
                                                      settings.publish_period_ms)) {
    CALM_LOG(kLogWarning, "MQTT: the " + std::to_string(addresses.size()) +
                              " registers of device " + job.device.Label() +
                              " cannot be read within PUBLISH_PERIOD_MS=" +
                              std::to_string(settings.publish_period_ms) +
                              "; its state is published as often as the reads allow");
  }
  std::vector<uint16_t> values =
      job.dispatcher->ReadRegisterValues({request.data(), request.size()});
  // Values of a device that went away meanwhile are not fresh: keep the last published ones.
  const bool still_online = job.relay && IsOnline(job.relay->GetDeviceState());
  std::optional<OutgoingMessage> message;
  {
    std::lock_guard lock(mutex);
    auto& entry = devices[job.device];
    entry.reading = false;
    if (still_online && entry.online && values.size() == addresses.size() && broker_up) {
      if (entry.force_state || !entry.last_values || *entry.last_values != values) {
        message =
            OutgoingMessage{topics.State(job.device), StatePayload(addresses, values), true, true};
        entry.last_values = values;
        entry.force_state = false;
        entry.published_count = static_cast<uint16_t>(addresses.size());
      }
    }
  }
  job.dispatcher.reset();
  job.relay.reset();
  if (message) Enqueue(std::move(*message));
}

void MqttBridge::State::RunWrite(Job& job) {
  const size_t count = job.items.size();
  const std::string audit = DescribeRegisterWrite("mqtt", job.device, job.items);
  if (!job.dispatcher->SendRegisterItems(std::move(job.items))) {
    CALM_LOG(kLogWarning, "MQTT: write of " + std::to_string(count) + " registers to device " +
                              job.device.Label() + " was not sent");
    return;
  }
  CALM_LOG(kLogInfo, audit);
}

// ----------------------------------------------------------------------------------------------
// MqttBridge

MqttBridge::MqttBridge(std::string settings_path, RegistryFn registry)
    : m_state(std::make_unique<State>()) {
  m_state->settings_path = std::move(settings_path);
  m_state->registry = std::move(registry);
}

MqttBridge::~MqttBridge() { Stop(); }

void MqttBridge::SetCluster(std::string node, OtherOwnerFn other_owner) {
  std::lock_guard lock(m_state->mutex);
  if (m_state->started) return;
  m_state->node = std::move(node);
  m_state->other_owner = std::move(other_owner);
}

void MqttBridge::SetOrigin(std::string sw_version, std::string status_page_url) {
  std::lock_guard lock(m_state->mutex);
  if (m_state->started) return;
  m_state->origin = DiscoveryOrigin{std::move(sw_version), std::move(status_page_url)};
}

bool MqttBridge::Start() {
  State& s = *m_state;
  {
    std::lock_guard lock(s.mutex);
    if (s.started) return true;
  }
  const LoadedMqttSettings loaded = ReadMqttSettings(s.settings_path);
  if (const std::string problem = DescribeDefaultsInForce(loaded); !problem.empty()) {
    CALM_LOG(kLogError, problem);
  }
  for (const std::string& error : loaded.map_errors) {
    CALM_LOG(kLogError, "[Mqtt] REGISTER_MAP " + error + "; its registers stay generic sensors");
  }
  s.settings = loaded.settings;
  if (!s.settings.status_page_url.empty()) s.origin.status_page_url = s.settings.status_page_url;
  if (!s.settings.Enabled()) {
    CALM_LOG(kLogInfo, "MQTT off ([Mqtt] HOST is empty)");
    return true;
  }
  s.topics = MqttTopics{s.settings.base_topic, s.settings.discovery_prefix, s.node};
  // Nodes of a cluster on one host would take each other's session with the host's default id.
  if (!s.node.empty() && s.settings.client_id == DefaultClientId()) {
    s.settings.client_id = "calmnest-" + s.node;
  }

  InitLibrary();
  s.mosq = mosquitto_new(s.settings.client_id.c_str(), true, &s);
  if (s.mosq == nullptr) {
    CALM_LOG(kLogError, "MQTT client could not be created: " + std::string(std::strerror(errno)));
    return false;
  }
  auto fail = [&](const std::string& what, int rc) {
    CALM_LOG(kLogError, "MQTT " + what + ": " + ErrorText(rc));
    mosquitto_destroy(s.mosq);
    s.mosq = nullptr;
    return false;
  };
  mosquitto_int_option(s.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(s.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (!s.settings.username.empty()) {
    const int rc = mosquitto_username_pw_set(
        s.mosq, s.settings.username.c_str(),
        s.settings.password.empty() ? nullptr : s.settings.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return fail("credentials not accepted", rc);
  }
  if (s.settings.tls) {
    const bool own_ca = !s.settings.ca_file.empty();
    const int rc =
        mosquitto_tls_set(s.mosq, own_ca ? s.settings.ca_file.c_str() : nullptr,
                          own_ca ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      return fail("TLS set-up failed (CA_FILE " + s.settings.ca_file + ")", rc);
  }
  const std::string will_topic = s.topics.BridgeState();
  if (const int rc =
          mosquitto_will_set(s.mosq, will_topic.c_str(), static_cast<int>(std::strlen(kOffline)),
                             kOffline, kQosWill, true);
      rc != MOSQ_ERR_SUCCESS) {
    return fail("will not accepted", rc);
  }
  mosquitto_connect_v5_callback_set(
      s.mosq, [](struct mosquitto*, void* self, int rc, int, const mosquitto_property* properties) {
        static_cast<State*>(self)->OnConnect(rc, properties);
      });
  mosquitto_disconnect_callback_set(s.mosq, [](struct mosquitto*, void* self, int rc) {
    static_cast<State*>(self)->OnDisconnect(rc);
  });
  mosquitto_message_callback_set(
      s.mosq, [](struct mosquitto*, void* self, const struct mosquitto_message* message) {
        static_cast<State*>(self)->OnMessage(message);
      });

  {
    std::lock_guard lock(s.mutex);
    s.started = true;
    s.stopping = false;
  }
  s.broker_stop = false;
  s.broker_thread = std::thread([&s] { s.BrokerMain(); });
  s.scheduler_thread = std::thread([&s] { s.SchedulerMain(); });
  // Reads block for the device's pacing pauses, so several devices are read at once.
  for (uint32_t i = 0; i < s.settings.readers; ++i) {
    s.readers.emplace_back([&s] { s.ReaderMain(); });
  }

  std::string registers_text = std::to_string(s.settings.registers.size()) + " registers";
  if (!s.settings.register_map_file.empty()) {
    registers_text += " (" + std::to_string(s.settings.register_map.entries.size()) +
                      " map entries from " + s.settings.register_map_file + ")";
  }
  CALM_LOG(kLogInfo,
           "MQTT bridge to " + s.settings.host + ":" + std::to_string(s.settings.port) +
               (s.settings.tls ? " (TLS)" : "") + ", base topic " + s.settings.base_topic + ", " +
               registers_text + " every " + std::to_string(s.settings.publish_period_ms) +
               " ms by " + std::to_string(s.settings.readers) + " readers, discovery " +
               (s.settings.discovery ? "on under " + s.settings.discovery_prefix : "off") +
               (s.settings.allow_set ? ", set on" : ", set off (ALLOW_SET = 0: read-only)"));
  return true;
}

void MqttBridge::Stop() {
  State& s = *m_state;
  {
    std::lock_guard lock(s.mutex);
    if (!s.started) return;
    s.stopping = true;
  }
  s.scheduler_wake.notify_all();
  s.jobs_ready.notify_all();
  if (s.scheduler_thread.joinable()) s.scheduler_thread.join();
  for (std::thread& reader : s.readers) {
    if (reader.joinable()) reader.join();
  }
  s.readers.clear();
  // The broker thread sends `offline` last, after every reader has finished.
  s.broker_stop = true;
  if (s.broker_thread.joinable()) s.broker_thread.join();
  if (s.mosq != nullptr) {
    mosquitto_destroy(s.mosq);
    s.mosq = nullptr;
  }
  std::lock_guard lock(s.mutex);
  s.started = false;
  s.broker_up = false;
  s.jobs.clear();
  s.commands.clear();
  for (auto& [id, entry] : s.devices) {
    entry.relay.reset();
    entry.online = false;
    entry.published_count = 0;
  }
}

void MqttBridge::OnDeviceConnected(const DeviceRecord&) {
  State& s = *m_state;
  {
    std::lock_guard lock(s.mutex);
    if (!s.started || s.stopping) return;
    s.tick_now = true;
    s.settle_tick = Clock::now() + kAdmissionSettle;
  }
  s.scheduler_wake.notify_all();
}

MqttStatus MqttBridge::GetStatus() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->status;
}

uint16_t MqttBridge::GetRegisterCount(const DeviceId& device) const {
  std::lock_guard lock(m_state->mutex);
  const auto found = m_state->devices.find(device);
  return found == m_state->devices.end() ? 0 : found->second.published_count;
}

MqttCounters MqttBridge::GetCounters() const {
  MqttCounters counters;
  {
    std::lock_guard lock(m_state->mutex);
    counters.enabled = m_state->started;
    counters.connected = m_state->broker_up;
    counters.published = m_state->published;
  }
  std::lock_guard lock(m_state->queue_mutex);
  counters.dropped = m_state->queue.Dropped();
  return counters;
}

}  // namespace calm_nest::rest_api
