#include "nats_cluster.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <sstream>
#include <vector>

#include "calm_nest/log.h"
#include "calm_nest/parse_number.h"
#include "cluster_text.h"
#include "modbus_answer_timeout.h"
#include "modbus_answer_watch.h"
#include "nats_claim_store.h"
#include "nats_journal_sink.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr const char* kSettingsFile = "settings.ini";
constexpr const char* kKickPrefix = "calmnest.kick.";
// The subjects of the bucket's keys, as a rejected record is named in a WARNING.
constexpr const char* kOwnershipSubjectPrefix = "$KV.calmnest_devices.";
// Asked on a node's kick subject to learn whether the node is still there; it answers kPong.
constexpr const char* kPing = "ping";
constexpr const char* kPong = "pong";
constexpr int64_t kReconnectWaitMs = 1000;
constexpr int64_t kConnectTimeoutMs = 5000;
// A watch that could not be made is tried again after this long.
constexpr int64_t kWatchPollMs = 1000;
// The longest the watch thread waits for the next change before it looks whether a new watch is
// wanted (NATS back, the bucket made anew). Until the new watch has the bucket's values, this
// node's copy may lack claims made meanwhile, and a client of such a device is turned away here.
constexpr int64_t kWatchWaitMs = 100;
// How often the work thread looks at the NATS connection between its other work.
constexpr auto kConnectionPoll = std::chrono::milliseconds(250);
constexpr uint32_t kRefreshesPerTtl = 3;
// The longest a JetStream call may wait for its answer: half the time between two refreshes, so
// that a call lost with a NATS server that died cannot hold the next refresh back until the claims
// expire.
constexpr int64_t kMinJetStreamWaitMs = 500;
constexpr int64_t kMaxJetStreamWaitMs = 5000;
constexpr size_t kDeviceHexSize = DeviceId::kSize * 2;
constexpr unsigned kMinDeliveryThreads = 2;
// A message proves a sender's time within this many times the claims' time to live of the
// receiver's clock: wide enough for clocks a little apart and a message held up while NATS
// reconnects; narrow enough that a captured message is no use beyond the life of the claims it
// spoke of, and that the replay windows of senders silent that long can be forgotten.
constexpr int64_t kProofWindowTtls = 2;
constexpr int64_t kMillisecondsPerSecond = 1000;

std::string NatsError(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  std::string message = natsStatus_GetText(status);
  if (text != nullptr && *text != '\0') message += std::string(": ") + text;
  return message;
}

// The node of a remote client's peer text "<ip>@<node>"; empty when there is none.
std::string NodeOfPeer(const std::string& peer) {
  const size_t at = peer.rfind('@');
  return at == std::string::npos ? std::string() : peer.substr(at + 1);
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

// Whether a remote client's "<ip>@<node>" and protocol are what a node sends.
bool PlausibleClient(const std::string& ip_at_node, const std::string& protocol) {
  const size_t at = ip_at_node.rfind('@');
  return at != std::string::npos && ValidIpAddress(std::string_view(ip_at_node).substr(0, at)) &&
         ValidNodeName(std::string_view(ip_at_node).substr(at + 1)) && ValidProtocol(protocol);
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
  for (const std::string& warning : loaded.warnings) CALM_LOG(kLogWarning, warning);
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
  if (!StartLinks() || !Connect()) {
    Stop();
    return StartResult::Failed;
  }
  m_stopping = false;
  m_hash_pool = std::make_unique<HashPool>(DefaultHashThreads());
  StartGoneNodes();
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
  // Every remote client and every owned device has a subscription; by default each would get a
  // delivery thread of its own. A small shared pool bounds the threads, keeps the order per
  // subscription, and under load delivers messages of many subscriptions without a thread switch
  // between them. No handler waits for a NATS round trip, so a busy pool cannot hold up a reply.
  if (status == NATS_OK) {
    status = nats_SetMessageDeliveryPoolSize(
        static_cast<int>(std::max(kMinDeliveryThreads, std::thread::hardware_concurrency())));
  }
  if (status == NATS_OK) status = natsOptions_UseGlobalMessageDelivery(options, true);
  // One kind of credentials at most (the settings refuse more).
  if (status == NATS_OK && !m_settings.user.empty()) {
    status = natsOptions_SetUserInfo(options, m_settings.user.c_str(), m_settings.password.c_str());
  }
  if (status == NATS_OK && !m_settings.token.empty()) {
    status = natsOptions_SetToken(options, m_settings.token.c_str());
  }
  if (status == NATS_OK && !m_settings.nkey_seed_file.empty()) {
    status = natsOptions_SetNKeyFromSeed(options, m_settings.nkey.c_str(),
                                         m_settings.nkey_seed_file.c_str());
  }
  if (status == NATS_OK && !m_settings.creds_file.empty()) {
    status =
        natsOptions_SetUserCredentialsFromFiles(options, m_settings.creds_file.c_str(), nullptr);
  }
  // With a CA every server is reached over TLS, whatever the scheme of its address, and its
  // certificate must be signed by that CA (the library does not compare host names).
  if (status == NATS_OK && !m_settings.ca_file.empty()) {
    status = natsOptions_SetSecure(options, true);
    if (status == NATS_OK) {
      status = natsOptions_LoadCATrustedCertificates(options, m_settings.ca_file.c_str());
    }
  }
  if (status == NATS_OK && !m_settings.cert_file.empty()) {
    status = natsOptions_LoadCertificatesChain(options, m_settings.cert_file.c_str(),
                                               m_settings.cert_key_file.c_str());
  }
  natsConnection* connection = nullptr;
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
  natsOptions_Destroy(options);
  if (status != NATS_OK) {
    CALM_LOG(kLogError,
             "Cluster: cannot connect to NATS (Cluster.NATS_URLS): " + NatsError(status));
    return false;
  }
  m_proof_window_ms = kProofWindowTtls * static_cast<int64_t>(m_settings.ownership_ttl_sec) *
                      kMillisecondsPerSecond;
  m_link = std::make_shared<NatsLink>(connection, m_settings.keys.messages, m_settings.node_name,
                                      m_proof_window_ms);

  std::string error;
  m_claim_wait_ms = std::clamp<int64_t>(
      static_cast<int64_t>(m_settings.ownership_ttl_sec) * 1000 / (kRefreshesPerTtl * 2),
      kMinJetStreamWaitMs, kMaxJetStreamWaitMs);
  m_bucket = std::make_unique<OwnershipBucket>(connection, m_settings, m_claim_wait_ms);
  if (m_bucket->Open(error)) {
    status = kvStore_WatchAll(&m_watcher, m_bucket->WatchHandle(), nullptr);
    if (status != NATS_OK) error = NatsError(status);
  } else {
    status = NATS_ERR;
  }
  if (status != NATS_OK) {
    CALM_LOG(kLogError, std::string("Cluster: cannot use the JetStream bucket ") +
                            kOwnershipBucket +
                            " (is JetStream enabled on the NATS servers?): " + error);
    return false;
  }
  std::weak_ptr<NatsCluster> weak = weak_from_this();
  m_kick_subscription =
      Subscription::Open(*m_link, kKickPrefix + m_settings.node_name, [weak](natsMsg* message) {
        if (auto self = weak.lock()) self->OnKick(message);
      });
  if (!m_kick_subscription) {
    CALM_LOG(kLogError,
             "Cluster: cannot subscribe to " + std::string(kKickPrefix) + m_settings.node_name);
    return false;
  }
  return OpenAdmissions();
}

void NatsCluster::Stop() {
  m_stopping = true;
  m_work_ready.notify_all();
  if (m_hash_pool) m_hash_pool->Stop();
  if (m_gone) m_gone->Stop();
  if (m_work_thread.joinable()) m_work_thread.join();
  StopJournal();
  {
    std::lock_guard lock(m_watch_mutex);
    if (m_watcher != nullptr) kvWatcher_Stop(m_watcher);
  }
  m_watch_pause.notify_all();
  if (m_watch_thread.joinable()) m_watch_thread.join();

  std::unordered_map<DeviceId, Owned> owned;
  std::unordered_map<uint64_t, std::shared_ptr<RemoteTract>> tracts;
  std::unordered_map<uint64_t, std::function<void(RemoteAdmission)>> admissions;
  {
    std::lock_guard lock(m_mutex);
    owned.swap(m_owned);
    tracts.swap(m_tracts);
    // Their clients' workers go with the hub's stop; nobody waits for these answers.
    admissions.swap(m_admissions);
    m_mirror.clear();
    m_work.clear();
    m_hooks = {};
  }
  if (m_bucket != nullptr && Connected()) {
    NatsClaimStore store(m_bucket->Handle());
    for (auto& [device, entry] : owned) {
      if (entry.revision != 0) {
        ReleaseClaim(store, Trust(), Key(device), entry.record, entry.revision);
      }
    }
  }
  for (auto& [device, entry] : owned) {
    for (auto& [inbox, session] : entry.sessions) session->Release();
    entry.subscription.reset();
  }
  for (auto& [id, tract] : tracts) tract->Close();
  tracts.clear();
  StopLinks();
  // The watcher was stopped above, so destroying it only frees it: no round trip, and it must go
  // even when NATS is gone, or it is never freed.
  if (m_watcher != nullptr) kvWatcher_Destroy(m_watcher);
  m_watcher = nullptr;
  if (!Connected()) return;  // every round trip would only wait for its time-out
  m_kick_subscription.reset();
  m_admission_subscription.reset();
  m_bucket.reset();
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
  auto next_look = Clock::now();
  while (!m_stopping) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_mutex);
      m_work_ready.wait_until(lock, std::min(next_tick, Clock::now() + kConnectionPoll),
                              [this] { return m_stopping || !m_work.empty(); });
      if (m_stopping) return;
      if (!m_work.empty()) {
        task = std::move(m_work.front());
        m_work.pop_front();
      }
    }
    try {
      if (Clock::now() >= next_look) {
        FollowConnection();
        next_look = Clock::now() + kConnectionPoll;
      }
      if (m_bucket_suspect.exchange(false) && Connected()) VerifyBucket();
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
  uint64_t generation = m_watch_generation;
  bool broken = false;
  auto next_try = Clock::now();
  while (!m_stopping) {
    if ((broken || generation != m_watch_generation) && Clock::now() >= next_try) {
      const uint64_t wanted = m_watch_generation;
      if (Connected() && RenewWatcher()) {
        generation = wanted;
        broken = false;
      } else {
        next_try = Clock::now() + std::chrono::milliseconds(kWatchPollMs);
      }
    }
    if (broken) {
      // Nothing to read until a watch is made again.
      std::unique_lock lock(m_watch_mutex);
      m_watch_pause.wait_until(lock, next_try, [this] { return m_stopping.load(); });
      continue;
    }
    // Until the renewed watch is there, the old one may still tell something.
    kvWatcher* watcher = nullptr;
    {
      std::lock_guard lock(m_watch_mutex);
      watcher = m_watcher;
    }
    kvEntry* entry = nullptr;
    const natsStatus status = kvWatcher_Next(&entry, watcher, kWatchWaitMs);
    if (status == NATS_TIMEOUT) continue;
    if (status != NATS_OK) {
      if (m_stopping) return;
      CALM_LOG(kLogError, "Cluster: the watch of the bucket broke (" + NatsError(status) +
                              "); watching it again");
      broken = true;
      continue;
    }
    if (entry == nullptr) continue;  // the current values have all been seen
    const std::string key = kvEntry_Key(entry);
    const auto device = ParseDeviceHex(key);
    const uint64_t revision = kvEntry_Revision(entry);
    std::optional<ClaimRecord> record;
    // Nodes never delete a key (a release is a record of its own): a deletion is foreign too.
    if (device && key == Key(*device) && kvEntry_Operation(entry) == kvOp_Put) {
      const char* data = static_cast<const char*>(kvEntry_Value(entry));
      record = DecodeClaim(
          std::string(data != nullptr ? data : "", static_cast<size_t>(kvEntry_ValueLen(entry))),
          key, m_settings.keys.claims);
      if (record && !Trust().Fresh(*record)) record.reset();
    }
    kvEntry_Destroy(entry);
    std::optional<ClaimRecord> before;  // what the copy held of the device until now
    if (record) {
      {
        std::lock_guard lock(m_mutex);
        const auto found = m_mirror.find(*device);
        if (found != m_mirror.end()) before = found->second.record;
      }
      record = Mirror(*device, *record, revision);
    }
    if (!record) {
      Reject(Rejection::kClaim, std::string(kOwnershipSubjectPrefix) + Printable(key));
      continue;
    }
    ClusterHooks hooks;
    bool moved = false;
    {
      std::lock_guard lock(m_mutex);
      m_known.insert(*device);
      // A released claim is not a move: its owner says so on the link itself.
      moved = before && !before->Released() && !record->Released() &&
              (record->node != before->node || record->link != before->link);
      if (!record->Released() && record->node != m_settings.node_name &&
          m_owned.count(*device) == 0) {
        hooks = m_hooks;
      }
    }
    if (moved) OwnerMoved(*device);
    if (hooks.on_device_elsewhere) hooks.on_device_elsewhere(*device);
  }
}

ClaimTrust NatsCluster::Trust() const {
  return ClaimTrust{m_settings.keys.claims, WallClockMs(), m_proof_window_ms};
}

std::optional<ClaimRecord> NatsCluster::Mirror(const DeviceId& device, const ClaimRecord& record,
                                               uint64_t revision) {
  std::lock_guard lock(m_mutex);
  const auto found = m_mirror.find(device);
  // An older genuine record written again: the claim it speaks of was followed by a newer one.
  if (found != m_mirror.end() && found->second.record.epoch > record.epoch) return std::nullopt;
  // A released record stays as long as a claim would, so that its epoch still tells an older
  // record written again after it.
  m_mirror[device] = Mirrored{record, Clock::now(), revision};
  return record;
}

bool NatsCluster::RenewWatcher() {
  kvWatcher* fresh = nullptr;
  const natsStatus status = kvStore_WatchAll(&fresh, m_bucket->WatchHandle(), nullptr);
  if (status != NATS_OK) {
    CALM_LOG(kLogError, "Cluster: cannot watch the bucket: " + NatsError(status));
    return false;
  }
  kvWatcher* old = nullptr;
  {
    std::lock_guard lock(m_watch_mutex);
    old = m_watcher;
    m_watcher = fresh;
    // Stop may have stopped the old one just now: the fresh one must not outlive it running.
    if (m_stopping) kvWatcher_Stop(m_watcher);
  }
  if (old != nullptr) kvWatcher_Destroy(old);
  CALM_LOG(kLogInfo, "Cluster: watching the bucket " + std::string(kOwnershipBucket) + " again");
  return true;
}

void NatsCluster::FollowConnection() {
  std::shared_ptr<NatsLink> link;
  {
    std::lock_guard lock(m_mutex);
    link = m_link;
  }
  if (!link) return;
  const bool connected = link->Connected();
  uint64_t reconnects = m_reconnects;
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) == NATS_OK) {
    if (natsConnection_GetStats(link->Get(), stats) == NATS_OK) {
      natsStatistics_GetCounts(stats, nullptr, nullptr, nullptr, nullptr, &reconnects);
    }
    natsStatistics_Destroy(stats);
  }
  const bool returned = connected && (!m_was_connected || reconnects != m_reconnects);
  if (m_was_connected && !connected) {
    CALM_LOG(kLogWarning,
             "Cluster: the connection to NATS is lost; clients of devices on other nodes are "
             "refused (device away) until it is back");
  }
  m_was_connected = connected;
  if (connected) m_reconnects = reconnects;
  if (!returned) return;
  char url[256] = {0};
  natsConnection_GetConnectedUrl(link->Get(), url, sizeof url);
  CALM_LOG(kLogInfo, std::string("Cluster: connected to NATS again (") + url + ")");
  // The watch's consumer may have gone with the server left behind, without a word to the
  // watcher: it starts again from the bucket's current values.
  ++m_watch_generation;
  VerifyBucket();
}

void NatsCluster::VerifyBucket() {
  bool made = false;
  if (m_bucket->Verify(made) != OwnershipBucket::Verdict::Renewed) return;
  std::vector<DeviceId> devices;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [device, entry] : m_owned) {
      // The claims are written anew above their epochs, which other nodes' copies still hold: an
      // epoch never goes back, so that a record of the lost bucket written again is told apart.
      entry.revision = 0;
      devices.push_back(device);
    }
  }
  ++m_watch_generation;
  CALM_LOG(kLogWarning, std::string("Cluster: the JetStream bucket ") + kOwnershipBucket +
                            (made ? " was gone (NATS lost it); made it again"
                                  : " was lost by NATS and is a new one now") +
                            "; claiming this node's " + std::to_string(devices.size()) +
                            " device(s) anew");
  for (const DeviceId& device : devices) {
    if (m_stopping) return;
    DoClaim(device);
  }
}

bool NatsCluster::KnowsDevice(const DeviceId& device) {
  std::lock_guard lock(m_mutex);
  return m_known.count(device) != 0;
}

std::optional<RemoteDevice> NatsCluster::FindRemote(const DeviceId& device) {
  ClaimRecord record;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_mirror.find(device);
    if (found == m_mirror.end()) return std::nullopt;
    const auto age = Clock::now() - found->second.seen;
    if (found->second.record.Released() || found->second.record.node == m_settings.node_name ||
        age > std::chrono::seconds(m_settings.ownership_ttl_sec)) {
      return std::nullopt;
    }
    record = found->second.record;
  }
  return RemoteDevice{record.node, record.protocol};
}

void NatsCluster::ClaimDevice(const DeviceId& device, std::string_view protocol,
                              const std::string& password_digest,
                              std::weak_ptr<IExternalClient> connection) {
  ClaimRecord record;
  record.node = m_settings.node_name;
  record.protocol = std::string(protocol);
  // The pin this node made or verified for the password: a device back here, or moving here from
  // a node whose claim was verified, costs no hash.
  const std::optional<PasswordPin> known = m_pins.Find(Key(device), password_digest);
  if (known) record.SetPin(*known);
  uint64_t serial = 0;
  record.link = m_link_address;
  {
    std::lock_guard lock(m_mutex);
    Owned& entry = m_owned[device];
    entry.record = record;
    entry.revision = 0;
    entry.password_digest = password_digest;
    entry.serial = serial = ++m_last_serial;
    entry.connection = std::move(connection);
  }
  // Claimed at once, with the pin when it is known; otherwise the pin follows from the hash pool
  // (Repin), and until then the claim pins nothing.
  Post([this, device] { DoClaim(device); });
  if (!known) MakePin(device, serial, password_digest);
}

void NatsCluster::DoClaim(const DeviceId& device) {
  ClaimRecord record;
  std::string digest;
  uint64_t serial = 0;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_owned.find(device);
    if (found == m_owned.end() || found->second.revision != 0) return;
    record = found->second.record;
    digest = found->second.password_digest;
    // The claim goes above every epoch of the device this node has seen.
    const auto mirrored = m_mirror.find(device);
    if (mirrored != m_mirror.end()) {
      record.epoch = std::max(record.epoch, mirrored->second.record.epoch);
    }
    serial = found->second.serial;
  }
  NatsClaimStore store(m_bucket->Handle());
  const ClaimOutcome outcome = Claim(store, Trust(), Key(device), record,
                                     SamePasswordAs(device, digest), false, HolderGoneNow());
  if (outcome.kind == ClaimOutcome::Kind::Failed) {
    m_bucket_suspect = true;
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
    if (found != m_owned.end() && found->second.serial == serial && m_link) {
      kept = true;
      // A pin the hash pool made while the claim was on its way stays: Repin writes it.
      const PasswordPin made = found->second.record.Pin();
      found->second.record = outcome.record;
      if (!made.Empty() && made != record.Pin()) found->second.record.SetPin(made);
      found->second.revision = outcome.revision;
      m_mirror[device] = Mirrored{outcome.record, Clock::now(), outcome.revision};
      if (!found->second.subscription) {
        std::weak_ptr<NatsCluster> weak = weak_from_this();
        found->second.subscription =
            Subscription::Open(*m_link, DeviceSubject(device), [weak, device](natsMsg* m) {
              if (auto self = weak.lock()) self->OnDeviceMessage(device, m);
            });
      }
    }
  }
  if (!kept) {
    // The device left, or connected again, while the claim was on its way: the next claim (or
    // nobody) decides.
    ReleaseClaim(store, Trust(), Key(device), outcome.record, outcome.revision);
    return;
  }
  CALM_LOG(kLogInfo, "Cluster: device " + device.Label() + " claimed by this node, epoch " +
                         std::to_string(outcome.record.epoch) +
                         (outcome.previous_node.empty() || outcome.previous_node == record.node
                              ? std::string()
                              : ", taken over from node " + outcome.previous_node));
  if (!outcome.previous_node.empty() && outcome.previous_node != record.node) {
    // The kicked node believes it only for the genuine claim at this revision (or a later one).
    const std::string kick = Key(device) + " " + std::to_string(outcome.revision);
    m_link->Publish(kKickPrefix + outcome.previous_node, {}, {},
                    reinterpret_cast<const uint8_t*>(kick.data()), kick.size());
  }
}

void NatsCluster::Tick() {
  struct Snapshot {
    DeviceId device;
    ClaimRecord record;
    uint64_t revision;
    uint64_t serial;
    std::weak_ptr<IExternalClient> connection;
  };
  std::vector<Snapshot> snapshot;
  std::vector<std::shared_ptr<RemoteTract>> tracts;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [device, entry] : m_owned) {
      snapshot.push_back({device, entry.record, entry.revision, entry.serial, entry.connection});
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
  std::vector<DeviceId> expired;
  {
    // Claims that expired unseen (their node died): nobody asks for them any more.
    std::lock_guard lock(m_mutex);
    for (auto mirrored = m_mirror.begin(); mirrored != m_mirror.end();) {
      if (now - mirrored->second.seen > std::chrono::seconds(m_settings.ownership_ttl_sec)) {
        expired.push_back(mirrored->first);
        mirrored = m_mirror.erase(mirrored);
      } else {
        ++mirrored;
      }
    }
  }
  for (const DeviceId& device : expired) OwnerMoved(device);
  if (!Connected()) return;  // every round trip would only wait for its time-out
  VerifyBucket();
  LetGoOfGoneNodes();
  NatsClaimStore store(m_bucket->Handle());
  for (const Snapshot& item : snapshot) {
    if (m_stopping) return;
    const auto connection = item.connection.lock();
    const bool live = connection && connection->IsConnected();
    // The entry must still be the one this snapshot saw to act on it.
    auto same = [&](const Owned& entry) { return entry.serial == item.serial; };
    if (!live) {
      bool ours = false;
      {
        std::lock_guard lock(m_mutex);
        const auto found = m_owned.find(item.device);
        ours = found != m_owned.end() && same(found->second);
      }
      if (!ours) continue;
      if (item.revision != 0) {
        ReleaseClaim(store, Trust(), Key(item.device), item.record, item.revision);
      }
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
    const auto next =
        RefreshClaim(store, Trust(), Key(item.device), item.record, item.revision, lost);
    if (next) {
      std::lock_guard lock(m_mutex);
      const auto found = m_owned.find(item.device);
      if (found != m_owned.end() && same(found->second)) found->second.revision = *next;
      m_mirror[item.device] = Mirrored{item.record, Clock::now(), *next};
      continue;
    }
    if (!lost) {
      m_bucket_suspect = true;
      CALM_LOG(kLogError, "Cluster: refresh of the claim of " + item.device.Label() + " failed");
      continue;
    }
    const ClaimCheck check = CheckClaim(store, Trust(), Key(item.device), item.record);
    if (check.kind == ClaimCheck::Kind::Foreign) {
      // Written over the claim by someone without the cluster's key, or an old record written
      // again: it changes nothing, and the claim is written again above it.
      {
        std::lock_guard lock(m_mutex);
        const auto found = m_owned.find(item.device);
        if (found != m_owned.end() && same(found->second)) found->second.revision = 0;
      }
      DoClaim(item.device);
      continue;
    }
    if (check.kind == ClaimCheck::Kind::Ours || check.kind == ClaimCheck::Kind::Vanished) {
      {
        std::lock_guard lock(m_mutex);
        const auto found = m_owned.find(item.device);
        if (found != m_owned.end() && same(found->second)) {
          found->second.revision = check.kind == ClaimCheck::Kind::Ours ? check.revision : 0;
        }
      }
      if (check.kind == ClaimCheck::Kind::Vanished) {
        CALM_LOG(kLogWarning, "Cluster: the claim of device " + item.device.Label() +
                                  " vanished from the bucket (NATS lost it, or it expired while "
                                  "NATS was away); claimed again");
        DoClaim(item.device);
      }
      continue;
    }
    if (check.kind == ClaimCheck::Kind::Unknown) {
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
  // The remote clients stay with their nodes for the next owner; what they still wait for from
  // here is refused there at once instead of after its time-out.
  for (auto& [inbox, session] : entry.sessions) session->Release();
}

void NatsCluster::LetGoOfGoneNodes() {
  std::set<std::string> nodes;
  std::shared_ptr<NatsLink> link;
  {
    std::lock_guard lock(m_mutex);
    link = m_link;
    for (const auto& [device, entry] : m_owned) {
      for (const auto& [inbox, session] : entry.sessions) {
        const std::string node = NodeOfPeer(session->GetPeerInfo());
        if (!node.empty() && node != m_settings.node_name) nodes.insert(node);
      }
    }
  }
  if (!link) return;
  std::set<std::string> silent;
  for (const std::string& node : nodes) {
    if (SilentOnBus(node)) silent.insert(node);
  }
  // Twice in a row, so that a node in the middle of reconnecting to NATS is not taken for gone.
  std::set<std::string> gone;
  for (const std::string& node : silent) {
    if (m_silent_nodes.count(node) != 0) gone.insert(node);
  }
  m_silent_nodes = std::move(silent);
  if (gone.empty()) return;
  std::vector<std::pair<std::string, std::shared_ptr<ClusterSession>>> dropped;
  {
    std::lock_guard lock(m_mutex);
    for (auto& [device, entry] : m_owned) {
      for (auto session = entry.sessions.begin(); session != entry.sessions.end();) {
        const std::string node = NodeOfPeer(session->second->GetPeerInfo());
        if (gone.count(node) != 0) {
          dropped.emplace_back(node, std::move(session->second));
          session = entry.sessions.erase(session);
        } else {
          ++session;
        }
      }
    }
  }
  for (const auto& [node, session] : dropped) {
    CALM_LOG(kLogWarning, "Cluster: node " + node + " is gone; its remote client " +
                              session->GetPeerInfo() + " here is let go");
    session->Drop();
  }
}

bool NatsCluster::SilentOnBus(const std::string& node) {
  std::shared_ptr<NatsLink> link;
  {
    std::lock_guard lock(m_mutex);
    link = m_link;
  }
  // Only "no responders" tells that nobody listens; a time-out tells nothing.
  return link && link->Request(kKickPrefix + node, kPing, m_claim_wait_ms) == NATS_NO_RESPONDERS;
}

void NatsCluster::OnKick(natsMsg* message) {
  const char* data = natsMsg_GetData(message);
  const std::string text(data != nullptr ? data : "",
                         static_cast<size_t>(natsMsg_GetDataLength(message)));
  if (text == kPing) {
    const char* reply = natsMsg_GetReply(message);
    std::shared_ptr<NatsLink> link;
    {
      std::lock_guard lock(m_mutex);
      link = m_link;
    }
    if (link && reply != nullptr) {
      link->Publish(reply, {}, {}, reinterpret_cast<const uint8_t*>(kPong), std::strlen(kPong));
    }
    return;
  }
  const size_t blank = text.find(' ');
  const auto device =
      blank == std::string::npos ? std::nullopt : ParseDeviceHex(text.substr(0, blank));
  const auto revision =
      device ? ParseDecimal<uint64_t>(std::string_view(text).substr(blank + 1)) : std::nullopt;
  if (!device || !revision) {
    Reject(Rejection::kText, natsMsg_GetSubject(message));
    return;
  }
  // The kick is believed only for a genuine claim behind it, which may take a round trip to the
  // bucket: not on the delivery thread.
  std::weak_ptr<NatsCluster> weak = weak_from_this();
  const DeviceId id = *device;
  const uint64_t at = *revision;
  Post([weak, id, at] {
    if (auto self = weak.lock()) self->HandleKick(id, at);
  });
}

void NatsCluster::Reject(Rejection rejection, std::string_view subject) {
  std::shared_ptr<NatsLink> link;
  {
    std::lock_guard lock(m_mutex);
    link = m_link;
  }
  if (link) link->Reject(rejection, subject);
}

void NatsCluster::HandleKick(const DeviceId& device, uint64_t revision) {
  uint64_t epoch = 0;  // of this node's claim, then of the newer one
  bool known = false;  // this node's copy already holds the newer claim
  {
    std::lock_guard lock(m_mutex);
    const auto owned = m_owned.find(device);
    if (owned == m_owned.end()) return;
    epoch = owned->second.record.epoch;
    const auto mirrored = m_mirror.find(device);
    known = mirrored != m_mirror.end() && mirrored->second.revision >= revision &&
            !mirrored->second.record.Released() &&
            mirrored->second.record.node != m_settings.node_name &&
            mirrored->second.record.epoch > epoch;
    if (known) epoch = mirrored->second.record.epoch;
  }
  if (!known) {
    NatsClaimStore store(m_bucket->Handle());
    IClaimStore::Entry entry;
    std::optional<ClaimRecord> held;
    if (store.Get(Key(device), entry) == IClaimStore::Status::Ok && entry.revision >= revision) {
      held = DecodeClaim(entry.value, Key(device), m_settings.keys.claims);
      if (held && !Trust().Fresh(*held)) held.reset();
    }
    if (!held || held->Released() || held->node == m_settings.node_name || held->epoch <= epoch) {
      Reject(Rejection::kClaim, kKickPrefix + m_settings.node_name);
      return;
    }
    epoch = held->epoch;
  }
  ClusterHooks hooks;
  {
    std::lock_guard lock(m_mutex);
    if (m_owned.count(device) == 0) return;
    hooks = m_hooks;
  }
  CALM_LOG(kLogWarning, "Cluster: device " + device.Label() + " connected to another node (epoch " +
                            std::to_string(epoch) + "); the stale connection here is closed");
  Forget(device);
  if (hooks.on_device_taken) hooks.on_device_taken(device);
}

void NatsCluster::OnDeviceMessage(const DeviceId& device, natsMsg* message) {
  const std::string op = HeaderValue(message, kOpHeader);
  if (op == kOpAdmit) {
    OnAdmissionRequest(device, message);
    return;
  }
  const std::string inbox = HeaderValue(message, kSessionHeader);
  if (inbox.empty()) return;
  if (op == kOpFrame &&
      !PlausibleClient(HeaderValue(message, kIpHeader), HeaderValue(message, kProtocolHeader))) {
    // The client's address and node reach this node's log and journal.
    Reject(Rejection::kText, natsMsg_GetSubject(message));
    return;
  }
  std::shared_ptr<ClusterSession> session;
  bool fresh = false;
  ClusterHooks hooks;
  std::shared_ptr<NatsLink> link;
  {
    std::unique_lock lock(m_mutex);
    link = m_link;
    const auto owned = m_owned.find(device);
    if (owned == m_owned.end()) {
      lock.unlock();
      // Let go of a moment ago, its subscription not yet closed: no answer comes from here.
      if (op == kOpFrame && link) {
        link->Publish(inbox + ".o", {}, {{kOpHeader, kOpRelease}}, nullptr, 0);
      }
      return;
    }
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
      CALM_LOG(kLogInfo, "Cluster: client " + session->GetPeerInfo() + " of device " +
                             device.Label() + " not taken: the device is not served here");
      session->Close();
      return;
    }
  }
  if (session->Closed()) {
    // Closed here (a time-out, say) or let go with the device while the remote node still sends:
    // tell it again.
    if (link) {
      link->Publish(inbox + ".o", {}, {{kOpHeader, session->Released() ? kOpRelease : kOpClose}},
                    nullptr, 0);
    }
    return;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(message));
  const int size = natsMsg_GetDataLength(message);
  if (data != nullptr && size > 0) session->Feed(data, static_cast<size_t>(size));
}

bool NatsCluster::AttachRemoteClient(const DeviceId& device, ClientConnectInfo info,
                                     const std::string& client_ip) {
  if (!info.connection) return false;
  const bool modbus = info.protocol == kModbusTcpProtocol;
  // A Modbus client hears from this node what this node's gateway settings say, as from one server.
  const auto gateway = modbus ? modbus_tcp::LoadModbusGatewaySettings(kSettingsFile).settings
                              : modbus_tcp::ModbusGatewaySettings{};
  std::shared_ptr<RemoteTract> tract;
  uint64_t id = 0;
  {
    std::lock_guard lock(m_mutex);
    if (!m_link) return false;
    id = ++m_last_tract;
    std::weak_ptr<NatsCluster> weak = weak_from_this();
    tract = std::make_shared<RemoteTract>(
        m_link, device, std::move(info), gateway.gateway_exceptions, client_ip,
        m_settings.node_name,
        [weak, id] {
          if (auto self = weak.lock()) {
            std::lock_guard lock(self->m_mutex);
            self->m_tracts.erase(id);
          }
        },
        TractRoute{m_links, id, [weak, device] {
                     auto self = weak.lock();
                     return self ? self->OwnerLink(device) : std::nullopt;
                   }});
    m_tracts.emplace(id, tract);
  }
  if (tract->Start()) {
    // A Modbus client hears 0x0B from this node when its answer is overdue, as from a gateway.
    const auto timeout = modbus ? ModbusAnswerTimeout(gateway) : std::nullopt;
    if (timeout) WatchModbusAnswers(tract, *timeout);
    return true;
  }
  std::lock_guard lock(m_mutex);
  m_tracts.erase(id);
  return false;
}

}  // namespace calm_nest::nats_cluster
