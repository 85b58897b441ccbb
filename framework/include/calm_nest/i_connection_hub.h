#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "calm_nest/cluster.h"
#include "calm_nest/device_id.h"
#include "calm_nest/device_record.h"
#include "calm_nest/i_device_relay.h"
#include "calm_nest/network/i_rest_api.h"
#include "calm_nest/operation_log.h"

namespace calm_nest {

// Connections the hub refused since its creation, by reason. Plain value.
struct HubAuthFailures {
  uint64_t wrong_password = 0;        // a client gave the wrong device password
  uint64_t device_not_connected = 0;  // a client asked for a device that has no relay
  uint64_t wrong_protocol = 0;        // a client of a protocol its device does not speak
  uint64_t not_allowed = 0;           // a Modbus client from a network that is not allowed
  uint64_t timeout = 0;               // a connection that did not authenticate in time
};

// Devices and clients the hub admitted, lost and refused since its creation, the refusals by
// their operation_log reason. Plain value.
struct HubConnectionCounters {
  uint64_t device_connects = 0;
  uint64_t device_losses = 0;
  uint64_t client_connects = 0;
  uint64_t client_losses = 0;
  std::array<uint64_t, operation_log::kDeviceRefusalKinds> device_refusals{};
  std::array<uint64_t, operation_log::kClientRefusalKinds> client_refusals{};
};

// What the hub can tell of the services it depends on. Plain value.
struct HubHealth {
  bool database_kept = false;     // the history goes to the database in this run
  bool database_writable = true;  // false while the history's writes to it fail
  bool cluster = false;           // the server runs as a node of a cluster
  // The cluster's connection to its bus; nothing when the cluster does not tell.
  std::optional<bool> bus_connected;
};

// Which part of the journal kept in the database to read. Plain value.
struct JournalQuery {
  // Lines with an id above `after`, to page forward or follow new lines. Without it, the lines just
  // below `before`, or the newest lines when neither is given.
  std::optional<int64_t> after;
  std::optional<int64_t> before;
  uint32_t limit = 100;
};

// One journal line as the database keeps it. Plain value.
struct JournalEntry {
  int64_t id = 0;  // only grows and is never reused, so it serves as a paging cursor
  std::tm time{};  // local time
  std::string kind;
  std::string gate;  // "devices", "clients", or empty
  std::optional<DeviceId> device;
  std::string ip;
  std::string text;  // the line as the dashboard shows it
};

// A page of the journal read from the database. Plain value.
struct JournalPage {
  enum class Status {
    kOk,
    kNotKept,  // the history is not kept in the database in this run
    kFailed,   // the database could not be read now
  };
  Status status = Status::kNotKept;
  std::vector<JournalEntry> entries;  // oldest first
};

// The cluster as one node sees it. Plain value.
struct ClusterView {
  bool enabled = false;                // the server runs as a node of a cluster
  std::string node;                    // this node's name; empty without a cluster
  std::vector<ClusterDevice> devices;  // filled only when asked for
  ClusterJournalCounters journal;
  ClusterRejections rejections;
};

// What the dashboard and the REST API read from the start object, and the operator's hold on
// device identity. Every result is a copy taken under the hub's lock; safe from any thread.
class IConnectionHub {
 public:
  using History = std::unordered_map<DeviceId, DeviceRecord>;

  virtual ~IConnectionHub() = default;
  virtual DeviceRegistry GetDevices() = 0;                        // 1
  virtual std::string GetJournal() = 0;                           // 2
  virtual std::tm GetLocalTime() = 0;                             // 3
  virtual History GetDeviceHistory() = 0;                         // 4
  virtual MqttStatus GetMqttStatus() = 0;                         // 5
  virtual uint64_t GetHttpRequestRate() = 0;                      // 6
  virtual uint16_t GetMqttRegisterCount(DeviceId device_id) = 0;  // 7
  virtual HubAuthFailures GetAuthFailures() { return {}; }        // 8
  // 9. One device's record with its clients, or nothing for a device never admitted.
  virtual std::optional<DeviceRecord> GetDeviceRecord(DeviceId device_id) {
    const History history = GetDeviceHistory();
    const auto found = history.find(device_id);
    if (found == history.end()) return std::nullopt;
    return found->second;
  }
  // Clears the pinned password of one device, so that its next registration pins a password
  // again (the operator re-keys a device); false when the device is unknown.
  virtual bool ClearDevicePin(DeviceId device_id) = 0;  // 10
  // 11. Reads the journal kept in the database. Waits for the database (never for the history
  // writer for long), so it is called on a thread that may wait, not a network thread.
  virtual JournalPage ReadJournal(const JournalQuery& query) {
    (void)query;
    return {};
  }
  // 12. The cluster this server is a node of, with every device a node holds a live claim on when
  // `with_devices`; `enabled` false when the server runs alone. Reads the cluster's local copy.
  virtual ClusterView GetClusterView(bool with_devices) {
    (void)with_devices;
    return {};
  }
  // 13. The other node of the cluster that owns `device`; nothing when this node owns it, no node
  // holds it, or there is no cluster.
  virtual std::optional<std::string> GetOtherOwner(DeviceId device) {
    (void)device;
    return std::nullopt;
  }
  virtual HubConnectionCounters GetConnectionCounters() { return {}; }  // 14
  virtual HubHealth GetHealth() { return {}; }                          // 15
};

}  // namespace calm_nest
