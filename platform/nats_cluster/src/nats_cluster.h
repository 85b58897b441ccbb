#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "admission.h"
#include "calm_nest/cluster.h"
#include "calm_nest/object.h"
#include "claim_record.h"
#include "cluster_session.h"
#include "cluster_settings.h"
#include "gone_nodes.h"
#include "journal_publisher.h"
#include "journal_settings.h"
#include "nats_link.h"
#include "node_links.h"
#include "ownership_bucket.h"
#include "password_pin.h"
#include "remote_tract.h"

namespace calm_nest::nats_cluster {

// ICluster on NATS: device claims in a JetStream key-value bucket, kicks on
// "calmnest.kick.<node>", and one subject per owned device ("calmnest.device.<hex>") on which
// other nodes' clients reach it.
//
// Ownership: created and started by the hub, which also stops it. Holds the NATS link (shared with
// the sessions), the owned devices with their subscriptions and sessions, and the remote tracts of
// this node's clients.
//
// Threads: the interface operations run on the hub's threads and only read the mirror or queue
// work. m_work_thread makes every claim round trip (claims, refreshes, releases, every third of
// the time to live), follows the NATS connection, and checks the bucket: when NATS lost it, the
// bucket is made again and this node's claims are written anew. m_watch_thread keeps m_mirror, the
// local copy of the bucket, and watches the bucket again when it was made anew or its watch broke.
// NATS delivers kicks and device messages on its own threads. Hooks are called on those threads
// with no lock of this object held. The direct links (m_links, nats_cluster_links.cpp) carry the
// frames of remote clients between nodes on a thread of their own: on the owner they open, feed
// and drop sessions as the device messages do; on the client's node the tracts find the owner's
// link in the mirror.
// m_gone pings the nodes whose devices move here (and redials their links) on a thread of its
// own; the claims of the work thread ask it there too.
// The journal publisher (m_journal) sends the journal to its stream on a thread of its own; this
// object only hands it lines and reads its counters.
//
// Locks: m_mutex guards the owned devices, the remote tracts, the mirror and the work queue. It is
// taken after the hub's lock and never held while calling a hook, the hub, or a session's or
// connection's callbacks. m_watch_mutex guards which watcher is current; nothing is called under
// it but the watcher's own stop.
class NatsCluster : public BaseObject,
                    public ICluster,
                    public std::enable_shared_from_this<NatsCluster> {
 public:
  NatsCluster() = default;
  ~NatsCluster() override;

  StartResult Start(ClusterHooks hooks) override;
  void Stop() override;
  std::string NodeName() override;
  std::optional<RemoteDevice> FindRemote(const DeviceId& device) override;
  void ClaimDevice(const DeviceId& device, std::string_view protocol,
                   const std::string& password_digest,
                   std::weak_ptr<IExternalClient> connection) override;
  bool AttachRemoteClient(const DeviceId& device, ClientConnectInfo info,
                          const std::string& client_ip) override;
  void PublishJournal(std::vector<ClusterJournalLine> lines) override;
  std::vector<ClusterDevice> ClusterDevices() override;
  std::optional<std::string> DeviceOwner(const DeviceId& device) override;
  ClusterJournalCounters JournalCounters() override;
  // nats_cluster_admission.cpp
  void AdmitRemoteClient(const DeviceId& device, const std::vector<uint8_t>& password,
                         const std::string& client_ip,
                         std::function<void(RemoteAdmission)> done) override;
  void VerifyDevicePin(const DeviceId& device, const std::string& password_digest,
                       std::function<void(DevicePinVerdict, const std::string&)> done) override;
  bool KnowsDevice(const DeviceId& device) override;
  ClusterRejections Rejections() override;
  std::optional<bool> IsBusConnected() override { return Connected(); }

 private:
  using Clock = std::chrono::steady_clock;

  struct Owned {
    ClaimRecord record;
    uint64_t revision = 0;  // 0 until the claim is written
    std::string password_digest;
    // Tells this admission of the device from an earlier or later one, whose claim may carry the
    // same salt and pin.
    uint64_t serial = 0;
    std::weak_ptr<IExternalClient> connection;
    std::unique_ptr<Subscription> subscription;
    std::unordered_map<std::string, std::shared_ptr<ClusterSession>> sessions;  // by inbox
  };
  // A genuine record of the bucket (its proof checked); a released one is kept for its epoch and
  // is no claim.
  struct Mirrored {
    ClaimRecord record;
    Clock::time_point seen;
    uint64_t revision = 0;
  };

  bool Connect();
  // The journal stream's publisher, when the settings ask for it (nats_cluster_journal.cpp).
  void StartJournal();
  // Sends what is queued once more and ends the publisher; before the link closes.
  void StopJournal();
  void WorkLoop();
  void WatchLoop();
  // Replaces the bucket's watcher; false when NATS refused (tried again after a pause).
  bool RenewWatcher();
  // Logs the connection's losses and returns; checks the bucket after each return.
  void FollowConnection();
  // Makes the bucket again when NATS lost it, and then writes this node's claims anew.
  void VerifyBucket();
  // Drops the sessions of remote clients whose node no longer listens on NATS (killed outright:
  // it never said goodbye), so that they do not stay attached to the devices' relays for ever.
  void LetGoOfGoneNodes();
  void Post(std::function<void()> task);
  // The NATS connection is up (not reconnecting or closed).
  bool Connected();
  void DoClaim(const DeviceId& device);
  void Tick();
  // Takes `device` out of the owned table; its sessions end without a word to their nodes.
  void Forget(const DeviceId& device);
  void OnKick(natsMsg* message);
  // Counts and warns of what was not believed; any thread.
  void Reject(Rejection rejection, std::string_view subject);
  // On the work thread: closes this node's connection of `device` when a genuine claim of another
  // node at `revision` or later stands behind the kick; otherwise the kick is counted and dropped.
  void HandleKick(const DeviceId& device, uint64_t revision);
  // Takes a genuine `record` of the bucket at `revision` into m_mirror, unless the mirror holds a
  // newer epoch of the device; nothing when it was not taken.
  std::optional<ClaimRecord> Mirror(const DeviceId& device, const ClaimRecord& record,
                                    uint64_t revision);
  void OnDeviceMessage(const DeviceId& device, natsMsg* message);
  std::string Key(const DeviceId& device) const;
  // The claims key and this node's clock now, for one round of claim calls.
  ClaimTrust Trust() const;
  // Remote admission and pins (nats_cluster_admission.cpp).
  // Subscribes to the replies of this node's admission requests; false when NATS refused.
  bool OpenAdmissions();
  // The owner's side: opens the sealed password and answers with the hub's verdict.
  void OnAdmissionRequest(const DeviceId& device, natsMsg* message);
  void OnAdmissionAnswer(natsMsg* message);
  // Hands `verdict` to the request's caller once; later calls find nothing.
  void FinishAdmission(uint64_t id, RemoteAdmission verdict);
  // The pin of this admission of `device` (the serial's) made on the hash pool, then its claim.
  void MakePin(const DeviceId& device, uint64_t serial, const std::string& password_digest);
  // On the work thread: the claim of this admission of `device` written again with the pin the
  // hash pool made for it.
  void Repin(const DeviceId& device, uint64_t serial);
  // Whether the password being claimed with is the one `held` was claimed with.
  SamePassword SamePasswordAs(const DeviceId& device, const std::string& password_digest);
  // Which nodes are gone (m_gone), for the claims of the work thread.
  HolderGone HolderGoneNow();
  // Starts m_gone; after the link and the links are up.
  void StartGoneNodes();
  // NATS says nobody listens on `node`'s kick subject (a time-out tells nothing). Blocks for up to
  // the claims' wait.
  bool SilentOnBus(const std::string& node);
  // What the direct link tells of `node` (nats_cluster_links.cpp); redials, so it blocks.
  LinkReach ReachByLink(const std::string& node);

  // The direct links (nats_cluster_links.cpp). StartLinks listens before the first claim, which
  // names the listener; StopLinks ends them after the sessions said their last.
  bool StartLinks();
  void StopLinks();
  // The owner's link as the mirror has it: a live claim of another node that names one.
  std::optional<LinkTarget> OwnerLink(const DeviceId& device);
  // The mirror's claim of `device` went to another node or expired: its tracts hear it.
  void OwnerMoved(const DeviceId& device);
  void OnLinkOpen(const std::shared_ptr<LinkConnection>& link, uint64_t channel, LinkOpen open);
  void OnLinkFrames(const std::shared_ptr<LinkConnection>& link, uint64_t channel,
                    const uint8_t* data, size_t size);
  void OnLinkGone(const std::shared_ptr<LinkConnection>& link, uint64_t channel);
  void OnLinkClosed(const std::shared_ptr<LinkConnection>& link);

  ClusterSettings m_settings;
  ClusterHooks m_hooks;  // written by Start and Stop only
  std::shared_ptr<NatsLink> m_link;
  std::unique_ptr<OwnershipBucket> m_bucket;
  // Bumped (by the work thread) each time the watch must start again: the bucket was made anew, or
  // the connection came back (perhaps to another server). The watch thread follows.
  std::atomic<uint64_t> m_watch_generation{0};
  std::atomic<bool> m_bucket_suspect{false};  // a claim round trip failed: check the bucket
  bool m_was_connected = true;                // work thread only
  std::set<std::string> m_silent_nodes;       // work thread only: silent at the last look
  int64_t m_claim_wait_ms = 0;                // written by Start
  int64_t m_proof_window_ms = 0;              // written by Start: see kProofWindowTtls
  uint64_t m_reconnects = 0;                  // work thread only
  std::mutex m_watch_mutex;
  std::condition_variable m_watch_pause;  // with m_watch_mutex: the pause before watching again
  kvWatcher* m_watcher = nullptr;         // guarded by m_watch_mutex; replaced by the watch thread
  std::unique_ptr<Subscription> m_kick_subscription;
  std::thread m_work_thread;
  std::thread m_watch_thread;
  std::atomic<bool> m_stopping{false};

  std::mutex m_mutex;
  std::condition_variable m_work_ready;
  std::deque<std::function<void()>> m_work;         // guarded by m_mutex
  std::unordered_map<DeviceId, Owned> m_owned;      // guarded by m_mutex
  std::unordered_map<DeviceId, Mirrored> m_mirror;  // guarded by m_mutex
  // Every device the watch saw claimed since the start, released and expired ones too: one id per
  // device the cluster admitted (each under its node's limits), so it grows with the fleet only.
  std::unordered_set<DeviceId> m_known;                                 // guarded by m_mutex
  std::unordered_map<uint64_t, std::shared_ptr<RemoteTract>> m_tracts;  // guarded by m_mutex
  uint64_t m_last_tract = 0;                                            // guarded by m_mutex
  uint64_t m_last_serial = 0;                                           // guarded by m_mutex

  // This node's admission requests waiting for their owner's answer, by the last token of their
  // reply subject "<m_admission_inbox>.<id>".
  std::unordered_map<uint64_t, std::function<void(RemoteAdmission)>> m_admissions;  // m_mutex
  uint64_t m_last_admission = 0;                                                    // m_mutex
  std::string m_admission_inbox;  // written by Connect
  std::unique_ptr<Subscription> m_admission_subscription;
  // Pins known here, and the threads that make and verify them (started by Start, stopped by
  // Stop before the link goes).
  PinCache m_pins;
  std::unique_ptr<HashPool> m_hash_pool;
  // The nodes known to be gone, whose claims pin nothing (started by Start, stopped by Stop).
  std::unique_ptr<GoneNodes> m_gone;

  // The direct links; null until started. m_link_address is what the claims name ("host:port").
  std::shared_ptr<NodeLinks> m_links;  // written by Start and Stop only
  std::string m_link_address;          // written by Start only
  struct LinkSession {
    DeviceId device;
    std::shared_ptr<ClusterSession> session;
  };
  // The sessions of remote clients on links, by link and channel; also in their device's
  // sessions while it is owned, and here until the link or the client ends.
  std::map<std::pair<uint64_t, uint64_t>, LinkSession> m_link_sessions;  // guarded by m_mutex

  // The journal's copy in a JetStream stream (see journal_publisher.h); null when off.
  JournalStreamSettings m_journal_settings;     // written by Start only
  std::shared_ptr<JournalPublisher> m_journal;  // guarded by m_mutex
};

}  // namespace calm_nest::nats_cluster
