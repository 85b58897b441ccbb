// Remote clients admitted by their device's owner, and the slow pins of the claims.
#include <cstdlib>
#include <ctime>
#include <exception>

#include "calm_nest/log.h"
#include "calm_nest/log_limiter.h"
#include "calm_nest/one_shot_timer.h"
#include "nats_claim_store.h"
#include "nats_cluster.h"

namespace calm_nest::nats_cluster {

namespace {

// How long a node found gone (or there) is believed before it is asked again: short, so that a
// node back on NATS has its pins again at once, and long enough that the devices of a gone node
// moving here in numbers cost one probe a second.
constexpr auto kGoneVerdictKeep = std::chrono::seconds(1);

}  // namespace

// A single wildcard subscription serves all admission requests. Each request replies to the inbox
// plus one token, its id, and ".*" matches exactly one token. AdmitRemoteClient counts the device
// as away while m_admission_inbox is empty, so this has to run before remote clients can be
// admitted.
bool NatsCluster::OpenAdmissions() {
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return false;
  m_admission_inbox = inbox;
  natsInbox_Destroy(inbox);
  // The subscription belongs to this object, so a shared pointer in its callback would keep the
  // object alive for ever. With the weak one, an answer that arrives after the end is dropped.
  std::weak_ptr<NatsCluster> weak = weak_from_this();
  m_admission_subscription =
      Subscription::Open(*m_link, m_admission_inbox + ".*", [weak](natsMsg* message) {
        if (auto self = weak.lock()) self->OnAdmissionAnswer(message);
      });
  if (!m_admission_subscription) {
    CALM_LOG(kLogError, "Cluster: cannot subscribe to the answers of admission requests");
    return false;
  }
  return true;
}

// Files the callback under a fresh id, then sends the sealed password to the owner on the device's
// subject. The owner's answer, a failed send and the timer all end in FinishAdmission, and
// whichever comes first takes the callback. `done` may therefore run before this returns, on the
// caller's thread.
void NatsCluster::AdmitRemoteClient(const DeviceId& device, const std::vector<uint8_t>& password,
                                    const std::string& client_ip,
                                    std::function<void(RemoteAdmission)> done) {
  std::shared_ptr<NatsLink> link;
  uint64_t id = 0;
  {
    // The callback is filed before anything is published, because the answer arrives on a NATS
    // thread and may be there before PublishNow returns.
    std::lock_guard lock(m_mutex);
    if (m_link && !m_stopping && !m_admission_inbox.empty()) {
      link = m_link;
      id = ++m_last_admission;
      m_admissions.emplace(id, std::move(done));
    }
  }
  // `done` was moved away only if a link was taken, so here it is still the caller's.
  if (!link) {
    if (done) done(RemoteAdmission::DeviceAway);
    return;
  }
  // The reply subject goes into the seal as well as onto the message. The owner opens the password
  // with the reply subject and device key it sees itself, so a body sealed for "<inbox>.7" does
  // not open under "<inbox>.8".
  const std::string reply = m_admission_inbox + "." + std::to_string(id);
  const SealedAdmission sealed =
      SealAdmission(m_settings.keys.seal, Key(device), reply, std::time(nullptr), password);
  const Headers headers = {{kOpHeader, kOpAdmit},
                           {kSealedHeader, sealed.time},
                           {kIpHeader, client_ip + "@" + m_settings.node_name}};
  // Not kept for later while NATS is away: the client waits for its answer now.
  if (sealed.body.empty() ||
      !link->PublishNow(DeviceSubject(device), reply, headers,
                        reinterpret_cast<const uint8_t*>(sealed.body.data()), sealed.body.size())) {
    FinishAdmission(id, RemoteAdmission::DeviceAway);
    return;
  }
  // Bounds the wait when the owner never answers. If the answer came first, the id is no longer
  // filed and the timer does nothing.
  std::weak_ptr<NatsCluster> weak = weak_from_this();
  try {
    RunAfter(static_cast<uint64_t>(m_claim_wait_ms), [weak, id] {
      if (auto self = weak.lock()) self->FinishAdmission(id, RemoteAdmission::DeviceAway);
    });
  } catch (const std::exception& error) {
    // With no timer, a lost answer would leave the callback filed for ever, so the request ends
    // now and a later answer finds nothing.
    CALM_LOG(kLogError, std::string("Cluster: cannot time an admission request: ") + error.what());
    FinishAdmission(id, RemoteAdmission::DeviceAway);
  }
}

void NatsCluster::OnAdmissionAnswer(natsMsg* message) {
  const std::string subject = natsMsg_GetSubject(message);
  // For "<inbox>.7" the text after the last dot gives 7. Text that is no number gives 0, which
  // matches no request since ids start at 1.
  const uint64_t id = std::strtoull(subject.c_str() + subject.rfind('.') + 1, nullptr, 10);
  std::optional<RemoteAdmission> verdict;
  if (!natsMsg_IsNoResponders(message)) {
    const char* data = natsMsg_GetData(message);
    verdict = ParseAdmission(std::string_view(data != nullptr ? data : "",
                                              static_cast<size_t>(natsMsg_GetDataLength(message))));
  }
  // Nobody owns the device (no responders), or an answer of another kind: the device is away.
  FinishAdmission(id, verdict.value_or(RemoteAdmission::DeviceAway));
}

void NatsCluster::FinishAdmission(uint64_t id, RemoteAdmission verdict) {
  std::function<void(RemoteAdmission)> done;
  {
    // Finding and erasing under one lock decides the race between answer and timer. The callback
    // runs after the lock is released, so it may call into this object again.
    std::lock_guard lock(m_mutex);
    const auto found = m_admissions.find(id);
    if (found == m_admissions.end()) return;
    done = std::move(found->second);
    m_admissions.erase(found);
  }
  if (done) done(verdict);
}

void NatsCluster::OnAdmissionRequest(const DeviceId& device, natsMsg* message) {
  const char* reply = natsMsg_GetReply(message);
  // Without a reply subject there is nowhere to send a verdict, and the seal cannot be opened
  // either, as it covers that subject.
  if (reply == nullptr || *reply == '\0') return;
  std::shared_ptr<NatsLink> link;
  ClusterHooks hooks;
  bool owned = false;
  {
    // Link and hooks are copied so that the hub's hook runs without m_mutex held.
    std::lock_guard lock(m_mutex);
    link = m_link;
    owned = m_owned.count(device) != 0;
    if (owned) hooks = m_hooks;
  }
  if (!link) return;
  const char* data = natsMsg_GetData(message);
  const std::string_view body(data != nullptr ? data : "",
                              static_cast<size_t>(natsMsg_GetDataLength(message)));
  const auto password =
      OpenAdmission(m_settings.keys.seal, Key(device), reply, HeaderValue(message, kSealedHeader),
                    body, std::time(nullptr));
  // Stands when the password does not open, the device is not owned here or no hook is set. An
  // answer goes out in these cases too, so the asking node need not wait for its timer.
  RemoteAdmission verdict = RemoteAdmission::DeviceAway;
  if (!password) {
    CALM_LOG_LIMITED(kLogWarning, "Cluster: an admission request for device " + device.Label() +
                                      " could not be opened (altered, sealed for another request, "
                                      "or outside the time window); refused");
  } else if (owned && hooks.admit_remote_client) {
    verdict = hooks.admit_remote_client(device, *password);
  }
  const std::string_view text = AdmissionText(verdict);
  link->Publish(reply, {}, {}, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Goes from the cheapest check to the dearest: no live remote claim or no pin, then the pin cache,
// then whether the holder is gone, and only then a hash on the pool. `done` may run before this
// returns or later on another thread.
void NatsCluster::VerifyDevicePin(const DeviceId& device, const std::string& password_digest,
                                  std::function<void(DevicePinVerdict, const std::string&)> done) {
  const std::optional<RemoteDevice> remote = FindRemote(device);
  PasswordPin pin;
  {
    // The mirror can change between FindRemote and this lock, so the entry is looked up again and
    // may be missing.
    std::lock_guard lock(m_mutex);
    const auto found = m_mirror.find(device);
    if (remote && found != m_mirror.end()) pin = found->second.record.Pin();
  }
  // A claim without a pin (none, or written by an older node) pins nothing.
  if (!remote || pin.Empty()) {
    done(DevicePinVerdict::Free, std::string());
    return;
  }
  const std::string key = Key(device);
  // The condition asks only whether the cache has an answer. A remembered mismatch is an answer
  // too and gives Other without a hash.
  if (const auto known = m_pins.Known(key, pin, password_digest)) {
    done(*known ? DevicePinVerdict::Same : DevicePinVerdict::Other, remote->node);
    return;
  }
  std::weak_ptr<NatsCluster> weak = weak_from_this();
  // The claim of a node known to be gone pins nothing: nobody stands behind it, so its devices
  // move here without a hash. A node that answers, or whose link is up, keeps its pins.
  auto check = [weak, key, pin, password_digest, node = remote->node, done](bool gone) {
    // Both are needed: if this object has ended meanwhile, even a gone holder leads to the refusal
    // below.
    const auto self = weak.lock();
    if (self && gone) {
      done(DevicePinVerdict::Free, std::string());
      return;
    }
    auto task = [weak, key, pin, password_digest, node, done] {
      const auto owner = weak.lock();
      const bool same = owner && owner->m_pins.Verify(key, pin, password_digest);
      done(same ? DevicePinVerdict::Same : DevicePinVerdict::Other, node);
    };
    // Stopping: refused rather than let through unverified.
    if (!self || !self->m_hash_pool || !self->m_hash_pool->Post(task)) {
      done(DevicePinVerdict::Other, node);
    }
  };
  // Without m_gone the holder counts as present, so its pin is still verified.
  if (!m_gone) {
    check(false);
    return;
  }
  m_gone->Ask(remote->node, std::move(check));
}

void NatsCluster::MakePin(const DeviceId& device, uint64_t serial,
                          const std::string& password_digest) {
  std::weak_ptr<NatsCluster> weak = weak_from_this();
  if (!m_hash_pool) return;
  m_hash_pool->Post([weak, device, serial, password_digest] {
    const auto self = weak.lock();
    if (!self) return;
    const PasswordPin pin = NewPin(password_digest);
    if (pin.Empty()) {
      CALM_LOG(kLogError, "Cluster: cannot make the pin of device " + device.Label());
      return;
    }
    // Remembered before the serial is checked, since the pair of digest and pin holds true even if
    // this admission is over.
    self->m_pins.Remember(self->Key(device), password_digest, pin);
    {
      std::lock_guard lock(self->m_mutex);
      const auto found = self->m_owned.find(device);
      // The device may have left and come back during the hash. A pin made for serial 4 must not
      // land on the record of serial 5.
      if (found == self->m_owned.end() || found->second.serial != serial) return;
      found->second.record.SetPin(pin);
    }
    // Only the record in memory has the pin so far. Writing it to the bucket is a round trip,
    // which belongs to the work thread.
    self->Post([weak, device, serial] {
      if (auto owner = weak.lock()) owner->Repin(device, serial);
    });
  });
}

void NatsCluster::Repin(const DeviceId& device, uint64_t serial) {
  ClaimRecord record;
  uint64_t revision = 0;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_owned.find(device);
    if (found == m_owned.end() || found->second.serial != serial) return;
    record = found->second.record;
    revision = found->second.revision;
  }
  // No claim is in the bucket yet, so there is no revision to refresh.
  if (revision == 0) {
    DoClaim(device);
    return;
  }
  NatsClaimStore store(m_bucket->Handle());
  bool lost = false;
  const auto next = RefreshClaim(store, Trust(), Key(device), record, revision, lost);
  // Not written: the next refresh writes the pin, or finds the claim lost.
  if (!next) return;
  // The round trip ran on copies without the lock, so the admission is checked again before its
  // revision is stored.
  std::lock_guard lock(m_mutex);
  const auto found = m_owned.find(device);
  if (found == m_owned.end() || found->second.serial != serial) return;
  found->second.revision = *next;
  m_mirror[device] = Mirrored{record, Clock::now(), *next};
  CALM_LOG(kLogInfo, "Cluster: the claim of device " + device.Label() + " carries its pin");
}

// The returned function holds a bare `this` and must not outlive the object.
SamePassword NatsCluster::SamePasswordAs(const DeviceId& device,
                                         const std::string& password_digest) {
  // On the work thread: a claim that raced with this one's check is verified here, once.
  return [this, key = Key(device), password_digest](const ClaimRecord& held) {
    return m_pins.Verify(key, held.Pin(), password_digest);
  };
}

// Before m_gone is started nobody counts as gone, so other nodes' claims keep their force.
HolderGone NatsCluster::HolderGoneNow() {
  return [this](const std::string& node) { return m_gone && m_gone->IsGone(node); };
}

void NatsCluster::StartGoneNodes() {
  std::weak_ptr<NatsCluster> weak = weak_from_this();
  GoneProbes probes;
  // Once this object has ended the probe says "not silent", so the node is not taken for gone.
  probes.silent_on_bus = [weak](const std::string& node) {
    const auto self = weak.lock();
    return self && self->SilentOnBus(node);
  };
  probes.link_reach = [weak](const std::string& node) {
    const auto self = weak.lock();
    if (!self) return LinkReach::Up;  // stopping: nobody is taken for gone
    const LinkReach reach = self->ReachByLink(node);
    if (reach != LinkReach::Up) {
      CALM_LOG_LIMITED(kLogWarning,
                       "Cluster: node " + node + " is gone (nobody listens on NATS" +
                           (reach == LinkReach::Down ? ", its link is down and a redial failed"
                                                     : ", no link with it was ever made") +
                           "); its claims pin nothing");
    }
    return reach;
  };
  m_gone = std::make_unique<GoneNodes>(std::move(probes), kGoneVerdictKeep);
}

}  // namespace calm_nest::nats_cluster
