#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calm_nest/auth_worker.h"
#include "calm_nest/cluster.h"
#include "calm_nest/i_connection_hub.h"
#include "calm_nest/i_device_relay.h"
#include "calm_nest/network/i_rest_api.h"
#include "calm_nest/object.h"
#include "calm_nest/object_ids.h"
#include "communication_gate.h"
#include "device_history.h"
#include "history_store.h"
#include "identity_limits.h"
#include "identity_settings.h"
#include "modbus_settings.h"

namespace calm_nest::connection_hub {

inline constexpr std::string_view kConnectionHubId = object_ids::kConnectionHub;
inline constexpr std::string_view kAuthWorkerId = object_ids::kCalmnestAuthWorker;
inline constexpr std::string_view kModbusRegistrationWorkerId =
    object_ids::kModbusRegistrationWorker;
inline constexpr std::string_view kDeviceRelayId = object_ids::kDeviceRelay;
inline constexpr std::string_view kRestApiId = object_ids::kRestApi;
inline constexpr std::string_view kClusterId = object_ids::kNatsCluster;
inline constexpr const char* kSettingsFile = "settings.ini";

// The start object: four gates for devices and clients (plain and TLS), an authentication worker
// per accepted connection, one device relay per device identifier, the device history and journal,
// and a periodic check for lost peers and connections that never authenticated.
//
// Ownership: the core owns the hub. The hub owns its gates, the pending workers (each until a pool
// task releases it) and the relays. Workers, timers and pool tasks hold the hub weakly.
//
// Threads: Start and Stop on the launcher's main thread; the gate handlers on the network threads
// under the gate's lock; the worker callbacks on the workers' strands; CheckConnections on the
// first pool (timer); ReleaseAuthWorker on the second pool; the getters on the dashboard's timer.
//
// The history is also kept in the database: the handlers that change it hand the changes to the
// history store when they return, outside m_mutex (PublishOnExit).
//
// Locks: m_mutex guards the state, the pending table, the registry, the history and the journal.
// Order: gate, then m_publish_mutex, then hub, then a relay's or a worker's own lock; the history
// store is called under m_publish_mutex only. The hub never takes a gate lock
// while holding m_mutex, never closes a connection under it, and drops workers and relays only
// after releasing it.
class ConnectionHub : public BaseObject,
                      public IBootObject,
                      public IConnectionHub,
                      public std::enable_shared_from_this<ConnectionHub> {
 public:
  enum State : int32_t { MS_STOPPED = 0, MS_STARTED = 1 };

  ConnectionHub() = default;
  ~ConnectionHub() override;

  ConnectionHub(const ConnectionHub&) = delete;
  ConnectionHub& operator=(const ConnectionHub&) = delete;

  bool Start() override;
  void Stop() override;

  DeviceRegistry GetDevices() override;
  std::string GetJournal() override;
  std::tm GetLocalTime() override;
  History GetDeviceHistory() override;
  MqttStatus GetMqttStatus() override;
  uint64_t GetHttpRequestRate() override;
  uint16_t GetMqttRegisterCount(DeviceId device_id) override;
  HubAuthFailures GetAuthFailures() override;
  HubConnectionCounters GetConnectionCounters() override;
  // The history store's and the cluster's state, without the hub lock.
  HubHealth GetHealth() override;
  std::optional<DeviceRecord> GetDeviceRecord(DeviceId device_id) override;
  bool ClearDevicePin(DeviceId device_id) override;
  // Reads the database on the caller's thread, without the hub lock.
  JournalPage ReadJournal(const JournalQuery& query) override;
  // The cluster's local copy, without the hub lock (connection_hub_views.cpp).
  ClusterView GetClusterView(bool with_devices) override;
  std::optional<std::string> GetOtherOwner(DeviceId device) override;

  // Gate handlers.
  void OnNewDeviceConnection(std::shared_ptr<IExternalClient> connection);
  void OnNewClientConnection(std::shared_ptr<IExternalClient> connection);
  // Modbus TCP gates: devices register with the Calmnest device frame; clients of a mapped port
  // reach `device` when their address is allowed.
  void OnNewModbusDeviceConnection(std::shared_ptr<IExternalClient> connection);
  void OnNewModbusClientConnection(std::shared_ptr<IExternalClient> connection,
                                   const DeviceId& device);

 private:
  using Weak = std::weak_ptr<ConnectionHub>;
  void CountRefusal(operation_log::ClientRefusal reason);
  void CountRefusal(operation_log::DeviceRefusal reason);
  using Clock = std::chrono::steady_clock;

  struct PendingAuth {
    // Cleared once the connection has been handed to a relay, so the time-out never closes it.
    std::shared_ptr<IExternalClient> connection;
    std::shared_ptr<IAuthWorker> worker;
    Clock::time_point started;
    // How long the worker holds back its answer to the wrong password it just reported.
    std::chrono::milliseconds answer_delay{0};
  };

  // Hands an accepted connection to a new authentication worker (the Modbus registration worker
  // for Modbus device gates); `gate_text` names the gate in the journal.
  void OnNewConnection(std::shared_ptr<IExternalClient> connection, const char* gate_text,
                       bool modbus_registration);
  void OnAuthWorkerDisconnected(uint64_t id);
  void OnNewClient(uint64_t id, const IAuthWorker::ClientInfo& info);
  void OnNewDevice(uint64_t id, const IAuthWorker::DeviceInfo& info);
  IAuthWorker::AuthRequestResult OnAuthRequest(uint64_t id,
                                               const IAuthWorker::AuthRequestInfo& info);
  // The answer to a client's request, Deferred when its device's owner is another node, which is
  // then asked (OnAuthRequest) and answers through OnRemoteAdmission. Caller holds m_mutex.
  IAuthWorker::AuthRequestResult JudgeAuthRequest(uint64_t id,
                                                  const IAuthWorker::AuthRequestInfo& info);
  // The owner's verdict on a deferred request, counted and journaled as a local one (a wrong
  // password brakes the client's address here) and handed to the waiting worker. On a cluster
  // or timer thread, without m_mutex.
  void OnRemoteAdmission(uint64_t id, const IAuthWorker::AuthRequestInfo& info,
                         RemoteAdmission verdict);
  // The refusals of a client's request, logged, counted and journaled; caller holds m_mutex.
  void JournalClientRefusal(const IAuthWorker::AuthRequestInfo& info, const std::string& log_reason,
                            const std::string& journal_reason);
  IAuthWorker::AuthRequestResult RefuseStopped(uint64_t id,
                                               const IAuthWorker::AuthRequestInfo& info);
  IAuthWorker::AuthRequestResult RefuseDeviceNotConnected(uint64_t id,
                                                          const IAuthWorker::AuthRequestInfo& info);
  IAuthWorker::AuthRequestResult RefuseWrongPassword(uint64_t id,
                                                     const IAuthWorker::AuthRequestInfo& info);
  // A device whose id another node's live claim holds: admitted once the cluster found its
  // password the claim's (or the claim unpinned), refused otherwise. On the cluster's hash pool or
  // the caller's thread, without m_mutex.
  void OnDevicePinVerified(uint64_t id, const IAuthWorker::DeviceInfo& info,
                           const std::string& digest, DevicePinVerdict verdict,
                           const std::string& node);
  // The device's admission proper: its relay, history and claim. Caller holds `lock` on m_mutex;
  // it is released on return.
  void AdmitDevice(uint64_t id, const IAuthWorker::DeviceInfo& info, const std::string& digest,
                   std::unique_lock<std::mutex>& lock);
  static std::shared_ptr<IDeviceRelay> CreateDeviceRelay();
  // The digest a device's password is pinned by: the history's password digest, or for a password
  // that is not base64 (still admitted, with an ERROR line) the digest of its raw bytes.
  static std::string DeviceDigest(const IAuthWorker::DeviceInfo& info);
  static std::shared_ptr<IAuthWorker> CreateCalmnestAuthWorker();
  static std::shared_ptr<IAuthWorker> CreateModbusRegistrationWorker();
  // Hands an admitted client to its device's relay and records it; false when the device has no
  // relay. Caller holds m_mutex.
  bool AttachClient(const IAuthWorker::ClientInfo& info);
  // Attaches a Modbus client that waited for its device once the device has a Modbus relay here or
  // another node of the cluster owns it; false while neither.
  bool AdoptWaitingModbusClient(const std::shared_ptr<IExternalClient>& connection,
                                const DeviceId& device);
  // Answers a Modbus client with 0x0A until its device is reachable here or on another node.
  void ServeWaitingModbusClient(std::shared_ptr<IExternalClient> connection,
                                const DeviceId& device);
  // The live claim of another node of the cluster on `device`; nothing without a cluster.
  std::optional<RemoteDevice> FindRemoteOwner(const DeviceId& device);
  // A Modbus client of a mapped port whose device another node of the cluster owns: the cluster
  // carries its frames to the owner's dispatcher. False when the cluster could not take the
  // connection (NATS unreachable); the caller then keeps it. Called without m_mutex, with the
  // cluster taken under it while the hub was started.
  bool HandModbusClientToCluster(const std::shared_ptr<ICluster>& cluster,
                                 const std::shared_ptr<IExternalClient>& connection,
                                 const DeviceId& device, const RemoteDevice& owner);
  void StartModbusGates();
  // Lets the connections that waited in the held gates through; called once the hub is started.
  void ReleaseGates();
  // Every gate, the Modbus ones first; also closes what a failed start had opened.
  void StopGates();
  void CheckConnections();
  void ReleaseAuthWorker(uint64_t id);
  // The cluster, when its plug-in is present and [Cluster] names NATS servers; false when it was
  // configured and could not start. Called by Start before the gates open.
  bool StartCluster();
  // Whether settings.ini names NATS servers in [Cluster].
  static bool ClusterConfigured();
  // Cluster hooks, on the cluster's threads.
  void OnClusterDeviceTaken(const DeviceId& device);
  void OnClusterDeviceElsewhere(const DeviceId& device);
  bool AttachClusterClient(const DeviceId& device, ClientConnectInfo info);
  // A client on another node asks for `device`, owned here: its password compared as a local
  // client's.
  RemoteAdmission JudgeClusterClient(const DeviceId& device, const std::vector<uint8_t>& password);
  // Posts ReleaseAuthWorker(id) to the pool, holding the hub weakly.
  void PostReleaseAuthWorker(uint64_t id);
  // The device admission record, pinning `digest` to a device that has no pin; caller holds
  // m_mutex.
  void RecordDeviceAdmission(const IAuthWorker::DeviceInfo& info, const std::string& digest);
  // Device identity: reads the [General] keys of device admission. Called by Start.
  void LoadIdentitySettings();
  // True when the registration must be refused: a known device with another password than its
  // pinned one, or a new id beyond MAX_DEVICES or its address's budget. Logs and journals the
  // refusal; caller holds m_mutex.
  bool RefuseDevice(const IAuthWorker::DeviceInfo& info, const std::string& digest);
  // Counts a wrong client password and decides the delay of its answer; the detail of its
  // refusal line ("3 wrong passwords in a row, answer delayed 500 ms"), empty while the brake is
  // off. Caller holds m_mutex.
  std::string BrakeWrongPassword(uint64_t id, const DeviceId& device);
  // How refusal lines name a pending client: its connection's "ip:port", or its printed client
  // key when the worker holds no connection any more. Caller holds m_mutex.
  std::string PendingClient(uint64_t id, const std::vector<uint8_t>& client_key) const;
  std::chrono::milliseconds TakeAnswerDelay(uint64_t id);
  // Drops the devices not seen for FORGET_DEVICE_DAYS, moving their relays into `released` to be
  // let go after the lock; caller holds m_mutex.
  void ForgetDevices(std::time_t now_time, std::vector<std::shared_ptr<IDeviceRelay>>& released);
  // The hand-over of a pending worker's connection to a relay: the connection is admitted, so the
  // network plug-in stops counting it against its address's unauthenticated cap. Caller holds
  // m_mutex (MarkAuthenticated takes only the plug-in's leaf lock).
  void MarkHandedOver(uint64_t id);
  std::string Now();
  // Loads the history from the database (first start only) and starts its writer; before the
  // gates open.
  void StartHistoryStore();
  // Hands the history's changes to the store, in the order they were made, and the journal lines
  // to the cluster's stream.
  void PublishHistory();
  // Copies of `journal` for the cluster's stream; caller holds m_publish_mutex.
  void PublishJournalToCluster(const std::vector<JournalEvent>& journal);
  // The cluster while it runs, for the views; null alone or once stopping.
  std::shared_ptr<ICluster> ViewsCluster();
  void SetViewsCluster(std::shared_ptr<ICluster> cluster);
  struct PublishOnExit {
    ConnectionHub& hub;
    ~PublishOnExit() { hub.PublishHistory(); }
  };

  int32_t m_client_retention = connection_hub::DeviceHistory::kClientRetentionSeconds;
  int32_t m_state = MS_STOPPED;  // guarded by m_mutex
  CommunicationGate m_device_gate{ListenerRole::kDevice};
  CommunicationGate m_client_gate{ListenerRole::kClient};
  CommunicationGate m_device_ssl_gate{ListenerRole::kDeviceTls};
  CommunicationGate m_client_ssl_gate{ListenerRole::kClientTls};
  CommunicationGate m_modbus_device_gate{ListenerRole::kModbus};
  CommunicationGate m_modbus_device_ssl_gate{ListenerRole::kModbus};
  std::vector<std::unique_ptr<CommunicationGate>> m_modbus_client_gates;  // Start and Stop only
  std::vector<AllowedNetwork> m_modbus_allowed;                           // guarded by m_mutex
  bool m_modbus_gateway_exceptions = true;                                // guarded by m_mutex
  std::mutex m_mutex;
  uint64_t m_timer = 0;  // written by Start and Stop only
  uint32_t m_auth_timeout_sec = 10;
  uint64_t m_last_worker_id = 0;                        // guarded by m_mutex
  std::unordered_map<uint64_t, PendingAuth> m_pending;  // guarded by m_mutex
  DeviceRegistry m_registry;                            // guarded by m_mutex
  std::shared_ptr<IRestApi> m_rest_api;                 // written by Start only
  std::shared_ptr<ICluster> m_cluster;                  // written by Start and Stop only
  connection_hub::DeviceHistory m_history;              // guarded by m_mutex
  std::mutex m_publish_mutex;                           // keeps the store's order the history's
  DeviceHistory::Changes m_publish_buffer;              // guarded by m_publish_mutex
  std::shared_ptr<HistoryStore> m_history_store;        // written by Start before the gates open
  HubAuthFailures m_auth_failures;                      // guarded by m_mutex
  // Counted where the operator's log line is written, whichever lock is held there.
  std::atomic<uint64_t> m_device_connects{0};
  std::atomic<uint64_t> m_client_connects{0};
  std::array<std::atomic<uint64_t>, operation_log::kDeviceRefusalKinds> m_device_refusals{};
  std::array<std::atomic<uint64_t>, operation_log::kClientRefusalKinds> m_client_refusals{};
  IdentitySettings m_identity;             // guarded by m_mutex
  NewDeviceBudget m_new_device_budget;     // guarded by m_mutex
  WrongPasswordBrake m_password_brake;     // guarded by m_mutex
  Clock::time_point m_last_limit_error{};  // guarded by m_mutex

  // The same cluster for the views (REST, MQTT, the journal's copy), which are read on other
  // objects' threads also while the hub stops. A leaf lock: nothing is called under it.
  std::mutex m_views_mutex;
  std::shared_ptr<ICluster> m_views_cluster;  // guarded by m_views_mutex
};

}  // namespace calm_nest::connection_hub
