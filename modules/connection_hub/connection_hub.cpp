/*
 * Admits devices and clients to the server and pairs them up. Gates hand each accepted connection
 * to OnNewConnection, where an authentication worker takes it and a pending entry keyed by worker
 * id tracks it; the worker's callbacks then judge the password, register a device or attach a
 * client to that device's relay. Modbus clients skip the worker, being admitted by address and
 * port. When another cluster node owns a device, its clients are passed to that node. m_mutex
 * guards the registry, the pending entries, the history and the started state; closing connections
 * and destroying workers or relays is left until it is released.
 */
#include "connection_hub.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <ctime>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "calm_nest/log_limiter.h"
#include "calm_nest/operation_log.h"
#include "calm_nest/parse_number.h"
#include "hub_settings.h"
#include "modbus_gateway_refuser.h"
#include "password_digest.h"

namespace calm_nest::connection_hub {

namespace {

using operation_log::ClientRefusal;
using operation_log::DeviceRefusal;

constexpr uint64_t kMillisecondsPerSecond = 1000;
// Names the `held` argument of CommunicationGate::Start, so the calls below do not end in a bare
// `true`.
constexpr bool kHeld = true;
// Least time between two ERROR lines about refused new devices, so a flood of registrations does
// not flood the log; see the end of RefuseDevice.
constexpr std::chrono::seconds kLimitErrorInterval{1};
constexpr std::time_t kSecondsPerDay = 24 * 60 * 60;

// Comparing the sizes first also keeps CRYPTO_memcmp inside both buffers, since it reads
// pinned.size() bytes from each. The comparison itself takes the same time wherever the digests
// differ.
bool SameDigest(const std::string& pinned, const std::string& given) {
  return pinned.size() == given.size() &&
         CRYPTO_memcmp(pinned.data(), given.data(), pinned.size()) == 0;
}

// Constant-time for passwords of equal length; a different length is refused at once, which only
// tells a prober the length of a field that is fixed by the frame anyway.
bool SamePassword(const std::vector<uint8_t>& stored, const std::vector<uint8_t>& given) {
  // The size check must stay in front: CRYPTO_memcmp reads stored.size() bytes from both vectors.
  // Two empty passwords count as equal.
  return stored.size() == given.size() &&
         CRYPTO_memcmp(stored.data(), given.data(), stored.size()) == 0;
}

// Like Ip and PeerInfo below, accepts a null connection and gives an empty string, so log and
// journal lines can be built without a check at each call.
std::string Parameters(const std::shared_ptr<IExternalClient>& connection) {
  std::ostringstream out;
  if (connection) connection->PrintParameters(out);
  return out.str();
}

std::string Ip(const std::shared_ptr<IExternalClient>& connection) {
  return connection ? connection->GetIp() : std::string();
}

std::string PeerInfo(const std::shared_ptr<IExternalClient>& connection) {
  return connection ? connection->GetPeerInfo() : std::string();
}

// A Modbus client has no key of its own; the history keys it by the first bytes of the SHA-256 of
// its "ip:port", which is stable for the connection and shows no address in the printed key.
std::vector<uint8_t> ModbusClientKey(const std::string& peer_info) {
  constexpr size_t kClientKeySize = 16;
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(peer_info.data()), peer_info.size(), digest);
  // Keeps the first 16 of the 32 digest bytes. The same "ip:port" gives the same key, so the local
  // path and the cluster path name a client alike, while a reconnect from another port gives a new
  // key.
  return std::vector<uint8_t>(digest, digest + kClientKeySize);
}

// Returns null exactly when `failure` has been filled in, with one text for an object that could
// not be created and another for one that is not an IAuthWorker. Logging is left to the caller.
std::shared_ptr<IAuthWorker> MakeWorker(const std::string& id, std::string& failure) {
  auto object = GlobalCreator::CreateObject(id);
  if (!object) {
    failure = "Не удалось создать объект " + id;
    return nullptr;
  }
  auto worker = std::dynamic_pointer_cast<IAuthWorker>(object);
  if (!worker) failure = "Не удалось преобразовать объект " + id + " к интерфейсу IAuthWorker";
  return worker;
}

}  // namespace

// By now the hub's weak pointers have expired, so timer, worker and cluster callbacks find nothing
// to call. The gate receivers hold a plain `this`, however, so the gates must be stopped before
// the members go, which Stop does.
ConnectionHub::~ConnectionHub() { Stop(); }

// Brings the parts up in dependency order: settings, history store, cluster, held gates, timer,
// REST module, then the started state and the release of the gates. Returns false when the cluster
// or one of the two device gates fails; a missing client gate, Modbus gate, timer or REST module
// is logged and the start goes on.
bool ConnectionHub::Start() {
  {
    std::lock_guard lock(m_mutex);
    // A second Start on a running hub changes nothing and reports success.
    if (m_state == MS_STARTED) return true;
  }
  m_client_retention = connection_hub::DeviceHistory::kClientRetentionSeconds;
  const HubSettingsResult loaded = LoadHubSettings(kSettingsFile);
  for (const std::string& error : loaded.errors) CALM_LOG(kLogError, error);
  const HubSettings& settings = loaded.settings;
  m_auth_timeout_sec = settings.auth_timeout_sec;
  StartHistoryStore();
  LoadIdentitySettings();
  if (!StartCluster()) return false;
  if (m_cluster) {
    // The journal's lines go to the cluster's stream whether or not the database keeps them.
    std::lock_guard lock(m_mutex);
    m_history.SetRecording(true);
  }
  SetViewsCluster(m_cluster);

  // The receivers capture a plain `this`. That holds because the gates are stopped by Stop, which
  // the destructor runs too, before the hub is gone.
  auto on_device = [this](std::shared_ptr<IExternalClient> connection) {
    OnNewDeviceConnection(std::move(connection));
  };
  auto on_client = [this](std::shared_ptr<IExternalClient> connection) {
    OnNewClientConnection(std::move(connection));
  };
  // Every gate opens held: what it accepts waits until the hub is started (ReleaseGates), so no
  // connection that comes in during the rest of the start is lost. A client gate that cannot open
  // leaves the others running: devices and the clients of the other gate are still served, and the
  // ERROR line says which entrance is missing.
  if (!m_device_gate.Start(on_device, {settings.device_port}, false, kHeld)) {
    CALM_LOG(kLogError, "Не удалось запустить шлюз для подключения устройств.");
    return false;
  }
  if (!m_client_gate.Start(on_client, {settings.client_port}, false, kHeld)) {
    CALM_LOG(kLogError, "Не удалось запустить шлюз для подключения клиентов.");
  }
  if (!m_device_ssl_gate.Start(on_device, {settings.device_ssl_port}, true, kHeld)) {
    CALM_LOG(kLogError, "Не удалось запустить шлюз для подключения устройств.");
    // Nothing may listen for a server that does not run.
    StopGates();
    return false;
  }
  if (!m_client_ssl_gate.Start(on_client, {settings.client_ssl_port}, true, kHeld)) {
    CALM_LOG(kLogError, "Не удалось запустить шлюз для подключения клиентов.");
  }

  StartModbusGates();

  // A timeout of 0 means that no check timer is started here. The test of m_timer keeps a repeated
  // Start from leaving two timers running.
  if (m_auth_timeout_sec != 0 && m_timer == 0) {
    // Checking twice per timeout bounds how late an unfinished authentication is noticed. With a
    // timeout of 30 seconds the period is 30 * 1000 / 2 = 15000 ms, so a connection is closed
    // roughly 30 to 45 seconds after it came in.
    const uint64_t period_ms = m_auth_timeout_sec * kMillisecondsPerSecond / 2;
    // The timer holds the hub weakly: a tick that comes late does not keep the hub alive and finds
    // nothing once it is destroyed.
    Weak weak = weak_from_this();
    try {
      m_timer = GlobalTimer::StartTimer(period_ms, [weak] {
        if (auto self = weak.lock()) self->CheckConnections();
      });
    } catch (const std::exception& error) {
      CALM_LOG(kLogError,
               std::string("Не удалось запустить таймер проверки соединений: ") + error.what());
    }
  }
  // Stop leaves m_rest_api in place, so a later Start keeps the module that was set up before
  // instead of creating a second one.
  if (!m_rest_api) {
    auto rest_api =
        std::dynamic_pointer_cast<IRestApi>(GlobalCreator::CreateObject(std::string(kRestApiId)));
    if (!rest_api) {
      CALM_LOG(kLogError, "Не удалось создать модуль для работы по rest_api");
    } else {
      Weak weak = weak_from_this();
      // The registry and the hub are handed over before the module starts, so they are in place
      // for its first request. Both go through weak pointers, because the hub owns the module and
      // a strong one back would keep the two alive forever.
      rest_api->SetDeviceRegistry([weak]() -> DeviceRegistry {
        if (auto self = weak.lock()) return self->GetDevices();
        return {};
      });
      rest_api->SetConnectionHub(weak);
      if (rest_api->Start()) {
        // Stored only after a successful start. A null m_rest_api therefore means "no module", and
        // GetMqttStatus and its neighbours answer with empty values.
        m_rest_api = std::move(rest_api);
      } else {
        CALM_LOG(kLogError, "Не удалось запустить rest_api");
      }
    }
  }

  {
    std::lock_guard lock(m_mutex);
    // The state has to change before the gates are released: the handlers drop a connection that
    // arrives in any other state, and that would include all those that waited during the start.
    m_state = MS_STARTED;
  }
  // Called with m_mutex free. Release runs the receivers for the waiting connections on this
  // thread, and those lock m_mutex themselves.
  ReleaseGates();
  return true;
}

// Must not be called under m_mutex: a gate takes its own lock first and the hub's second, through
// the receiver, so the opposite order could deadlock.
void ConnectionHub::ReleaseGates() {
  m_device_gate.Release();
  m_client_gate.Release();
  m_device_ssl_gate.Release();
  m_client_ssl_gate.Release();
  m_modbus_device_gate.Release();
  m_modbus_device_ssl_gate.Release();
  for (auto& gate : m_modbus_client_gates) gate->Release();
}

// Usable after a partial start as well as from Stop. The same lock order applies as for
// ReleaseGates, so m_mutex must be free here. The client gates of Modbus are destroyed rather than
// just stopped, since StartModbusGates builds them anew from the settings.
void ConnectionHub::StopGates() {
  for (auto& gate : m_modbus_client_gates) gate->Stop();
  m_modbus_client_gates.clear();
  m_modbus_device_ssl_gate.Stop();
  m_modbus_device_gate.Stop();
  m_client_ssl_gate.Stop();
  m_client_gate.Stop();
  m_device_ssl_gate.Stop();
  m_device_gate.Stop();
}

// Opens one gate for Modbus devices, one for the same over TLS, and one per mapped client port. On
// a Modbus client gate the port alone tells which device is meant, so each receiver carries its
// device with it.
void ConnectionHub::StartModbusGates() {
  const ModbusSettingsResult loaded = LoadModbusSettings(kSettingsFile);
  for (const std::string& error : loaded.errors) CALM_LOG(kLogError, error);
  const ModbusSettings& settings = loaded.settings;
  {
    std::lock_guard lock(m_mutex);
    // The allow-list and the exception mode are stored before any Modbus gate opens, so the first
    // client is already judged by them.
    m_modbus_allowed = settings.allowed_networks;
    m_modbus_gateway_exceptions = settings.gateway_exceptions;
  }
  // A port of 0 in the settings leaves the corresponding device gate closed, without an error
  // line.
  auto on_device = [this](std::shared_ptr<IExternalClient> connection) {
    OnNewModbusDeviceConnection(std::move(connection));
  };
  // Modbus gates are optional: one that cannot open is reported and the others run on.
  if (settings.device_port != 0 &&
      !m_modbus_device_gate.Start(on_device, {settings.device_port}, false, kHeld)) {
    CALM_LOG(kLogError, "Не удалось запустить шлюз для подключения устройств Modbus TCP.");
  }
  if (settings.device_ssl_port != 0 &&
      !m_modbus_device_ssl_gate.Start(on_device, {settings.device_ssl_port}, true, kHeld)) {
    CALM_LOG(kLogError, "Не удалось запустить шлюз для подключения устройств Modbus TCP.");
  }
  for (const ModbusClientPort& mapping : settings.client_ports) {
    auto gate = std::make_unique<CommunicationGate>(ListenerRole::kModbus);
    // Copied so that the receiver can hold it by value; `mapping` refers into the local settings,
    // which are gone by the time a client connects.
    const DeviceId device = mapping.device;
    const bool started = gate->Start(
        [this, device](std::shared_ptr<IExternalClient> connection) {
          OnNewModbusClientConnection(std::move(connection), device);
        },
        {mapping.port}, false, kHeld);
    if (!started) {
      CALM_LOG(kLogError,
               "Не удалось запустить шлюз для подключения клиентов Modbus TCP к "
               "устройству " +
                   device.Label() + " на порту " + std::to_string(mapping.port));
      // The gate that failed to open is destroyed with its unique_ptr at the end of this round;
      // m_modbus_client_gates receives started gates only.
      continue;
    }
    m_modbus_client_gates.push_back(std::move(gate));
  }
}

// Takes the hub down from the outside in: timer, state, gates, workers, history, relays and last
// the cluster. It may be called repeatedly and on a hub that was never started, as the destructor
// relies on.
void ConnectionHub::Stop() {
  if (m_timer != 0) {
    try {
      GlobalTimer::KillTimer(m_timer);
    } catch (const std::exception&) {
    }
    m_timer = 0;
  }
  {
    std::lock_guard lock(m_mutex);
    // Set before the gates are stopped, so a connection or callback that gets in during the
    // shutdown sees a stopped hub and is refused.
    m_state = MS_STOPPED;
  }
  // Stopping a stopped gate is a no-op.
  StopGates();
  // The maps are emptied into locals under the lock and destroyed further down without it.
  // Destroying a worker, relay or connection runs foreign code, which could come back to the hub
  // and find m_mutex taken.
  std::unordered_map<uint64_t, PendingAuth> pending;
  DeviceRegistry registry;
  {
    std::lock_guard lock(m_mutex);
    pending = std::move(m_pending);
    m_pending.clear();
    registry = std::move(m_registry);
    m_registry.clear();
  }
  for (auto& [id, entry] : pending) {
    // The hub itself may live on after Stop, so its weak pointers would still succeed; clearing
    // the callbacks is what cuts a worker off from it.
    if (entry.worker) entry.worker->ResetHubCallbacks();
  }
  {
    // Every device connection went with the gates; no admission follows while stopped.
    std::lock_guard lock(m_mutex);
    m_history.LoseAll(GetLocalTime());
  }
  // The losses recorded just above are published before the store is stopped, as after that there
  // is nobody left to write them.
  PublishHistory();
  if (m_history_store) m_history_store->Stop();
  // The workers, the connections they still hold and the relays go here, outside the lock; the
  // cluster after them, since relays may hold its sessions.
  pending.clear();
  registry.clear();
  SetViewsCluster(nullptr);
  if (m_cluster) {
    m_cluster->Stop();
    m_cluster.reset();
  }
}

// Tells a node meant for a cluster from one that runs alone, for the case where no cluster module
// could be loaded. An unreadable settings file, a missing key and a value of nothing but blanks
// all count as "not configured".
bool ConnectionHub::ClusterConfigured() {
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::ini_parser::read_ini(kSettingsFile, tree);
  } catch (const boost::property_tree::ptree_error&) {
    return false;
  }
  const auto urls = tree.get_optional<std::string>("Cluster.NATS_URLS");
  return urls && !TrimSettingBlanks(*urls).empty();
}

// Returns whether the server may run, not whether there is a cluster: true with m_cluster null
// means this node works alone. An already started cluster is kept.
bool ConnectionHub::StartCluster() {
  if (m_cluster) return true;
  auto cluster =
      std::dynamic_pointer_cast<ICluster>(GlobalCreator::CreateObject(std::string(kClusterId)));
  if (!cluster) {
    // A node told to join a cluster must not serve on its own: it would split the devices.
    if (ClusterConfigured()) {
      CALM_LOG(kLogError,
               "Cluster.NATS_URLS задан, но модуль кластера (nats_cluster) не загружен; сервер не "
               "запущен");
      return false;
    }
    CALM_LOG(kLogDebug, "Модуль кластера не загружен: сервер работает один");
    return true;
  }
  // The hub owns the cluster and the cluster keeps these hooks. Weak pointers avoid a cycle in
  // which neither would ever be freed, and a hook that outlives the hub answers as if the device
  // were not here.
  Weak weak = weak_from_this();
  ClusterHooks hooks;
  hooks.on_device_taken = [weak](const DeviceId& device) {
    if (auto self = weak.lock()) self->OnClusterDeviceTaken(device);
  };
  hooks.on_device_elsewhere = [weak](const DeviceId& device) {
    if (auto self = weak.lock()) self->OnClusterDeviceElsewhere(device);
  };
  hooks.attach_remote_client = [weak](const DeviceId& device, ClientConnectInfo info) {
    const auto self = weak.lock();
    return self && self->AttachClusterClient(device, std::move(info));
  };
  hooks.admit_remote_client = [weak](const DeviceId& device, const std::vector<uint8_t>& password) {
    const auto self = weak.lock();
    return self ? self->JudgeClusterClient(device, password) : RemoteAdmission::DeviceAway;
  };
  switch (cluster->Start(std::move(hooks))) {
    case ICluster::StartResult::Disabled:
      // The local pointer is dropped and m_cluster stays null, which the rest of the hub reads as
      // running without a cluster.
      return true;
    case ICluster::StartResult::Started:
      m_cluster = std::move(cluster);
      return true;
    case ICluster::StartResult::Failed:
      break;
  }
  CALM_LOG(kLogError, "Не удалось подключиться к кластеру ([Cluster]); сервер не запущен");
  return false;
}

// Lets go of this node's connection to a device that another node now serves. The relay stays in
// the registry; the lookups ask the cluster first, so it gets no new clients while the other
// node's claim stands.
void ConnectionHub::OnClusterDeviceTaken(const DeviceId& device) {
  // Declared ahead of the lock here and in the other methods, so that it is destroyed after it:
  // its destructor runs once m_mutex is free again.
  const PublishOnExit publish{*this};
  std::shared_ptr<IExternalClient> connection;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_registry.find(device);
    if (found == m_registry.end() || !found->second) return;
    connection = found->second->GetDeviceState().device_connection;
    m_history.AppendJournal(
        Now() + " - Device " + device.Label() + " is served by another node of the cluster\n",
        device);
  }
  // The shared pointer was copied under the lock, so the connection survives until here even if
  // the relay drops it, and Close runs without m_mutex.
  if (connection) connection->Close();
}

// Closes clients that sit on a local relay whose device is being served elsewhere. They would
// otherwise wait on a relay that has no device; closing them lets them connect again and be
// directed to the owner.
void ConnectionHub::OnClusterDeviceElsewhere(const DeviceId& device) {
  const PublishOnExit publish{*this};
  std::vector<std::shared_ptr<IExternalClient>> stranded;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_registry.find(device);
    if (found == m_registry.end() || !found->second) return;
    const std::shared_ptr<IDeviceRelay>& relay = found->second;
    // A relay that still has its device connection here is serving its clients, so they are left
    // alone.
    if (relay->GetDeviceState().device_connection) return;
    for (auto& [client_id, client] : relay->GetClients()) {
      if (client.connection) stranded.push_back(client.connection);
    }
    if (stranded.empty()) return;
    m_history.AppendJournal(Now() + " - " + std::to_string(stranded.size()) + " client(s) of " +
                                device.Label() +
                                " closed: the device is served by another node of the cluster\n",
                            device);
  }
  CALM_LOG(kLogInfo, "Клиенты устройства " + device.Label() +
                         " отключены: устройство обслуживает другой узел кластера (" +
                         std::to_string(stranded.size()) + ")");
  for (const auto& connection : stranded) connection->Close();
}

// Runs on the node that owns the device, for a client accepted by another node. It only journals
// the client: the node that accepted the connection is the one that adds it to the history and the
// connect counter, in OnNewClient or HandModbusClientToCluster. A differing protocol is refused,
// as the relay could not pass the frames on.
bool ConnectionHub::AttachClusterClient(const DeviceId& device, ClientConnectInfo info) {
  const PublishOnExit publish{*this};
  std::lock_guard lock(m_mutex);
  if (m_state != MS_STARTED) return false;
  const auto found = m_registry.find(device);
  if (found == m_registry.end() || !found->second ||
      found->second->GetDeviceState().protocol != info.protocol) {
    return false;
  }
  const std::string peer = info.connection ? info.connection->GetPeerInfo() : std::string();
  m_history.AppendJournal(
      Now() + " - Client " + peer + " of another node attached to " + device.Label() + "\n",
      device);
  found->second->AddClient(std::move(info));
  return true;
}

// The owner's half of a password check that JudgeAuthRequest deferred on another node. It neither
// counts nor journals a refusal; the asking node does that in OnRemoteAdmission. A Modbus device
// is reported as away, because no password admits a client to it.
RemoteAdmission ConnectionHub::JudgeClusterClient(const DeviceId& device,
                                                  const std::vector<uint8_t>& password) {
  std::lock_guard lock(m_mutex);
  if (m_state != MS_STARTED) return RemoteAdmission::DeviceAway;
  const auto found = m_registry.find(device);
  if (found == m_registry.end() || !found->second ||
      found->second->GetDeviceState().protocol == kModbusTcpProtocol) {
    return RemoteAdmission::DeviceAway;
  }
  return SamePassword(found->second->GetDevicePassword(), password)
             ? RemoteAdmission::Admitted
             : RemoteAdmission::WrongPassword;
}

std::string ConnectionHub::Now() {
  return connection_hub::DeviceHistory::Timestamp(GetLocalTime());
}

void ConnectionHub::OnNewDeviceConnection(std::shared_ptr<IExternalClient> connection) {
  OnNewConnection(std::move(connection), " - Incoming connection for DEVICES, IP: ", false);
}

void ConnectionHub::OnNewClientConnection(std::shared_ptr<IExternalClient> connection) {
  OnNewConnection(std::move(connection), " - Incoming connection for CLIENTS, IP: ", false);
}

void ConnectionHub::OnNewModbusDeviceConnection(std::shared_ptr<IExternalClient> connection) {
  OnNewConnection(std::move(connection), " - Incoming connection for MODBUS DEVICES, IP: ", true);
}

// Admits a client of a mapped Modbus port in steps: the address must be in the allowed networks,
// then the device is looked for on another node, then in the local registry. Each refusal fills
// `refusal`, and an empty text after the chain means the client may be attached. In gateway
// exception mode a client whose device is absent is kept waiting instead of being refused.
void ConnectionHub::OnNewModbusClientConnection(std::shared_ptr<IExternalClient> connection,
                                                const DeviceId& device) {
  // Checked here because the rest of the method uses the connection without further tests.
  if (!connection) return;
  const PublishOnExit publish{*this};
  const std::string ip = connection->GetIp();
  std::unique_lock lock(m_mutex);
  m_history.AppendJournal("--------------------\n" + Now() +
                          " - Incoming connection for MODBUS CLIENTS, IP: " + ip + "\n");
  if (m_state != MS_STARTED) {
    lock.unlock();
    CALM_LOG(kLogDebug, "Подключение " + ip + " закрыто: сервер остановлен");
    return;
  }
  std::string refusal;
  const bool allowed = IsAllowed(m_modbus_allowed, ip);
  // The allow-list is what admits a Modbus client: from here it is no unauthenticated peer,
  // also while it waits for its device.
  if (allowed) connection->MarkAuthenticated();
  if (!allowed) {
    CALM_LOG(kLogTrace, "\nКлиент Modbus TCP " + ip +
                            " не входит в разрешённые сети (ModbusTcp.ALLOWED_NETWORKS)");
    ++m_auth_failures.not_allowed;
    CountRefusal(ClientRefusal::kAddressNotAllowed);
    CALM_LOG_LIMITED(kLogInfo, operation_log::ClientRefused(connection->GetPeerInfo(), device,
                                                            ClientRefusal::kAddressNotAllowed));
    refusal = Now() + " - Modbus client " + ip + " refused: address not allowed\n";
  } else if (const auto remote = FindRemoteOwner(device)) {
    // Another node of the cluster owns the device: a relay left here from an earlier connection of
    // it no longer serves it, so the owner's dispatcher does.
    if (remote->protocol == kModbusTcpProtocol) {
      // Read while the lock is held, because the value is needed after the unlock below.
      const bool gateway_exceptions = m_modbus_gateway_exceptions;
      // Taken while started: Stop lets go of the cluster only after it has stopped the hub.
      const std::shared_ptr<ICluster> cluster = m_cluster;
      // HandModbusClientToCluster and the waiting path lock m_mutex themselves, and std::mutex
      // cannot be locked twice by one thread.
      lock.unlock();
      // False means the cluster did not take the connection, so it is still this method's to keep
      // waiting or to close.
      if (HandModbusClientToCluster(cluster, connection, device, *remote)) return;
      if (gateway_exceptions) {
        ServeWaitingModbusClient(std::move(connection), device);
        return;
      }
      connection->Close();
      return;
    }
    CALM_LOG(kLogError, "Устройство " + device.Label() + " на узле " + remote->node +
                            " не работает по Modbus TCP; клиент Modbus TCP отключён");
    ++m_auth_failures.wrong_protocol;
    CountRefusal(ClientRefusal::kDeviceNotModbus);
    CALM_LOG_LIMITED(kLogInfo, operation_log::ClientRefused(connection->GetPeerInfo(), device,
                                                            ClientRefusal::kDeviceNotModbus,
                                                            "served by node " + remote->node));
    refusal = Now() + " - Modbus client to " + device.Label() + ", device is not Modbus TCP\n";
  } else {
    const auto found = m_registry.find(device);
    if ((found == m_registry.end() || !found->second) && m_modbus_gateway_exceptions) {
      // Like a gateway whose device is unreachable: the client stays and hears 0x0A until the
      // device registers.
      m_history.AppendJournal(Now() + " - Modbus client " + ip + " waits for " + device.Label() +
                              ", device not connected\n");
      lock.unlock();
      ServeWaitingModbusClient(std::move(connection), device);
      return;
    }
    if (found == m_registry.end() || !found->second) {
      CALM_LOG(kLogError, "Не найдено подключенного устройства.");
      ++m_auth_failures.device_not_connected;
      CountRefusal(ClientRefusal::kDeviceNotConnected);
      CALM_LOG_LIMITED(kLogInfo, operation_log::ClientRefused(connection->GetPeerInfo(), device,
                                                              ClientRefusal::kDeviceNotConnected));
      refusal = Now() + " - Client to " + device.Label() + ", device not connected\n";
    } else if (found->second->GetDeviceState().protocol != kModbusTcpProtocol) {
      CALM_LOG(kLogError, "Устройство " + device.Label() +
                              " не работает по Modbus TCP; клиент Modbus TCP отключён");
      ++m_auth_failures.wrong_protocol;
      CountRefusal(ClientRefusal::kDeviceNotModbus);
      CALM_LOG_LIMITED(kLogInfo, operation_log::ClientRefused(connection->GetPeerInfo(), device,
                                                              ClientRefusal::kDeviceNotModbus));
      refusal = Now() + " - Modbus client to " + device.Label() + ", device is not Modbus TCP\n";
    }
  }
  // The refusals meet here so that each is journaled under the lock and the connection is closed
  // after it.
  if (!refusal.empty()) {
    m_history.AppendJournal(refusal, device);
    lock.unlock();
    connection->Close();
    return;
  }
  IAuthWorker::ClientInfo info;
  info.device_id = device;
  info.client_key = ModbusClientKey(connection->GetPeerInfo());
  info.protocol = std::string(kModbusTcpProtocol);
  info.client = connection;
  CALM_LOG(kLogTrace, "\nКлиент Modbus TCP " +
                          connection_hub::DeviceHistory::PrintClientKey(info.client_key) +
                          ". Параметры подключения: " + Parameters(connection) +
                          "\nподключён к устройству " + device.Label());
  m_history.AppendJournal(
      Now() + " - Client " + ip + " authenticated to the device " + device.Label() + "\n", device);
  // The result needs no check: the relay was found above and the lock has been held since, so
  // AttachClient finds it again.
  AttachClient(info);
}

// Leaves the connection with the refuser, which offers it back through this callback; true from
// AdoptWaitingModbusClient means the hub has taken it over. Must be called without m_mutex, since
// the callback locks it.
void ConnectionHub::ServeWaitingModbusClient(std::shared_ptr<IExternalClient> connection,
                                             const DeviceId& device) {
  ModbusGatewayRefuser::Serve(
      std::move(connection),
      [weak = Weak(weak_from_this()), device](const std::shared_ptr<IExternalClient>& waiting) {
        const auto self = weak.lock();
        return self && self->AdoptWaitingModbusClient(waiting, device);
      });
}

std::optional<RemoteDevice> ConnectionHub::FindRemoteOwner(const DeviceId& device) {
  // A Modbus client brings no password: its port's mapping is what admits it, so the claim's
  // digest is not compared.
  return m_cluster ? m_cluster->FindRemote(device) : std::nullopt;
}

// Passes the client to the node that owns the device and, once the cluster has accepted it,
// records it here as an admitted client. Called without m_mutex, which it takes itself. The
// cluster comes as an argument because the caller copied the pointer under the lock, which keeps
// it alive meanwhile.
bool ConnectionHub::HandModbusClientToCluster(const std::shared_ptr<ICluster>& cluster,
                                              const std::shared_ptr<IExternalClient>& connection,
                                              const DeviceId& device, const RemoteDevice& owner) {
  const std::string ip = connection->GetIp();
  const std::vector<uint8_t> key = ModbusClientKey(connection->GetPeerInfo());
  // The three zeros are request_id, auth_word and echo_word, in the order AttachClient shows. The
  // local Modbus path does not set these either, as such a client goes through no authentication
  // worker.
  if (!cluster->AttachRemoteClient(
          device, ClientConnectInfo{key, std::string(kModbusTcpProtocol), connection, 0, 0, 0},
          ip)) {
    CALM_LOG(kLogError, "Клиент Modbus TCP " + ip + " устройства " + device.Label() +
                            " не передан узлу " + owner.node + ": кластер недоступен");
    return false;
  }
  CALM_LOG(kLogTrace, "\nКлиент Modbus TCP " + connection_hub::DeviceHistory::PrintClientKey(key) +
                          ". Параметры подключения: " + Parameters(connection) +
                          "\nподключён к устройству " + device.Label() + " на узле " + owner.node);
  const PublishOnExit publish{*this};
  std::lock_guard lock(m_mutex);
  m_history.AppendJournal(Now() + " - Client " + ip + " authenticated to the device " +
                              device.Label() + ", served by node " + owner.node + "\n",
                          device);
  m_history.AdmitClient(device, key, connection->GetPeerInfo(), GetLocalTime());
  m_client_connects.fetch_add(1, std::memory_order_relaxed);
  CALM_LOG(kLogInfo, operation_log::ClientAdmitted(connection->GetPeerInfo(), device) +
                         " on node " + owner.node);
  return true;
}

// Tries to place a client that has been waiting. Everything that may have changed meanwhile is
// looked up again: the started state, the owning node, the relay and its protocol. The address is
// not, since the client passed the allow-list before it began to wait. False leaves the connection
// with the caller.
bool ConnectionHub::AdoptWaitingModbusClient(const std::shared_ptr<IExternalClient>& connection,
                                             const DeviceId& device) {
  std::unique_lock lock(m_mutex);
  if (m_state != MS_STARTED) return false;
  if (const auto remote = FindRemoteOwner(device)) {
    if (remote->protocol != kModbusTcpProtocol) return false;
    const std::shared_ptr<ICluster> cluster = m_cluster;
    // Released first because the call below takes the same lock to record the client.
    lock.unlock();
    return HandModbusClientToCluster(cluster, connection, device, *remote);
  }
  const auto found = m_registry.find(device);
  if (found == m_registry.end() || !found->second ||
      found->second->GetDeviceState().protocol != kModbusTcpProtocol) {
    return false;
  }
  IAuthWorker::ClientInfo info;
  info.device_id = device;
  info.client_key = ModbusClientKey(connection->GetPeerInfo());
  info.protocol = std::string(kModbusTcpProtocol);
  info.client = connection;
  m_history.AppendJournal(Now() + " - Client " + connection->GetIp() +
                          " authenticated to the device " + device.Label() + "\n");
  return AttachClient(info);
}

// The common way in for devices and for Calmnest clients: creates the worker, wires its callbacks
// to a fresh id, records the pending entry and only then gives the worker its connection.
// `modbus_registration` selects the kind of worker, and `gate_text` goes into the journal.
void ConnectionHub::OnNewConnection(std::shared_ptr<IExternalClient> connection,
                                    const char* gate_text, bool modbus_registration) {
  if (!connection) return;
  const PublishOnExit publish{*this};
  {
    std::lock_guard lock(m_mutex);
    m_history.AppendJournal("--------------------\n" + Now() + gate_text + connection->GetIp() +
                            "\n");
  }
  // Created between two separate holds of the lock, so that building the object does not block the
  // hub. The state is therefore tested afterwards, when the lock is taken again.
  std::shared_ptr<IAuthWorker> worker =
      modbus_registration ? CreateModbusRegistrationWorker() : CreateCalmnestAuthWorker();
  if (!worker) {
    CALM_LOG(kLogDebug, "Подключение " + connection->GetIp() + " закрыто: нет обработчика");
    return;
  }

  std::unique_lock lock(m_mutex);
  if (m_state != MS_STARTED) {
    lock.unlock();
    CALM_LOG(kLogDebug, "Подключение " + connection->GetIp() + " закрыто: сервер остановлен");
    return;  // the worker and the connection are dropped here, outside the lock
  }
  // Ids are counted up and not reused, so a late callback of a released worker cannot hit the
  // entry of a newer one.
  const uint64_t id = ++m_last_worker_id;
  Weak weak = weak_from_this();
  // The callbacks carry the id instead of the worker, and hold the hub weakly. Holding the worker
  // in its own callbacks would keep it alive for good. With the hub gone, an authentication
  // request is answered with Refused.
  worker->SetHubCallbacks(
      [weak, id] {
        if (auto self = weak.lock()) self->OnAuthWorkerDisconnected(id);
      },
      [weak, id](const IAuthWorker::ClientInfo& info) {
        if (auto self = weak.lock()) self->OnNewClient(id, info);
      },
      [weak, id](const IAuthWorker::DeviceInfo& info) {
        if (auto self = weak.lock()) self->OnNewDevice(id, info);
      },
      [weak, id](const IAuthWorker::AuthRequestInfo& info) {
        if (auto self = weak.lock()) return self->OnAuthRequest(id, info);
        return IAuthWorker::AuthRequestResult::Refused;
      });
  worker->SetAnswerDelay([weak, id](const IAuthWorker::AuthRequestInfo&) {
    if (auto self = weak.lock()) return self->TakeAnswerDelay(id);
    return std::chrono::milliseconds(0);
  });
  // The entry is in place before the worker gets the connection, so that whatever the worker
  // reports finds it. Its start time is what CheckConnections measures the timeout from.
  m_pending.emplace(id, PendingAuth{connection, worker, Clock::now()});
  // Runs under m_mutex, so the worker must not ask for authentication or report a device or client
  // from within this call on the same thread; those callbacks lock m_mutex.
  worker->SetExternalClient(std::move(connection));
}

std::shared_ptr<IAuthWorker> ConnectionHub::CreateCalmnestAuthWorker() {
  std::string failure;
  auto worker = MakeWorker(std::string(kAuthWorkerId), failure);
  if (!worker) CALM_LOG(kLogError, failure);
  return worker;
}

std::shared_ptr<IAuthWorker> ConnectionHub::CreateModbusRegistrationWorker() {
  std::string failure;
  auto worker = MakeWorker(std::string(kModbusRegistrationWorkerId), failure);
  if (!worker) CALM_LOG(kLogError, failure);
  return worker;
}

// Returns null after logging the reason; AdmitDevice then leaves the registry without an entry for
// the device.
std::shared_ptr<IDeviceRelay> ConnectionHub::CreateDeviceRelay() {
  const std::string id(kDeviceRelayId);
  auto object = GlobalCreator::CreateObject(id);
  if (!object) {
    CALM_LOG(kLogError, "Не удалось создать объект " + id);
    return nullptr;
  }
  auto relay = std::dynamic_pointer_cast<IDeviceRelay>(object);
  if (!relay)
    CALM_LOG(kLogError, "Не удалось преобразовать объект " + id + " к интерфейсу IDeviceRelay");
  return relay;
}

// Answers at once when the device is served here. For a device of another node it sends the
// question there and returns Deferred; the worker then gets its answer from OnRemoteAdmission
// through CompleteAuthRequest.
IAuthWorker::AuthRequestResult ConnectionHub::OnAuthRequest(
    uint64_t id, const IAuthWorker::AuthRequestInfo& info) {
  const PublishOnExit publish{*this};
  std::shared_ptr<ICluster> owner_asked;
  std::string ip;
  {
    std::lock_guard lock(m_mutex);
    const IAuthWorker::AuthRequestResult result = JudgeAuthRequest(id, info);
    if (result != IAuthWorker::AuthRequestResult::Deferred) return result;
    // Not null here: JudgeAuthRequest returns Deferred only after m_cluster has found a remote
    // owner, and the lock has been held since.
    owner_asked = m_cluster;
    const auto pending = m_pending.find(id);
    if (pending != m_pending.end()) ip = Ip(pending->second.connection);
  }
  // The owner compares the password; its answer reaches the worker later, never on this thread.
  Weak weak = weak_from_this();
  // Asked outside the lock. The request is captured by value because it must outlive this call,
  // and the id lets the answer find out whether the client is still pending.
  owner_asked->AdmitRemoteClient(info.device_id, info.password, ip,
                                 [weak, id, info](RemoteAdmission verdict) {
                                   if (auto self = weak.lock()) {
                                     self->OnRemoteAdmission(id, info, verdict);
                                   }
                                 });
  return IAuthWorker::AuthRequestResult::Deferred;
}

// Finishes a deferred request with the owner's verdict. It uses the same refusal helpers as the
// local check, so counters, journal lines and answer delays come out the same whichever node holds
// the password.
void ConnectionHub::OnRemoteAdmission(uint64_t id, const IAuthWorker::AuthRequestInfo& info,
                                      RemoteAdmission verdict) {
  std::shared_ptr<IAuthWorker> worker;
  IAuthWorker::AuthRequestResult result = IAuthWorker::AuthRequestResult::Refused;
  {
    const PublishOnExit publish{*this};
    std::lock_guard lock(m_mutex);
    const auto pending = m_pending.find(id);
    if (pending == m_pending.end()) return;  // the client went away meanwhile
    worker = pending->second.worker;
    if (m_state != MS_STARTED) {
      result = RefuseStopped(id, info);
    } else if (verdict == RemoteAdmission::Admitted) {
      m_password_brake.Succeed(info.device_id, Ip(pending->second.connection));
      result = IAuthWorker::AuthRequestResult::Accepted;
    } else if (verdict == RemoteAdmission::WrongPassword) {
      result = RefuseWrongPassword(id, info);
    } else {
      result = RefuseDeviceNotConnected(id, info);
    }
  }
  // Told after the lock is released: a worker that goes straight on to report its client ends up
  // in OnNewClient, which locks m_mutex.
  if (worker) worker->CompleteAuthRequest(result);
}

// This and the other Refuse helpers expect m_mutex to be held, as they write the journal and look
// up the pending entry. They log, count and return the answer for the worker; none of them closes
// the connection.
IAuthWorker::AuthRequestResult ConnectionHub::RefuseStopped(
    uint64_t id, const IAuthWorker::AuthRequestInfo& info) {
  CALM_LOG(kLogTrace, "System stopped");
  CountRefusal(ClientRefusal::kServerStopped);
  CALM_LOG_LIMITED(kLogInfo,
                   operation_log::ClientRefused(PendingClient(id, info.client_key), info.device_id,
                                                ClientRefusal::kServerStopped));
  m_history.AppendJournal(Now() + " - System stopped\n");
  return IAuthWorker::AuthRequestResult::Refused;
}

void ConnectionHub::JournalClientRefusal(const IAuthWorker::AuthRequestInfo& info,
                                         const std::string& log_reason,
                                         const std::string& journal_reason) {
  CALM_LOG(kLogTrace, "\nКлиент " + connection_hub::DeviceHistory::PrintClientKey(info.client_key) +
                          " хочет подключиться к устройству " + info.device_id.BracedShortForm() +
                          " но " + log_reason);
  m_history.AppendJournal(
      Now() + " - Client to " + info.device_id.Label() + ", " + journal_reason + "\n",
      info.device_id);
}

IAuthWorker::AuthRequestResult ConnectionHub::RefuseDeviceNotConnected(
    uint64_t id, const IAuthWorker::AuthRequestInfo& info) {
  JournalClientRefusal(info, "устройство не подключено", "device not connected");
  ++m_auth_failures.device_not_connected;
  CountRefusal(ClientRefusal::kDeviceNotConnected);
  CALM_LOG_LIMITED(kLogInfo,
                   operation_log::ClientRefused(PendingClient(id, info.client_key), info.device_id,
                                                ClientRefusal::kDeviceNotConnected));
  return IAuthWorker::AuthRequestResult::Refused;
}

IAuthWorker::AuthRequestResult ConnectionHub::RefuseWrongPassword(
    uint64_t id, const IAuthWorker::AuthRequestInfo& info) {
  JournalClientRefusal(info, "пароль не совпадает", "password doesn't match");
  ++m_auth_failures.wrong_password;
  // Taken before the log line is written, because the returned detail is part of it. The delay
  // itself is left in the pending entry for TakeAnswerDelay.
  const std::string brake = BrakeWrongPassword(id, info.device_id);
  CountRefusal(ClientRefusal::kWrongPassword);
  CALM_LOG_LIMITED(kLogInfo,
                   operation_log::ClientRefused(PendingClient(id, info.client_key), info.device_id,
                                                ClientRefusal::kWrongPassword, brake));
  return IAuthWorker::AuthRequestResult::WrongPassword;
}

// Called with m_mutex held. The order of the tests decides the answer: a stopped server, then an
// unknown device, then one that speaks Modbus, then one owned by another node, and only at the end
// the password, which is known here for local devices alone.
IAuthWorker::AuthRequestResult ConnectionHub::JudgeAuthRequest(
    uint64_t id, const IAuthWorker::AuthRequestInfo& info) {
  if (m_state != MS_STARTED) return RefuseStopped(id, info);
  const auto found = m_registry.find(info.device_id);
  // A device another node of the cluster owns is its owner's to check; a relay left here from an
  // earlier connection of that device no longer serves it.
  const std::optional<RemoteDevice> remote =
      m_cluster ? m_cluster->FindRemote(info.device_id) : std::nullopt;
  if (!remote && (found == m_registry.end() || !found->second)) {
    return RefuseDeviceNotConnected(id, info);
  }
  // `found` may be dereferenced on the right-hand side: without a remote owner the test above has
  // already made sure of a relay.
  const std::string protocol = remote ? remote->protocol : found->second->GetDeviceState().protocol;
  if (protocol == kModbusTcpProtocol) {
    // A Calmnest client's frames mean nothing to a Modbus device.
    JournalClientRefusal(info, "устройство работает по Modbus TCP", "device speaks Modbus TCP");
    ++m_auth_failures.wrong_protocol;
    CountRefusal(ClientRefusal::kDeviceSpeaksModbus);
    CALM_LOG_LIMITED(
        kLogInfo, operation_log::ClientRefused(PendingClient(id, info.client_key), info.device_id,
                                               ClientRefusal::kDeviceSpeaksModbus));
    return IAuthWorker::AuthRequestResult::Refused;
  }
  if (remote) return IAuthWorker::AuthRequestResult::Deferred;
  if (SamePassword(found->second->GetDevicePassword(), info.password)) {
    const auto pending = m_pending.find(id);
    if (pending != m_pending.end()) {
      // Reported to the brake for the same device and address that BrakeWrongPassword charges, so
      // that a correct password counts against the right run of failures.
      m_password_brake.Succeed(info.device_id, Ip(pending->second.connection));
    }
    return IAuthWorker::AuthRequestResult::Accepted;
  }
  return RefuseWrongPassword(id, info);
}

// Takes a registration through up to three tests: the hub is running, the local pin and limits in
// RefuseDevice, and the password pin of another node's claim. The last is answered by the cluster
// and continues in OnDevicePinVerified; in the other cases the device is admitted directly.
void ConnectionHub::OnNewDevice(uint64_t id, const IAuthWorker::DeviceInfo& info) {
  const PublishOnExit publish{*this};
  std::unique_lock lock(m_mutex);
  if (m_state != MS_STARTED) {
    m_history.AppendJournal(info.device_id.Label() + " != MS_STARTED (OnNewDevice)",
                            info.device_id);
    lock.unlock();
    CALM_LOG(kLogDebug,
             "Устройство " + info.device_id.Label() + " не подключено: сервер остановлен");
    CountRefusal(DeviceRefusal::kServerStopped);
    CALM_LOG_LIMITED(kLogInfo, operation_log::DeviceRefused(info.device_id, PeerInfo(info.client),
                                                            DeviceRefusal::kServerStopped));
    return;
  }
  const std::string digest = DeviceDigest(info);
  if (RefuseDevice(info, digest)) {
    lock.unlock();
    if (info.client) info.client->Close();
    PostReleaseAuthWorker(id);
    return;
  }
  // With rekey_allowed a device may come with a changed password, so another node's pin is not
  // consulted, just as RefuseDevice ignores the local one.
  if (!m_cluster || m_identity.rekey_allowed || !m_cluster->FindRemote(info.device_id)) {
    AdmitDevice(id, info, digest, lock);
    return;
  }
  // Another node's live claim pins the password: its slow hash is the cluster's to check, off
  // this thread and this lock.
  const std::shared_ptr<ICluster> cluster = m_cluster;
  lock.unlock();
  Weak weak = weak_from_this();
  // The registration is captured by value because the answer may come after the worker's callback
  // has returned.
  cluster->VerifyDevicePin(
      info.device_id, digest,
      [weak, id, info, digest](DevicePinVerdict verdict, const std::string& node) {
        if (auto self = weak.lock()) self->OnDevicePinVerified(id, info, digest, verdict, node);
      });
}

// Resumes OnNewDevice after the cluster's answer. The lock was given up in between, so the started
// state is tested again. Of the verdicts, only Other refuses the device.
void ConnectionHub::OnDevicePinVerified(uint64_t id, const IAuthWorker::DeviceInfo& info,
                                        const std::string& digest, DevicePinVerdict verdict,
                                        const std::string& node) {
  const PublishOnExit publish{*this};
  std::unique_lock lock(m_mutex);
  bool refused = m_state != MS_STARTED;
  if (!refused && verdict == DevicePinVerdict::Other) {
    CALM_LOG(kLogWarning, "Устройство " + info.device_id.Label() + " с адреса " + Ip(info.client) +
                              " отклонено: узел " + node + " держит его с другим паролем");
    CountRefusal(DeviceRefusal::kHeldByAnotherNode);
    CALM_LOG_LIMITED(
        kLogInfo, operation_log::DeviceRefused(info.device_id, PeerInfo(info.client),
                                               DeviceRefusal::kHeldByAnotherNode, "node " + node));
    m_history.AppendJournal(Now() + " - Device " + info.device_id.Label() + ", " + Ip(info.client) +
                                " refused: held by node " + node + " with another password\n",
                            info.device_id);
    refused = true;
  }
  if (refused) {
    lock.unlock();
    if (info.client) info.client->Close();
    PostReleaseAuthWorker(id);
    return;
  }
  AdmitDevice(id, info, digest, lock);
}

// Expects the lock to be held and releases it before returning on both paths. The relay is given
// its password and connection before the cluster claim goes out, so a client that another node
// sends here finds the relay ready.
void ConnectionHub::AdmitDevice(uint64_t id, const IAuthWorker::DeviceInfo& info,
                                const std::string& digest, std::unique_lock<std::mutex>& lock) {
  CALM_LOG(kLogTrace, "\nПодключено устройство: " + info.device_id.Label() +
                          ". Параметры подключения: " + Parameters(info.client));
  m_device_connects.fetch_add(1, std::memory_order_relaxed);
  CALM_LOG(kLogInfo, operation_log::DeviceConnected(info.device_id, PeerInfo(info.client)));
  // Back before the check noticed its old connection gone: that loss goes into the history
  // first, so that the admission below records the new connection.
  m_history.LoseConnection(info.device_id, GetLocalTime());
  m_history.AppendJournal(
      Now() + " - Device " + info.device_id.Label() + ", " + Ip(info.client) + " connected.\n",
      info.device_id);
  std::shared_ptr<IDeviceRelay> relay;
  const auto found = m_registry.find(info.device_id);
  if (found != m_registry.end() && found->second) {
    // A returning device gets its old relay back, so clients still attached to that relay are
    // served again without reconnecting.
    relay = found->second;
  } else {
    relay = CreateDeviceRelay();
    if (!relay) {
      lock.unlock();
      PostReleaseAuthWorker(id);
      return;
    }
    m_registry[info.device_id] = relay;
  }
  RecordDeviceAdmission(info, digest);
  relay->SetDevicePassword(info.password);
  uint16_t device_word = info.device_word;
  relay->SetDeviceConnector(info.protocol, device_word, info.device_id, info.client);
  // The claim carries the digest that is also pinned in the history, since other nodes know the
  // device's password by its digest.
  if (m_cluster) m_cluster->ClaimDevice(info.device_id, info.protocol, digest, info.client);
  // Done before the unlock, so CheckConnections cannot see the device as an unfinished
  // authentication and close it.
  MarkHandedOver(id);
  lock.unlock();
  PostReleaseAuthWorker(id);
}

// Yields a digest for any password, so that pinning works even for one that is not base64.
// PasswordDigest throws std::invalid_argument for such a password, and its bytes are then digested
// as they are. The same input takes the same way each time, which keeps the pin comparable.
std::string ConnectionHub::DeviceDigest(const IAuthWorker::DeviceInfo& info) {
  try {
    return PasswordDigest(info.password);
  } catch (const std::invalid_argument&) {
    CALM_LOG(kLogError, "Пароль устройства " + info.device_id.Label() +
                            " не является строкой base64; отпечаток пароля вычислен по его байтам");
  }
  return RawPasswordDigest(info.password);
}

void ConnectionHub::LoadIdentitySettings() {
  // The namespace is spelled out because this member function has the same name and would hide the
  // free function.
  const IdentitySettingsResult loaded = connection_hub::LoadIdentitySettings(kSettingsFile);
  for (const std::string& error : loaded.errors) CALM_LOG(kLogError, error);
  std::lock_guard lock(m_mutex);
  m_identity = loaded.settings;
  m_new_device_budget.SetPerMinute(m_identity.new_devices_per_minute_per_ip);
}

// Decides under m_mutex whether a registration is turned away; true means refused, and closing the
// connection is left to the caller. A device in the history is tested against its pinned password
// only, while the two limits apply to devices not yet recorded.
bool ConnectionHub::RefuseDevice(const IAuthWorker::DeviceInfo& info, const std::string& digest) {
  const std::string ip = Ip(info.client);
  const std::string label = info.device_id.Label();
  if (const DeviceRecord* known = m_history.Find(info.device_id)) {
    // Three ways in for a known device: re-keying is allowed, the record has no digest yet, or the
    // digests agree. In the second case RecordDeviceAdmission pins the password it came with.
    if (m_identity.rekey_allowed || known->password_digest.empty() ||
        SameDigest(known->password_digest, digest)) {
      return false;
    }
    CALM_LOG(kLogWarning, "Устройство " + label + " с адреса " + ip +
                              " отклонено: пароль не совпадает с закреплённым за устройством");
    CountRefusal(DeviceRefusal::kPinnedPassword);
    CALM_LOG_LIMITED(kLogInfo, operation_log::DeviceRefused(info.device_id, PeerInfo(info.client),
                                                            DeviceRefusal::kPinnedPassword));
    m_history.AppendJournal(Now() + " - Device " + label + ", " + ip +
                                " refused: password differs from the pinned one\n",
                            info.device_id);
    return true;
  }
  std::string reason;
  std::string setting;
  DeviceRefusal refusal = DeviceRefusal::kTooManyDevices;
  // Tested before the per-address budget, so a full table does not use up an address's allowance.
  // With max_devices at 100, the 100th new device still sees 99 records and passes, and the 101st
  // sees 100 and is refused.
  if (m_history.Records().size() >= m_identity.max_devices) {
    setting = "General.MAX_DEVICES = " + std::to_string(m_identity.max_devices);
    reason = "достигнуто " + setting;
  } else if (!m_new_device_budget.TryTake(ip, Clock::now())) {
    setting = "General.NEW_DEVICES_PER_MINUTE_PER_IP = " +
              std::to_string(m_identity.new_devices_per_minute_per_ip);
    reason = "адрес исчерпал " + setting;
    refusal = DeviceRefusal::kTooManyNewDevices;
  } else {
    return false;
  }
  const std::string journal_reason(operation_log::DeviceRefusalText(refusal));
  CALM_LOG(kLogDebug, "Новое устройство " + label + " с адреса " + ip + " отклонено: " + reason);
  CountRefusal(ClientRefusal::kServerStopped);
  CALM_LOG_LIMITED(kLogInfo, operation_log::DeviceRefused(info.device_id, PeerInfo(info.client),
                                                          refusal, setting));
  const auto now = Clock::now();
  // The refusal above is logged at debug level for each device, the ERROR line at most once per
  // kLimitErrorInterval.
  if (now - m_last_limit_error >= kLimitErrorInterval) {
    m_last_limit_error = now;
    CALM_LOG(kLogError, "Новые устройства отклоняются: " + reason);
  }
  m_history.AppendJournal(
      Now() + " - Device " + label + ", " + ip + " refused: " + journal_reason + "\n",
      info.device_id);
  return true;
}

// Names a client in the operation log by its peer address, or by its printed key when the pending
// entry is gone or has no connection any more.
std::string ConnectionHub::PendingClient(uint64_t id,
                                         const std::vector<uint8_t>& client_key) const {
  const auto pending = m_pending.find(id);
  std::string peer =
      pending != m_pending.end() ? PeerInfo(pending->second.connection) : std::string();
  return peer.empty() ? connection_hub::DeviceHistory::PrintClientKey(client_key) : peer;
}

// Counts a wrong password against the device and address and stores the resulting delay for the
// answer. Returns the detail for the log, such as "5 wrong passwords in a row, answer delayed 400
// ms", or an empty string when the answer is not delayed. Needs m_mutex held.
std::string ConnectionHub::BrakeWrongPassword(uint64_t id, const DeviceId& device) {
  const auto pending = m_pending.find(id);
  const std::string ip = pending != m_pending.end() ? Ip(pending->second.connection) : "";
  const WrongPasswordBrake::Verdict verdict = m_password_brake.Fail(device, ip, Clock::now());
  // Stored even when it is zero, which clears a delay left over from an earlier attempt on the
  // same connection.
  if (pending != m_pending.end()) pending->second.answer_delay = verdict.delay;
  if (verdict.delay.count() == 0) return {};
  const std::string delay = std::to_string(verdict.delay.count());
  CALM_LOG(kLogTrace, "Клиент " + ip + ": неверных паролей к устройству " + device.Label() +
                          " подряд: " + std::to_string(verdict.failures) + ", ответ задержан на " +
                          delay + " мс");
  std::string detail = std::to_string(verdict.failures) +
                       " wrong passwords in a row, answer delayed " + delay + " ms";
  m_history.AppendJournal(
      Now() + " - Client " + ip + " to " + device.Label() + ", " + detail + "\n", device);
  return detail;
}

std::chrono::milliseconds ConnectionHub::TakeAnswerDelay(uint64_t id) {
  std::lock_guard lock(m_mutex);
  const auto found = m_pending.find(id);
  if (found == m_pending.end()) return std::chrono::milliseconds(0);
  // Taken out and reset in one step, so a delay is applied to one answer and not to the next as
  // well.
  return std::exchange(found->second.answer_delay, std::chrono::milliseconds(0));
}

// Drops devices not seen for forget_device_days from the history and their relays from the
// registry; 0 turns this off. Runs under m_mutex, so the relays are moved to `released` for the
// caller to destroy after unlocking.
void ConnectionHub::ForgetDevices(std::time_t now_time,
                                  std::vector<std::shared_ptr<IDeviceRelay>>& released) {
  if (m_identity.forget_device_days == 0) return;
  // With 30 days the horizon lies 30 * 86400 = 2592000 seconds back. The cast widens the day count
  // before the multiplication.
  const std::time_t horizon =
      now_time - static_cast<std::time_t>(m_identity.forget_device_days) * kSecondsPerDay;
  const auto forgotten = m_history.ForgetIf([&](const DeviceRecord& record) {
    if (record.connected) return false;
    // Last seen: when the check found it lost, or its last connect if it was never found lost.
    std::tm seen = record.last_lost.tm_year != 0 ? record.last_lost : record.last_connect;
    if (std::mktime(&seen) > horizon) return false;
    const auto relay = m_registry.find(record.device_id);
    // A relay still serving clients that wait for their device is kept.
    return relay == m_registry.end() || !relay->second || relay->second->GetClients().empty();
  });
  for (const DeviceId& id : forgotten) {
    const auto relay = m_registry.find(id);
    if (relay == m_registry.end()) continue;
    // The relay is moved out before the entry is erased, so erasing does not run its destructor
    // under the lock.
    released.push_back(std::move(relay->second));
    m_registry.erase(relay);
  }
  if (!forgotten.empty()) {
    CALM_LOG(kLogTrace, "Забыто устройств, не подключавшихся " +
                            std::to_string(m_identity.forget_device_days) +
                            " дн.: " + std::to_string(forgotten.size()));
  }
}

// Returns false, with nothing logged, when the history had no pin to clear. After a clearing, the
// password of the next registration becomes the pinned one.
bool ConnectionHub::ClearDevicePin(DeviceId device_id) {
  const PublishOnExit publish{*this};
  std::lock_guard lock(m_mutex);
  if (!m_history.ClearPin(device_id)) return false;
  CALM_LOG(kLogWarning, "Снято закрепление пароля устройства " + device_id.Label() +
                            "; следующая регистрация закрепит пароль заново");
  m_history.AppendJournal(Now() + " - Device " + device_id.Label() + " pin cleared\n", device_id);
  return true;
}

void ConnectionHub::RecordDeviceAdmission(const IAuthWorker::DeviceInfo& info,
                                          const std::string& digest) {
  const auto changed = m_history.AdmitDevice(info.device_id, Ip(info.client), PeerInfo(info.client),
                                             digest, GetLocalTime());
  // Pins on the first admission and leaves an existing pin untouched, so a device admitted under
  // rekey_allowed does not have its pin replaced by this call.
  m_history.PinIfUnpinned(info.device_id, digest);
  if (!changed || !m_rest_api) return;
  // Called while AdmitDevice holds m_mutex, so the listener must not call back into a hub method
  // that locks it.
  if (auto listener = m_rest_api->GetDeviceListener()) listener->OnDeviceConnected(*changed);
}

// Takes over a client whose worker has finished authenticating. It is passed to the owning node if
// the cluster names one, otherwise attached to the local relay. The device may have moved or gone
// since the password was checked, which is why the owner and the relay are looked up afresh.
void ConnectionHub::OnNewClient(uint64_t id, const IAuthWorker::ClientInfo& info) {
  const PublishOnExit publish{*this};
  std::unique_lock lock(m_mutex);
  CALM_LOG(kLogTrace, "\nКлиент " + connection_hub::DeviceHistory::PrintClientKey(info.client_key) +
                          ". Параметры подключения: " + Parameters(info.client) +
                          "\nпрошёл авторизацию к устройству " + info.device_id.Label());
  m_history.AppendJournal(Now() + " - Client " + Ip(info.client) + " authenticated to the device " +
                              info.device_id.Label() + "\n",
                          info.device_id);
  if (m_state != MS_STARTED) {
    lock.unlock();
    CALM_LOG(kLogDebug, "Клиент " + Ip(info.client) + " не подключён: сервер остановлен");
    CountRefusal(ClientRefusal::kServerStopped);
    CALM_LOG_LIMITED(kLogInfo, operation_log::ClientRefused(PeerInfo(info.client), info.device_id,
                                                            ClientRefusal::kServerStopped));
    return;
  }
  if (m_cluster && m_cluster->FindRemote(info.device_id)) {
    m_history.AdmitClient(info.device_id, info.client_key, PeerInfo(info.client), GetLocalTime());
    // Comes before the unlock: from here the timeout check leaves the connection alone, even while
    // the cluster is still taking it over.
    MarkHandedOver(id);
    lock.unlock();
    // The owner serves it; the cluster takes the connection over without waiting on NATS.
    if (!m_cluster->AttachRemoteClient(
            info.device_id,
            ClientConnectInfo{info.client_key, info.protocol, info.client, info.request_id,
                              info.auth_word, info.echo_word},
            Ip(info.client))) {
      CALM_LOG(kLogError, "Не найдено подключенного устройства.");
      CountRefusal(ClientRefusal::kDeviceNotConnected);
      CALM_LOG_LIMITED(kLogInfo, operation_log::ClientRefused(PeerInfo(info.client), info.device_id,
                                                              ClientRefusal::kDeviceNotConnected));
      // Ownership was already recorded as handed over, so neither the pending entry nor the
      // timeout would close this connection any more.
      if (info.client) info.client->Close();
    } else {
      m_client_connects.fetch_add(1, std::memory_order_relaxed);
      CALM_LOG(kLogInfo, operation_log::ClientAdmitted(PeerInfo(info.client), info.device_id) +
                             " on another node");
    }
    PostReleaseAuthWorker(id);
    return;
  }
  if (!AttachClient(info)) {
    CALM_LOG(kLogError, "Не найдено подключенного устройства.");
    CountRefusal(ClientRefusal::kDeviceNotConnected);
    CALM_LOG_LIMITED(kLogInfo, operation_log::ClientRefused(PeerInfo(info.client), info.device_id,
                                                            ClientRefusal::kDeviceNotConnected));
    return;
  }
  MarkHandedOver(id);
  lock.unlock();
  PostReleaseAuthWorker(id);
}

// Needs m_mutex held. On false nothing has been changed or counted, so the caller can still refuse
// the client. Used for Calmnest clients and for Modbus clients alike.
bool ConnectionHub::AttachClient(const IAuthWorker::ClientInfo& info) {
  const auto found = m_registry.find(info.device_id);
  if (found == m_registry.end() || !found->second) return false;
  found->second->AddClient(ClientConnectInfo{info.client_key, info.protocol, info.client,
                                             info.request_id, info.auth_word, info.echo_word});
  m_history.AdmitClient(info.device_id, info.client_key, PeerInfo(info.client), GetLocalTime());
  m_client_connects.fetch_add(1, std::memory_order_relaxed);
  CALM_LOG(kLogInfo, operation_log::ClientAdmitted(PeerInfo(info.client), info.device_id));
  return true;
}

// Ends the hub's claim on the connection while the worker's entry lives on until its release.
// CheckConnections skips entries without a connection, so an admitted peer is not closed for a
// late authentication. An id already released is ignored.
void ConnectionHub::MarkHandedOver(uint64_t id) {
  const auto found = m_pending.find(id);
  if (found == m_pending.end()) return;
  if (found->second.connection) found->second.connection->MarkAuthenticated();
  found->second.connection.reset();
}

void ConnectionHub::OnAuthWorkerDisconnected(uint64_t id) { PostReleaseAuthWorker(id); }

// Releases the worker from the thread pool because this is reached from the worker's own
// callbacks. Dropping the hub's reference right here could destroy the worker while its code is
// still running.
void ConnectionHub::PostReleaseAuthWorker(uint64_t id) {
  Weak weak = weak_from_this();
  try {
    GlobalExecutor::MovePostToThreadPool(true, [weak, id] {
      if (auto self = weak.lock()) self->ReleaseAuthWorker(id);
    });
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("Не удалось поставить задачу в пул: ") + error.what());
  }
}

void ConnectionHub::ReleaseAuthWorker(uint64_t id) {
  // Order matters: locals are destroyed in reverse, so the lock declared after this one is
  // released first.
  PendingAuth released;  // dropped after the lock is released
  std::lock_guard lock(m_mutex);
  // Stop empties m_pending itself, so a release that arrives in the stopped state has nothing to
  // do.
  if (m_state != MS_STARTED) return;
  const auto found = m_pending.find(id);
  if (found == m_pending.end()) return;
  released = std::move(found->second);
  m_pending.erase(found);
}

// The periodic upkeep: tells the history who is still connected, forgets old devices, prunes the
// limiters, trims the journal and closes connections whose authentication took too long. What is
// to be closed or destroyed is collected under the lock and dealt with after it.
void ConnectionHub::CheckConnections() {
  const PublishOnExit publish{*this};
  std::vector<std::shared_ptr<IExternalClient>> timed_out;
  std::vector<std::shared_ptr<IDeviceRelay>> forgotten;  // let go after the lock
  {
    std::lock_guard lock(m_mutex);
    if (m_state != MS_STARTED) return;

    const std::tm now = GetLocalTime();
    const std::time_t now_time = std::time(nullptr);
    connection_hub::DeviceHistory::LiveClients live;
    for (const auto& [device_id, relay] : m_registry) {
      if (!relay) continue;
      for (const auto& [client_id, client] : relay->GetClients()) {
        if (client.connection && client.connection->IsConnected()) {
          // A device gets an entry in `live` only when it has a connected client, so a missing
          // entry means none. Clients are identified by their "ip:port", which AdmitClient was
          // given too.
          live[device_id].insert(client.connection->GetPeerInfo());
        }
      }
    }
    // The lambda reads m_registry without locking, since it is called while this method holds
    // m_mutex.
    m_history.Check(
        [this](const DeviceId& id) {
          const auto found = m_registry.find(id);
          return found != m_registry.end() && found->second &&
                 found->second->GetDeviceState().device_connection != nullptr;
        },
        live, now, now_time);
    ForgetDevices(now_time, forgotten);
    m_new_device_budget.Prune(Clock::now());
    m_password_brake.Prune(Clock::now());

    const auto steady_now = Clock::now();
    for (auto& [id, entry] : m_pending) {
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(steady_now - entry.started);
      // Age is cut down to whole seconds: with a timeout of 30, an entry 29.9 seconds old counts
      // as 29 and stays until the next tick.
      if (static_cast<uint64_t>(age.count()) < m_auth_timeout_sec) continue;
      // Restarting the age means a connection whose worker has not reported back yet is closed and
      // counted again only after another full timeout, not at every tick.
      entry.started = steady_now;
      if (entry.connection) {
        timed_out.push_back(entry.connection);
        ++m_auth_failures.timeout;
        m_history.AppendJournal("authProcTimeout");
      }
    }
    m_history.TrimJournal();
  }
  // Closing makes each worker report its disconnection, which releases its pending entry.
  for (const auto& connection : timed_out) {
    CALM_LOG(kLogDebug, "Подключение " + connection->GetIp() +
                            " закрыто: аутентификация не завершена вовремя");
    connection->Close();
  }
}

DeviceRegistry ConnectionHub::GetDevices() {
  std::lock_guard lock(m_mutex);
  // Returns a copy of the map, so the caller may go through it without the lock. The relays are
  // shared with the hub, not copied.
  return m_registry;
}

std::string ConnectionHub::GetJournal() {
  std::lock_guard lock(m_mutex);
  return m_history.Journal();
}

std::tm ConnectionHub::GetLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form is used because this is called from several threads, and localtime would
  // share one static buffer among them.
  localtime_r(&now, &local);
  return local;
}

IConnectionHub::History ConnectionHub::GetDeviceHistory() {
  std::lock_guard lock(m_mutex);
  return m_history.Records();
}

MqttStatus ConnectionHub::GetMqttStatus() {
  // Without a REST module the answer is a default status. The two getters below give 0 in the same
  // case, so callers cannot tell it from an idle module.
  return m_rest_api ? m_rest_api->GetMqttStatus() : MqttStatus{};
}

uint64_t ConnectionHub::GetHttpRequestRate() {
  return m_rest_api ? m_rest_api->GetHttpRequestRate() : 0;
}

uint16_t ConnectionHub::GetMqttRegisterCount(DeviceId device_id) {
  return m_rest_api ? m_rest_api->GetMqttRegisterCount(device_id) : 0;
}

void ConnectionHub::CountRefusal(ClientRefusal reason) {
  // The enum value is the index, so a new reason needs room in the array. Relaxed order is enough,
  // as the counter guards no other data, and this is why some callers count after unlocking.
  m_client_refusals[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

void ConnectionHub::CountRefusal(DeviceRefusal reason) {
  m_device_refusals[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

// Each counter is read on its own, so the set is not a snapshot of one moment: a connection
// admitted during the call may show in one number and not in another. The losses come from the
// history and need the lock.
HubConnectionCounters ConnectionHub::GetConnectionCounters() {
  HubConnectionCounters counters;
  counters.device_connects = m_device_connects.load(std::memory_order_relaxed);
  counters.client_connects = m_client_connects.load(std::memory_order_relaxed);
  for (size_t i = 0; i < counters.device_refusals.size(); ++i) {
    counters.device_refusals[i] = m_device_refusals[i].load(std::memory_order_relaxed);
  }
  for (size_t i = 0; i < counters.client_refusals.size(); ++i) {
    counters.client_refusals[i] = m_client_refusals[i].load(std::memory_order_relaxed);
  }
  std::lock_guard lock(m_mutex);
  counters.device_losses = m_history.DevicesLost();
  counters.client_losses = m_history.ClientsLost();
  return counters;
}

// Works on copies and its own small mutex, so a health query does not wait for m_mutex.
HubHealth ConnectionHub::GetHealth() {
  HubHealth health;
  if (m_history_store && m_history_store->Enabled()) {
    health.database_kept = true;
    health.database_writable = !m_history_store->Failing();
  }
  std::shared_ptr<ICluster> cluster;
  {
    std::lock_guard lock(m_views_mutex);
    // Copied so that the cluster stays alive through IsBusConnected below, even if Stop lets go of
    // it at that moment.
    cluster = m_views_cluster;
  }
  if (cluster) {
    health.cluster = true;
    health.bus_connected = cluster->IsBusConnected();
  }
  return health;
}

HubAuthFailures ConnectionHub::GetAuthFailures() {
  std::lock_guard lock(m_mutex);
  return m_auth_failures;
}

// Returns a copy, or nullopt for an unknown device, so the result stays valid when the record is
// later changed or forgotten.
std::optional<DeviceRecord> ConnectionHub::GetDeviceRecord(DeviceId device_id) {
  std::lock_guard lock(m_mutex);
  const auto found = m_history.Records().find(device_id);
  if (found == m_history.Records().end()) return std::nullopt;
  return found->second;
}

}  // namespace calm_nest::connection_hub
