#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "calm_nest/auth_worker.h"
#include "calm_nest/cluster.h"
#include "calm_nest/i_device_relay.h"
#include "calm_nest/network/i_rest_api.h"
#include "calm_nest/object.h"
#include "fake_external_client.h"
#include "fake_relay.h"

namespace calm_nest::test {

// A fake connection with its own peer address, so that several clients of one device get records
// of their own in the hub's history.
class PeerConnection : public FakeExternalClient {
 public:
  PeerConnection(std::string ip, uint16_t port) : m_ip(std::move(ip)), m_port(port) {}
  std::string GetIp() override { return m_ip; }
  std::string GetPeerInfo() override { return m_ip + ":" + std::to_string(m_port); }
  void PrintParameters(std::ostream& out) override { out << "peer " << GetPeerInfo(); }
  void MarkAuthenticated() override { ++m_authenticated; }
  // How often the hub told the network layer this peer was admitted.
  int AuthenticatedCount() const { return m_authenticated; }

 private:
  const std::string m_ip;
  const uint16_t m_port;
  std::atomic<int> m_authenticated{0};
};

// An authentication worker whose reports the test makes. Like the real worker it watches its
// connection until it reports a device or a client (then it lets the connection go) and reports
// the connection's disconnection, which the fake connection delivers on its own thread.
// m_mutex guards the callbacks and the connection; callbacks run without it.
class FakeAuthWorker : public BaseObject,
                       public IAuthWorker,
                       public std::enable_shared_from_this<FakeAuthWorker> {
 public:
  ~FakeAuthWorker() override {
    if (m_client) m_client->ResetCallbacks();
  }

  void SetHubCallbacks(DisconnectedCallback on_disconnected, ClientCallback on_client,
                       DeviceCallback on_device, AuthRequestCallback on_auth_request) override {
    std::lock_guard lock(m_mutex);
    m_on_disconnected = std::move(on_disconnected);
    m_on_client = std::move(on_client);
    m_on_device = std::move(on_device);
    m_on_auth_request = std::move(on_auth_request);
  }
  void SetAnswerDelay(AnswerDelayCallback on_answer_delay) override {
    std::lock_guard lock(m_mutex);
    m_on_answer_delay = std::move(on_answer_delay);
  }
  void ResetHubCallbacks() override {
    std::lock_guard lock(m_mutex);
    m_on_answer_delay = nullptr;
    m_on_disconnected = nullptr;
    m_on_client = nullptr;
    m_on_device = nullptr;
    m_on_auth_request = nullptr;
    ++m_resets;
  }
  void SetExternalClient(std::shared_ptr<IExternalClient> client) override {
    if (!client) return;
    {
      std::lock_guard lock(m_mutex);
      if (m_client) return;
      m_client = client;
    }
    std::weak_ptr<FakeAuthWorker> weak = weak_from_this();
    client->SetCallbacks({},
                         [weak] {
                           if (auto self = weak.lock()) self->ReportDisconnected();
                         },
                         {}, {}, {});
  }

  // Test side: the worker's reports, made on the caller's thread.
  void ReportDevice(const DeviceInfo& info) {
    Detach();
    if (auto callback = Copy(m_on_device)) callback(info);
  }
  void ReportClient(const ClientInfo& info) {
    Detach();
    if (auto callback = Copy(m_on_client)) callback(info);
  }
  void ReportDisconnected() {
    if (auto callback = Copy(m_on_disconnected)) callback();
  }
  std::optional<AuthRequestResult> Ask(const AuthRequestInfo& info) {
    {
      std::lock_guard lock(m_mutex);
      m_asked = info;
    }
    if (auto callback = Copy(m_on_auth_request)) return callback(info);
    return std::nullopt;
  }
  // The hub's answers to deferred requests with their delays, asked like the real worker asks.
  void CompleteAuthRequest(AuthRequestResult result) override {
    std::chrono::milliseconds delay{0};
    if (result == AuthRequestResult::WrongPassword) {
      if (auto callback = Copy(m_on_answer_delay)) delay = callback(Copy(m_asked));
    }
    std::lock_guard lock(m_mutex);
    m_completed.emplace_back(result, delay);
  }
  std::vector<std::pair<AuthRequestResult, std::chrono::milliseconds>> Completed() {
    std::lock_guard lock(m_mutex);
    return m_completed;
  }
  // Asks like the real worker does after a wrong password: the answer and how long it is held.
  std::pair<std::optional<AuthRequestResult>, std::chrono::milliseconds> AskTimed(
      const AuthRequestInfo& info) {
    const auto result = Ask(info);
    std::chrono::milliseconds delay{0};
    if (result == AuthRequestResult::WrongPassword) {
      if (auto callback = Copy(m_on_answer_delay)) delay = callback(info);
    }
    return {result, delay};
  }
  // The callbacks as the hub installed them, to call them after the hub reset them.
  DeviceCallback DeviceReport() { return Copy(m_on_device); }
  AuthRequestCallback AuthRequest() { return Copy(m_on_auth_request); }

  std::shared_ptr<IExternalClient> Client() {
    std::lock_guard lock(m_mutex);
    return m_client;
  }
  bool HasCallbacks() {
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_on_device);
  }
  int Resets() {
    std::lock_guard lock(m_mutex);
    return m_resets;
  }

 private:
  template <typename Callback>
  Callback Copy(const Callback& callback) {
    std::lock_guard lock(m_mutex);
    return callback;
  }
  void Detach() {
    std::shared_ptr<IExternalClient> client;
    {
      std::lock_guard lock(m_mutex);
      client = std::move(m_client);
    }
    if (client) client->ResetCallbacks();
  }

  std::mutex m_mutex;
  DisconnectedCallback m_on_disconnected;     // guarded by m_mutex
  ClientCallback m_on_client;                 // guarded by m_mutex
  DeviceCallback m_on_device;                 // guarded by m_mutex
  AuthRequestCallback m_on_auth_request;      // guarded by m_mutex
  AnswerDelayCallback m_on_answer_delay;      // guarded by m_mutex
  std::shared_ptr<IExternalClient> m_client;  // guarded by m_mutex
  int m_resets = 0;                           // guarded by m_mutex
  AuthRequestInfo m_asked;                    // guarded by m_mutex
  std::vector<std::pair<AuthRequestResult, std::chrono::milliseconds>> m_completed;  // m_mutex
};

// Receives the device records the hub hands to the REST API object. m_mutex guards them.
class FakeDeviceListener : public IDeviceListener {
 public:
  void OnDeviceConnected(DeviceRecord record) override {
    std::lock_guard lock(m_mutex);
    m_records.push_back(std::move(record));
  }
  std::vector<DeviceRecord> Records() {
    std::lock_guard lock(m_mutex);
    return m_records;
  }

 private:
  std::mutex m_mutex;
  std::vector<DeviceRecord> m_records;  // guarded by m_mutex
};

// The REST API object with fixed statistics. It remembers whether the registry came before Start
// and which device a register count was asked for. m_mutex guards the records.
class FakeRestApi : public BaseObject, public IRestApi {
 public:
  static constexpr MqttStatus kStatus{7, 3, 1700000000, 1600000000};
  static constexpr uint64_t kHttpRate = 42;
  static constexpr uint16_t kRegisterCount = 9;

  explicit FakeRestApi(bool starts) : m_starts(starts) {}

  bool Start() override {
    std::lock_guard lock(m_mutex);
    m_started = true;
    return m_starts;
  }
  void Stop() override {}
  std::shared_ptr<IDeviceListener> GetDeviceListener() override { return m_listener; }
  void SetDeviceRegistry(std::function<DeviceRegistry()> registry) override {
    std::lock_guard lock(m_mutex);
    m_registry = std::move(registry);
    m_registry_before_start = !m_started;
  }
  MqttStatus GetMqttStatus() override { return kStatus; }
  uint64_t GetHttpRequestRate() override { return kHttpRate; }
  uint16_t GetMqttRegisterCount(DeviceId device) override {
    std::lock_guard lock(m_mutex);
    m_asked = device;
    return kRegisterCount;
  }

  std::vector<DeviceRecord> Records() { return m_listener->Records(); }
  DeviceRegistry Registry() {
    std::function<DeviceRegistry()> registry;
    {
      std::lock_guard lock(m_mutex);
      registry = m_registry;
    }
    return registry ? registry() : DeviceRegistry{};
  }
  bool RegistryBeforeStart() {
    std::lock_guard lock(m_mutex);
    return m_registry_before_start;
  }
  std::optional<DeviceId> Asked() {
    std::lock_guard lock(m_mutex);
    return m_asked;
  }

 private:
  const bool m_starts;
  const std::shared_ptr<FakeDeviceListener> m_listener = std::make_shared<FakeDeviceListener>();
  std::mutex m_mutex;
  std::function<DeviceRegistry()> m_registry;  // guarded by m_mutex
  bool m_started = false;                      // guarded by m_mutex
  bool m_registry_before_start = false;        // guarded by m_mutex
  std::optional<DeviceId> m_asked;             // guarded by m_mutex
};

// The cluster as the hub sees it: the claim of another node that the test sets, the clients
// handed over for it, the admissions asked of its owner (answered when the test says) and the
// verdict on a moving device's pin. m_mutex guards everything; callbacks run without it.
class FakeCluster : public BaseObject, public ICluster {
 public:
  StartResult Start(ClusterHooks) override { return StartResult::Started; }
  void Stop() override {}
  std::string NodeName() override { return "node-b"; }
  std::optional<RemoteDevice> FindRemote(const DeviceId& device) override {
    std::lock_guard lock(m_mutex);
    if (!m_remote || device != m_remote_device) return std::nullopt;
    return m_remote;
  }
  void ClaimDevice(const DeviceId&, std::string_view, const std::string&,
                   std::weak_ptr<IExternalClient>) override {}
  bool AttachRemoteClient(const DeviceId& device, ClientConnectInfo info,
                          const std::string& client_ip) override {
    std::lock_guard lock(m_mutex);
    if (!m_accepts) return false;
    m_attached.push_back({device, std::move(info), client_ip});
    return true;
  }
  void AdmitRemoteClient(const DeviceId& device, const std::vector<uint8_t>& password,
                         const std::string& client_ip,
                         std::function<void(RemoteAdmission)> done) override {
    std::lock_guard lock(m_mutex);
    m_admissions.push_back({device, password, client_ip, std::move(done)});
  }
  void VerifyDevicePin(const DeviceId&, const std::string& password_digest,
                       std::function<void(DevicePinVerdict, const std::string&)> done) override {
    std::string node;
    DevicePinVerdict verdict = DevicePinVerdict::Free;
    {
      std::lock_guard lock(m_mutex);
      m_pin_digests.push_back(password_digest);
      if (m_remote) node = m_remote->node;
      verdict = m_pin_verdict;
    }
    done(verdict, node);
  }

  // Test side.
  struct Attached {
    DeviceId device;
    ClientConnectInfo info;
    std::string client_ip;
  };
  struct Admission {
    DeviceId device;
    std::vector<uint8_t> password;
    std::string client_ip;
    std::function<void(RemoteAdmission)> done;
  };
  void SetRemote(const DeviceId& device, const std::string& node, std::string_view protocol) {
    std::lock_guard lock(m_mutex);
    m_remote_device = device;
    m_remote = RemoteDevice{node, std::string(protocol)};
  }
  void SetPinVerdict(DevicePinVerdict verdict) {
    std::lock_guard lock(m_mutex);
    m_pin_verdict = verdict;
  }
  std::vector<std::string> PinDigests() {
    std::lock_guard lock(m_mutex);
    return m_pin_digests;
  }
  size_t AdmissionCount() {
    std::lock_guard lock(m_mutex);
    return m_admissions.size();
  }
  Admission TakeAdmission() {
    std::lock_guard lock(m_mutex);
    Admission first = std::move(m_admissions.front());
    m_admissions.erase(m_admissions.begin());
    return first;
  }
  // Whether AttachRemoteClient takes the connection (false: NATS unreachable).
  void SetAccepts(bool accepts) {
    std::lock_guard lock(m_mutex);
    m_accepts = accepts;
  }
  std::vector<Attached> AttachedClients() {
    std::lock_guard lock(m_mutex);
    return m_attached;
  }

 private:
  std::mutex m_mutex;
  DeviceId m_remote_device;
  std::optional<RemoteDevice> m_remote;
  bool m_accepts = true;
  std::vector<Attached> m_attached;
  std::vector<Admission> m_admissions;
  DevicePinVerdict m_pin_verdict = DevicePinVerdict::Free;
  std::vector<std::string> m_pin_digests;
};

}  // namespace calm_nest::test
