#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/i_device_relay.h"
#include "calm_nest/network/external_client.h"

namespace calm_nest {

// The owner's verdict on a client admitted on another node.
enum class RemoteAdmission : uint32_t {
  Admitted = 0,
  WrongPassword = 1,
  DeviceAway = 2,  // not connected to the owner (or no owner answered in time)
};

// How a device's password fares against the live claim another node holds on it.
enum class DevicePinVerdict : uint32_t {
  Free = 0,   // no other node holds a pinned claim on it
  Same = 1,   // the claim was made with this password
  Other = 2,  // another password holds the claim
};

// What the cluster asks of the hub. Installed before ICluster::Start. Both run on the cluster's
// own threads, never under a lock of the cluster, and may take the hub's lock.
struct ClusterHooks {
  // Another node took `device` over: close this node's connection to it, if it still has one.
  std::function<void(const DeviceId& device)> on_device_taken;
  // Another node serves `device`, which is not connected here: clients still attached to this
  // node's relay for it would wait for nothing; close them so that they come back and are served
  // by the owner. Called again with every refresh of the other node's claim.
  std::function<void(const DeviceId& device)> on_device_elsewhere;
  // A client admitted on another node wants `device`, which this node owns: attach `info` (its
  // connection stands for the remote client) to the device's relay. False when there is none.
  std::function<bool(const DeviceId& device, ClientConnectInfo info)> attach_remote_client;
  // A client on another node asks to be admitted to `device`, which this node owns: compare
  // `password` with the device's as for a local client. Must not wait on the network.
  std::function<RemoteAdmission(const DeviceId& device, const std::vector<uint8_t>& password)>
      admit_remote_client;
};

// How the cluster sees a device that another node owns.
struct RemoteDevice {
  std::string node;
  std::string protocol;
};

// One line of the hub's journal as the cluster passes it on. Plain value.
struct ClusterJournalLine {
  std::time_t time = 0;            // wall clock, when the line was written
  std::optional<DeviceId> device;  // the device the line is about, when there is one
  std::string kind;                // what the line is about ("device_admitted", ...)
  std::string text;                // the line as the dashboard shows it
};

// A device as the cluster's copy of the claims shows it. Plain value.
struct ClusterDevice {
  DeviceId device;
  std::string node;  // the node that owns it
  std::string protocol;
  uint64_t epoch = 0;  // grows with every claim of the device
};

// How the journal's copy on the bus fares since the start. Plain value.
struct ClusterJournalCounters {
  bool enabled = false;    // the journal goes to the bus in this run
  uint64_t published = 0;  // lines the bus acknowledged
  uint64_t dropped = 0;    // lines given up: the queue was full
  uint64_t failed = 0;     // publish attempts that failed (their lines are tried again)
  uint64_t queued = 0;     // lines waiting now
};

// What a node did not believe from the bus since the start, by reason (see the metric
// calmnest_cluster_rejected_messages_total). Plain value.
struct ClusterRejections {
  bool enabled = false;  // the node is in a cluster
  uint64_t mac = 0;      // no proof, or a wrong one
  uint64_t replay = 0;   // a message seen before
  uint64_t stale = 0;    // a sender's time outside the window
  uint64_t text = 0;     // a node name, address or protocol that is not one
  uint64_t claim = 0;    // a claim record without a genuine proof, or a kick without a claim
};

// Several servers sharing their devices over a message bus: a device is owned by the node it is
// connected to, which claims it in a shared store; clients admitted on other nodes are served by
// the owner through the bus. Created by the hub when its plug-in is present; single node when the
// settings name no bus.
//
// Every operation may be called from any thread and returns without waiting on the network: the
// lookups read a local copy of the shared claims, and the claims themselves are made on the
// cluster's own thread. Lock order: the hub's lock before the cluster's. Hooks are never called
// inside these operations.
class ICluster {
 public:
  enum class StartResult : uint32_t { Disabled = 0, Started = 1, Failed = 2 };

  virtual ~ICluster() = default;
  // 1. Reads the settings and connects; Disabled when no bus is configured, Failed (with ERROR
  // lines) on bad settings or when the shared store cannot be set up.
  virtual StartResult Start(ClusterHooks hooks) = 0;
  // 2. Releases this node's claims and disconnects; the hooks are dropped before it returns.
  virtual void Stop() = 0;
  // 3. This node's name.
  virtual std::string NodeName() = 0;
  // 4. The live claim of another node on `device`; nothing when no other node holds it. Passwords
  // are not checked here: a client's by its device's owner (AdmitRemoteClient), a device's against
  // the claim's slow pin (VerifyDevicePin).
  virtual std::optional<RemoteDevice> FindRemote(const DeviceId& device) = 0;
  // 5. `device` was admitted on this node: claim it, and keep the claim while `connection` lives.
  // `password_digest` is the device history's digest of its password.
  virtual void ClaimDevice(const DeviceId& device, std::string_view protocol,
                           const std::string& password_digest,
                           std::weak_ptr<IExternalClient> connection) = 0;
  // 6. Serves an admitted client of a device that another node owns; the cluster takes over its
  // connection. False when no other node holds the device (the client is then not served).
  virtual bool AttachRemoteClient(const DeviceId& device, ClientConnectInfo info,
                                  const std::string& client_ip) = 0;
  // 7. Lines the hub added to its journal, oldest first: queued for the bus, never waiting on it
  // (a full queue drops the oldest lines and counts them).
  virtual void PublishJournal(std::vector<ClusterJournalLine> lines) { (void)lines; }
  // 8. Every device a node holds a live claim on, this node's own included, from the local copy.
  virtual std::vector<ClusterDevice> ClusterDevices() { return {}; }
  // 9. The node that owns `device`: this node's name for a device it claims (or is claiming),
  // another node's for its live claim; nothing when no node holds it.
  virtual std::optional<std::string> DeviceOwner(const DeviceId& device) {
    (void)device;
    return std::nullopt;
  }
  // 10. How the journal's copy on the bus fares.
  virtual ClusterJournalCounters JournalCounters() { return {}; }
  // 11. Asks the owner of `device` to admit a client with `password` (36 bytes, as the client
  // sent it; it travels sealed). `done` gets the owner's verdict, or DeviceAway when no owner
  // answers in time. It runs once with no lock of the cluster held, on a thread of the cluster or
  // the timer pool, or inside this call when nothing can be asked: the caller holds no lock
  // `done` takes. Never waits on the network.
  virtual void AdmitRemoteClient(const DeviceId& device, const std::vector<uint8_t>& password,
                                 const std::string& client_ip,
                                 std::function<void(RemoteAdmission)> done) {
    (void)device, (void)password, (void)client_ip;
    done(RemoteAdmission::DeviceAway);
  }
  // 12. Whether `password_digest` (the device history's digest) is the password another node's
  // live claim on `device` was made with. The slow hash runs on a pool of the cluster, once per
  // claim's salt and password; `done` runs once on that pool, or inside this call when the answer
  // needs no hash (no claim, or a result known already), with no lock of the cluster held: the
  // caller holds no lock `done` takes.
  virtual void VerifyDevicePin(
      const DeviceId& device, const std::string& password_digest,
      std::function<void(DevicePinVerdict, const std::string& node)> done) {
    (void)device, (void)password_digest;
    done(DevicePinVerdict::Free, std::string());
  }
  // 13. Whether the node is connected to the bus now; nothing when the cluster does not tell.
  virtual std::optional<bool> IsBusConnected() { return std::nullopt; }
  // 14. What this node did not believe from the bus.
  virtual ClusterRejections Rejections() { return {}; }
  // 15. Whether some node claimed `device` while this node watched the claims (its claim live,
  // released or expired since): a device that moves here from another node is not new to the
  // cluster, whatever this node's own history says.
  virtual bool KnowsDevice(const DeviceId& device) {
    (void)device;
    return false;
  }
};

}  // namespace calm_nest
