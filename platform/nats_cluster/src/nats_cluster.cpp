#include "nats_cluster.h"

#include <cstdlib>
#include <exception>
#include <sstream>
#include <vector>

#include "calm_nest/log.h"
#include "nats_claim_store.h"
#include "nats_journal_sink.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr const char* kSettingsFile = "settings.ini";
constexpr const char* kKickPrefix = "calmnest.kick.";
constexpr int64_t kReconnectWaitMs = 1000;
constexpr int64_t kConnectTimeoutMs = 5000;
constexpr int64_t kWatchPollMs = 1000;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr uint32_t kRefreshesPerTtl = 3;
constexpr size_t kDeviceHexSize = DeviceId::kSize * 2;

std::string NatsError(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  std::string message = natsStatus_GetText(status);
  if (text != nullptr && *text != '\0') message += std::string(": ") + text;
  return message;
}

std::optional<DeviceId> ParseDeviceHex(const std::string& text) {
  if (text.size() != kDeviceHexSize) return std::nullopt;
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) {
    char* end = nullptr;
    const std::string byte = text.substr(i * 2, 2);
    const unsigned long value = std::strtoul(byte.c_str(), &end, 16);
    if (end != byte.c_str() + 2) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(value);
  }
  return id;
}

// "<key hex>:<request_id>:<auth_word>:<echo_word>" of a remote client's admission.
bool ParseClientHeader(const std::string& text, ClientConnectInfo& info) {
  std::istringstream in(text);
  std::string key, request_id, auth_word, echo_word;
  if (!std::getline(in, key, ':') || !std::getline(in, request_id, ':') ||
      !std::getline(in, auth_word, ':') || !std::getline(in, echo_word)) {
    return false;
  }
  if (key.size() % 2 != 0) return false;
  info.client_key.clear();
  for (size_t i = 0; i < key.size(); i += 2) {
    info.client_key.push_back(
        static_cast<uint8_t>(std::strtoul(key.substr(i, 2).c_str(), nullptr, 16)));
  }
  info.request_id = static_cast<uint32_t>(std::strtoul(request_id.c_str(), nullptr, 10));
  info.auth_word = static_cast<uint16_t>(std::strtoul(auth_word.c_str(), nullptr, 10));
  info.echo_word = static_cast<uint16_t>(std::strtoul(echo_word.c_str(), nullptr, 10));
  return true;
}

}  // namespace

NatsCluster::~NatsCluster() { Stop(); }

std::string NatsCluster::NodeName() { return m_settings.node_name; }

std::string NatsCluster::Key(const DeviceId& device) const {
  const std::string subject = DeviceSubject(device);
  return subject.substr(subject.rfind('.') + 1);
}

ICluster::StartResult NatsCluster::Start(ClusterHooks hooks) {
  if (m_link) return StartResult::Started;
  const ClusterSettingsResult loaded = LoadClusterSettings(kSettingsFile);
  for (const std::string& error : loaded.errors) CALM_LOG(kLogError, error);
  if (!loaded.errors.empty()) return StartResult::Failed;
  m_settings = loaded.settings;
  if (!m_settings.Enabled()) return StartResult::Disabled;
  const JournalStreamSettingsResult journal = LoadJournalStreamSettings(kSettingsFile);
  for (const std::string& error : journal.errors) CALM_LOG(kLogError, error);
  if (!journal.errors.empty()) return StartResult::Failed;
  m_journal_settings = journal.settings;
  {
    std::lock_guard lock(m_mutex);
    m_hooks = std::move(hooks);
  }
  if (!Connect()) {
    Stop();
    return StartResult::Failed;
  }
  m_stopping = false;
  StartJournal();
  m_work_thread = std::thread([this] { WorkLoop(); });
  m_watch_thread = std::thread([this] { WatchLoop(); });
  CALM_LOG(kLogInfo, "Cluster node \"" + m_settings.node_name + "\" joined over NATS (" +
                         std::to_string(m_settings.nats_urls.size()) +
                         " server(s)); device claims live " +
                         std::to_string(m_settings.ownership_ttl_sec) + " s");
  return StartResult::Started;
}

bool NatsCluster::Connect() {
  natsOptions* options = nullptr;
  if (natsOptions_Create(&options) != NATS_OK) return false;
  std::vector<const char*> urls;
  for (const std::string& url : m_settings.nats_urls) urls.push_back(url.c_str());
  const std::string name = "calmnest-" + m_settings.node_name;
  natsStatus status = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
  if (status == NATS_OK) status = natsOptions_SetName(options, name.c_str());
  if (status == NATS_OK) status = natsOptions_SetTimeout(options, kConnectTimeoutMs);
  if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
  if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, kReconnectWaitMs);
  // A client's frame is a request someone waits for: written at once rather than batched by the
  // library's flusher, which would add its wait to every cross-node round trip.
  if (status == NATS_OK) status = natsOptions_SetSendAsap(options, true);
  if (status == NATS_OK && !m_settings.user.empty()) {
    status = natsOptions_SetUserInfo(options, m_settings.user.c_str(), m_settings.password.c_str());
  }
  if (status == NATS_OK && !m_settings.creds_file.empty()) {
    status =
        natsOptions_SetUserCredentialsFromFiles(options, m_settings.creds_file.c_str(), nullptr);
  }
  if (status == NATS_OK && !m_settings.ca_file.empty()) {
    status = natsOptions_SetSecure(options, true);
    if (status == NATS_OK) {
      status = natsOptions_LoadCATrustedCertificates(options, m_settings.ca_file.c_str());
    }
  }
  natsConnection* connection = nullptr;
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
  natsOptions_Destroy(options);
  if (status != NATS_OK) {
    CALM_LOG(kLogError,
             "Cluster: cannot connect to NATS (Cluster.NATS_URLS): " + NatsError(status));
    return false;
  }
  m_link = std::make_shared<NatsLink>(connection);

  status = natsConnection_JetStream(&m_jetstream, connection, nullptr);
  if (status == NATS_OK) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = kOwnershipBucket;
    config.History = 1;
    config.TTL = static_cast<int64_t>(m_settings.ownership_ttl_sec) * kNanosecondsPerSecond;
    config.StorageType = js_MemoryStorage;
    status = js_CreateKeyValue(&m_bucket, m_jetstream, &config);
    if (status != NATS_OK) {
      // Made by another node, perhaps with another time to live: use it as it is.
      status = js_KeyValue(&m_bucket, m_jetstream, kOwnershipBucket);
    }
  }
  if (status == NATS_OK) status = kvStore_WatchAll(&m_watcher, m_bucket, nullptr);
  if (status != NATS_OK) {
    CALM_LOG(kLogError, std::string("Cluster: cannot use the JetStream bucket ") +
                            kOwnershipBucket +
                            " (is JetStream enabled on the NATS servers?): " + NatsError(status));
    return false;
  }
  std::weak_ptr<NatsCluster> weak = weak_from_this();
  m_kick_subscription =
      Subscription::Open(connection, kKickPrefix + m_settings.node_name, [weak](natsMsg* message) {
        if (auto self = weak.lock()) self->OnKick(message);
      });
  if (!m_kick_subscription) {
    CALM_LOG(kLogError,
             "Cluster: cannot subscribe to " + std::string(kKickPrefix) + m_settings.node_name);
    return false;
  }
  return true;
}

void NatsCluster::Stop() {
  m_stopping = true;
  m_work_ready.notify_all();
  if (m_work_thread.joinable()) m_work_thread.join();
  StopJournal();
  if (m_watcher != nullptr) kvWatcher_Stop(m_watcher);
  if (m_watch_thread.joinable()) m_watch_thread.join();

  std::unordered_map<DeviceId, Owned> owned;
  std::unordered_map<uint64_t, std::shared_ptr<RemoteTract>> tracts;
  {
    std::lock_guard lock(m_mutex);
    owned.swap(m_owned);
    tracts.swap(m_tracts);
    m_mirror.clear();
    m_work.clear();
    m_hooks = {};
  }
  if (m_bucket != nullptr && Connected()) {
    NatsClaimStore store(m_bucket);
    for (auto& [device, entry] : owned) {
      if (entry.revision != 0) ReleaseClaim(store, Key(device), entry.revision);
    }
  }
  for (auto& [device, entry] : owned) {
    for (auto& [inbox, session] : entry.sessions) session->Drop();
    entry.subscription.reset();
  }
  for (auto& [id, tract] : tracts) tract->Close();
  tracts.clear();
  if (!Connected()) return;  // every round trip would only wait for its time-out
  m_kick_subscription.reset();
  if (m_watcher != nullptr) kvWatcher_Destroy(m_watcher);
  m_watcher = nullptr;
  if (m_bucket != nullptr) kvStore_Destroy(m_bucket);
  m_bucket = nullptr;
  if (m_jetstream != nullptr) jsCtx_Destroy(m_jetstream);
  m_jetstream = nullptr;
  std::shared_ptr<NatsLink> link;
  {
    // Delivery threads may still be finishing a message that reads the link.
    std::lock_guard lock(m_mutex);
    link = std::move(m_link);
  }
  if (link) link->Close();
}

bool NatsCluster::Connected() {
  std::shared_ptr<NatsLink> link;
  {
    std::lock_guard lock(m_mutex);
    link = m_link;
  }
  return link && natsConnection_Status(link->Get()) == NATS_CONN_STATUS_CONNECTED;
}

void NatsCluster::Post(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_work.push_back(std::move(task));
  }
  m_work_ready.notify_one();
}

void NatsCluster::WorkLoop() {
  const auto period =
      std::chrono::milliseconds(m_settings.ownership_ttl_sec * 1000 / kRefreshesPerTtl);
  auto next_tick = Clock::now() + period;
  while (!m_stopping) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_mutex);
      m_work_ready.wait_until(lock, next_tick, [this] { return m_stopping || !m_work.empty(); });
      if (m_stopping) return;
      if (!m_work.empty()) {
        task = std::move(m_work.front());
        m_work.pop_front();
      }
    }
    try {
      if (task) task();
      if (Clock::now() >= next_tick) {
        Tick();
        next_tick = Clock::now() + period;
      }
    } catch (const std::exception& error) {
      CALM_LOG(kLogError, std::string("Cluster: ") + error.what());
    }
  }
}

void NatsCluster::WatchLoop() {
  while (!m_stopping) {
    kvEntry* entry = nullptr;
    const natsStatus status = kvWatcher_Next(&entry, m_watcher, kWatchPollMs);
    if (status == NATS_TIMEOUT) continue;
    if (status != NATS_OK) {
      if (!m_stopping) CALM_LOG(kLogError, "Cluster: bucket watch ended: " + NatsError(status));
      return;
    }
    if (entry == nullptr) continue;  // the current values have all been seen
    const auto device = ParseDeviceHex(kvEntry_Key(entry));
    std::optional<ClaimRecord> record;
    if (kvEntry_Operation(entry) == kvOp_Put) {
      const char* data = static_cast<const char*>(kvEntry_Value(entry));
      record = DecodeClaim(
          std::string(data != nullptr ? data : "", static_cast<size_t>(kvEntry_ValueLen(entry))));
    }
    kvEntry_Destroy(entry);
    if (!device) continue;
    ClusterHooks hooks;
    {
      std::lock_guard lock(m_mutex);
      if (record && !record->Released()) {
        m_mirror[*device] = Mirrored{*record, Clock::now()};
        if (record->node != m_settings.node_name && m_owned.count(*device) == 0) hooks = m_hooks;
      } else {
        m_mirror.erase(*device);
      }
    }
    if (hooks.on_device_elsewhere) hooks.on_device_elsewhere(*device);
  }
}

std::optional<RemoteDevice> NatsCluster::FindRemote(const DeviceId& device,
                                                    const std::string& password_digest) {
  ClaimRecord record;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_mirror.find(device);
    if (found == m_mirror.end()) return std::nullopt;
    const auto age = Clock::now() - found->second.seen;
    if (found->second.record.node == m_settings.node_name ||
        age > std::chrono::seconds(m_settings.ownership_ttl_sec)) {
      return std::nullopt;
    }
    record = found->second.record;
  }
  return RemoteDevice{record.node, record.protocol, ClaimMatches(record, password_digest)};
}

void NatsCluster::ClaimDevice(const DeviceId& device, std::string_view protocol,
                              const std::string& password_digest,
                              std::weak_ptr<IExternalClient> connection) {
  ClaimRecord record;
  record.node = m_settings.node_name;
  record.protocol = std::string(protocol);
  record.salt = NewSalt();
  record.digest = SaltedDigest(record.salt, password_digest);
  {
    std::lock_guard lock(m_mutex);
    Owned& entry = m_owned[device];
    entry.record = record;
    entry.revision = 0;
    entry.password_digest = password_digest;
    entry.connection = std::move(connection);
  }
  Post([this, device] { DoClaim(device); });
}

void NatsCluster::DoClaim(const DeviceId& device) {
  ClaimRecord record;
  std::string digest;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_owned.find(device);
    if (found == m_owned.end() || found->second.revision != 0) return;
    record = found->second.record;
    digest = found->second.password_digest;
  }
  NatsClaimStore store(m_bucket);
  const ClaimOutcome outcome = Claim(store, Key(device), record, digest, false);
  if (outcome.kind == ClaimOutcome::Kind::Failed) {
    CALM_LOG(kLogError,
             "Cluster: claim of device " + device.Label() + " failed; retried on the next refresh");
    return;
  }
  ClusterHooks hooks;
  if (outcome.kind == ClaimOutcome::Kind::Pinned) {
    CALM_LOG(kLogWarning, "Cluster: device " + device.Label() + " is held by node " +
                              outcome.previous_node +
                              " with another password; its connection here is closed");
    Forget(device);
    {
      std::lock_guard lock(m_mutex);
      hooks = m_hooks;
    }
    if (hooks.on_device_taken) hooks.on_device_taken(device);
    return;
  }
  bool kept = false;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_owned.find(device);
    if (found != m_owned.end() && found->second.record.salt == record.salt && m_link) {
      kept = true;
      found->second.record = outcome.record;
      found->second.revision = outcome.revision;
      m_mirror[device] = Mirrored{outcome.record, Clock::now()};
      if (!found->second.subscription) {
        std::weak_ptr<NatsCluster> weak = weak_from_this();
        found->second.subscription =
            Subscription::Open(m_link->Get(), DeviceSubject(device), [weak, device](natsMsg* m) {
              if (auto self = weak.lock()) self->OnDeviceMessage(device, m);
            });
      }
    }
  }
  if (!kept) {
    // The device left, or connected again, while the claim was on its way: the next claim (or
    // nobody) decides.
    ReleaseClaim(store, Key(device), outcome.revision);
    return;
  }
  CALM_LOG(kLogInfo, "Cluster: device " + device.Label() + " claimed by this node, epoch " +
                         std::to_string(outcome.record.epoch) +
                         (outcome.previous_node.empty() || outcome.previous_node == record.node
                              ? std::string()
                              : ", taken over from node " + outcome.previous_node));
  if (!outcome.previous_node.empty() && outcome.previous_node != record.node) {
    const std::string kick = Key(device) + " " + std::to_string(outcome.record.epoch);
    m_link->Publish(kKickPrefix + outcome.previous_node, {}, {},
                    reinterpret_cast<const uint8_t*>(kick.data()), kick.size());
  }
}

void NatsCluster::Tick() {
  struct Snapshot {
    DeviceId device;
    ClaimRecord record;
    uint64_t revision;
    std::weak_ptr<IExternalClient> connection;
  };
  std::vector<Snapshot> snapshot;
  std::vector<std::shared_ptr<RemoteTract>> tracts;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [device, entry] : m_owned) {
      snapshot.push_back({device, entry.record, entry.revision, entry.connection});
    }
    for (const auto& [id, tract] : m_tracts) tracts.push_back(tract);
  }
  // A frame unanswered for a whole time to live was lost with NATS or with its owner; the
  // owner's own dispatcher answers a silent device long before.
  const auto now = Clock::now();
  for (const auto& tract : tracts) {
    tract->ExpireWaiting(now, std::chrono::seconds(m_settings.ownership_ttl_sec));
  }
  tracts.clear();
  if (!Connected()) return;  // every round trip would only wait for its time-out
  NatsClaimStore store(m_bucket);
  for (const Snapshot& item : snapshot) {
    if (m_stopping) return;
    const auto connection = item.connection.lock();
    const bool live = connection && connection->IsConnected();
    // The entry must still be the one this snapshot saw (same salt) to act on it.
    auto same = [&](const Owned& entry) { return entry.record.salt == item.record.salt; };
    if (!live) {
      bool ours = false;
      {
        std::lock_guard lock(m_mutex);
        const auto found = m_owned.find(item.device);
        ours = found != m_owned.end() && same(found->second);
      }
      if (!ours) continue;
      if (item.revision != 0) ReleaseClaim(store, Key(item.device), item.revision);
      CALM_LOG(kLogInfo, "Cluster: device " + item.device.Label() + " lost; its claim released");
      Forget(item.device);
      std::lock_guard lock(m_mutex);
      const auto mirrored = m_mirror.find(item.device);
      if (mirrored != m_mirror.end() && mirrored->second.record.node == m_settings.node_name) {
        m_mirror.erase(mirrored);
      }
      continue;
    }
    if (item.revision == 0) {
      DoClaim(item.device);
      continue;
    }
    bool lost = false;
    const auto next = RefreshClaim(store, Key(item.device), item.record, item.revision, lost);
    if (next) {
      std::lock_guard lock(m_mutex);
      const auto found = m_owned.find(item.device);
      if (found != m_owned.end() && same(found->second)) found->second.revision = *next;
      m_mirror[item.device] = Mirrored{item.record, Clock::now()};
      continue;
    }
    if (!lost) {
      CALM_LOG(kLogError, "Cluster: refresh of the claim of " + item.device.Label() + " failed");
      continue;
    }
    CALM_LOG(kLogWarning, "Cluster: device " + item.device.Label() +
                              " was claimed by another node; its connection here is closed");
    Forget(item.device);
    ClusterHooks hooks;
    {
      std::lock_guard lock(m_mutex);
      hooks = m_hooks;
    }
    if (hooks.on_device_taken) hooks.on_device_taken(item.device);
  }
}

void NatsCluster::Forget(const DeviceId& device) {
  Owned entry;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_owned.find(device);
    if (found == m_owned.end()) return;
    entry = std::move(found->second);
    m_owned.erase(found);
  }
  entry.subscription.reset();
  for (auto& [inbox, session] : entry.sessions) session->Drop();
}

void NatsCluster::OnKick(natsMsg* message) {
  const char* data = natsMsg_GetData(message);
  const std::string text(data != nullptr ? data : "",
                         static_cast<size_t>(natsMsg_GetDataLength(message)));
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) return;
  const auto device = ParseDeviceHex(text.substr(0, blank));
  const uint64_t epoch = std::strtoull(text.c_str() + blank + 1, nullptr, 10);
  if (!device) return;
  ClusterHooks hooks;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_owned.find(*device);
    if (found == m_owned.end() || found->second.record.epoch >= epoch) return;
    hooks = m_hooks;
  }
  CALM_LOG(kLogWarning, "Cluster: device " + device->Label() +
                            " connected to another node (epoch " + std::to_string(epoch) +
                            "); the stale connection here is closed");
  Forget(*device);
  if (hooks.on_device_taken) hooks.on_device_taken(*device);
}

void NatsCluster::OnDeviceMessage(const DeviceId& device, natsMsg* message) {
  const std::string op = HeaderValue(message, kOpHeader);
  const std::string inbox = HeaderValue(message, kSessionHeader);
  if (inbox.empty()) return;
  std::shared_ptr<ClusterSession> session;
  bool fresh = false;
  ClusterHooks hooks;
  std::shared_ptr<NatsLink> link;
  {
    std::lock_guard lock(m_mutex);
    link = m_link;
    const auto owned = m_owned.find(device);
    if (owned == m_owned.end()) return;
    auto& sessions = owned->second.sessions;
    const auto found = sessions.find(inbox);
    if (op == kOpClose) {
      if (found == sessions.end()) return;
      session = std::move(found->second);
      sessions.erase(found);
    } else if (op == kOpFrame) {
      if (found != sessions.end()) {
        session = found->second;
      } else {
        const std::string ip_at_node = HeaderValue(message, kIpHeader);
        session = std::make_shared<ClusterSession>(
            m_link, inbox + ".o", ip_at_node.substr(0, ip_at_node.find('@')), ip_at_node);
        sessions.emplace(inbox, session);
        fresh = true;
        hooks = m_hooks;
      }
    } else {
      return;
    }
  }
  if (op == kOpClose) {
    session->Drop();
    return;
  }
  if (fresh) {
    ClientConnectInfo info;
    info.protocol = HeaderValue(message, kProtocolHeader);
    info.connection = session;
    const bool parsed = ParseClientHeader(HeaderValue(message, kClientHeader), info);
    if (!parsed || !hooks.attach_remote_client ||
        !hooks.attach_remote_client(device, std::move(info))) {
      {
        std::lock_guard lock(m_mutex);
        const auto owned = m_owned.find(device);
        if (owned != m_owned.end()) owned->second.sessions.erase(inbox);
      }
      session->Close();
      return;
    }
  }
  if (session->Closed()) {
    // Closed here (a time-out, say) while the remote node still sends: tell it again.
    if (link) link->Publish(inbox + ".o", {}, {{kOpHeader, kOpClose}}, nullptr, 0);
    return;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(message));
  const int size = natsMsg_GetDataLength(message);
  if (data != nullptr && size > 0) session->Feed(data, static_cast<size_t>(size));
}

bool NatsCluster::AttachRemoteClient(const DeviceId& device, ClientConnectInfo info,
                                     const std::string& client_ip) {
  if (!info.connection) return false;
  std::shared_ptr<RemoteTract> tract;
  uint64_t id = 0;
  {
    std::lock_guard lock(m_mutex);
    if (!m_link) return false;
    id = ++m_last_tract;
    std::weak_ptr<NatsCluster> weak = weak_from_this();
    tract = std::make_shared<RemoteTract>(m_link, device, std::move(info), client_ip,
                                          m_settings.node_name, [weak, id] {
                                            if (auto self = weak.lock()) {
                                              std::lock_guard lock(self->m_mutex);
                                              self->m_tracts.erase(id);
                                            }
                                          });
    m_tracts.emplace(id, tract);
  }
  if (tract->Start()) return true;
  std::lock_guard lock(m_mutex);
  m_tracts.erase(id);
  return false;
}

}  // namespace calm_nest::nats_cluster
