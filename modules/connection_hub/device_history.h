#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/device_record.h"
#include "history_event.h"

namespace calm_nest::connection_hub {

// The hub's memory of devices and their clients, and its short journal of connection events.
// A device record stays until the hub forgets it on purpose (ForgetIf); a lost client's record
// goes after the retention time. A record's password digest is the device's pinned password:
// set by its first registration and kept until ClearPin (see the hub).
//
// With recording on, every change of a record and every journal line is also kept as an event
// until TakeChanges hands them over (to the database writer).
//
// Not thread-safe: every call runs under the hub's lock. Times come from the caller (the hub's
// local clock), so the steps are repeatable in tests.
class DeviceHistory {
 public:
  using History = std::unordered_map<DeviceId, DeviceRecord>;
  // Peer infos of the client connections the check saw alive, by device.
  using LiveClients = std::unordered_map<DeviceId, std::set<std::string>>;

  static constexpr size_t kJournalLimit = 2000;
  static constexpr int kClientRetentionSeconds = 5;

  // "HH:MM:SS" of a local time.
  static std::string Timestamp(const std::tm& time);
  // "[" + the key's bytes in lower-case hex without leading zeros, separated by ":" + "]".
  static std::string PrintClientKey(const std::vector<uint8_t>& key);

  // Records a device admission. Returns a copy of the record when it is new or the device came back
  // after being found lost (the REST API is told then); nothing when the record still shows it
  // connected. `digest` is the password digest to store (empty when it could not be computed).
  std::optional<DeviceRecord> AdmitDevice(const DeviceId& id, const std::string& ip,
                                          const std::string& peer_info, const std::string& digest,
                                          const std::tm& now);

  // Records the loss of a device connection the record still shows: the device came back on a new
  // one before the check noticed the old one gone. Journals the loss like the check does; the
  // clients stay as they are, since they hang on the device's relay, not on its connection. False
  // when the record is unknown or not connected.
  bool LoseConnection(const DeviceId& id, const std::tm& now);
  // Marks every connected device lost at `now`, with all its clients, as the check would: the hub
  // stops and every connection goes with it.
  void LoseAll(const std::tm& now);

  // Records a client admitted to a connected device; an existing record under the same peer info
  // stays unchanged.
  void AdmitClient(const DeviceId& device, const std::vector<uint8_t>& client_key,
                   const std::string& peer_info, const std::tm& now);

  // The periodic check: devices that are no longer alive are marked lost with all their clients,
  // connected clients not in `live` are marked lost, and lost clients older than the retention are
  // removed. `now_time` is `now` as calendar time.
  void Check(const std::function<bool(const DeviceId&)>& device_alive, const LiveClients& live,
             const std::tm& now, std::time_t now_time);

  // `device` names the device the line is about, when there is one. The text is kept and handed on
  // escaped (EscapedJournalText), so callers pass outside text as it came.
  void AppendJournal(std::string text, const DeviceId& device = {});
  // Keeps the last kJournalLimit characters.
  void TrimJournal();

  // Records read back from the database, all not connected, in place of none; a device already
  // in the history keeps its record. Numbers go on from the records restored.
  void Restore(std::vector<DeviceRecord>&& records);

  struct Changes {
    std::vector<RecordEvent> records;
    std::vector<JournalEvent> journal;
  };
  void SetRecording(bool on);
  // The changes since the last call, in order.
  Changes TakeChanges();
  // The same, swapped with `out`, which must be empty: its buffers are used again for the next
  // changes, so that handing changes over allocates nothing once they have grown.
  void SwapChanges(Changes& out);

  const History& Records() const { return m_history; }
  const DeviceRecord* Find(const DeviceId& id) const;
  // Pins `digest` to a record that has none (new, or its pin was cleared); a pinned record keeps
  // its digest.
  void PinIfUnpinned(const DeviceId& id, const std::string& digest);
  // Clears the record's pinned digest, so that the next registration pins again; false when the
  // device is unknown.
  bool ClearPin(const DeviceId& id);
  // Removes the records `forget` chooses, with their clients; returns their ids, in history order.
  // With recording on, each becomes a ForgottenDevice event.
  std::vector<DeviceId> ForgetIf(const std::function<bool(const DeviceRecord&)>& forget);
  const std::string& Journal() const { return m_journal; }
  // Devices and clients turned from connected to lost since creation.
  uint64_t DevicesLost() const { return m_devices_lost; }
  uint64_t ClientsLost() const { return m_clients_lost; }
  bool IsConnected(const DeviceId& id) const;

 private:
  // Journals the device's loss and marks its record lost at `now` (stamped `stamp`).
  void MarkLost(DeviceRecord& record, const std::string& stamp, const std::tm& now);
  void LoseClients(DeviceRecord& record, const std::tm& now);
  void RecordDevice(DeviceRecord& record);
  void RecordClient(const ClientRecord& record);

  History m_history;
  std::vector<DeviceId> m_order;  // admission order, for the "in history order" walks
  // The number of the next new device: the count of records, unless forgotten devices or a
  // restored history with gaps left higher numbers in use, which are never handed out twice.
  uint32_t m_next_number = 0;
  std::string m_journal;
  uint64_t m_devices_lost = 0;
  uint64_t m_clients_lost = 0;
  bool m_recording = false;
  Changes m_changes;
};

}  // namespace calm_nest::connection_hub
