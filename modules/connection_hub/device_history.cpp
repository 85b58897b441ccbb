/*
 * Keeps device and client records in memory and turns each connect or loss into a state change, a
 * journal line where one is due, and, while recording is on, an event for the database. Admissions
 * set records connected; the periodic check, a replaced connection or a full stop sets them lost
 * through one shared path. The record map and the order list hold the same ids and must change
 * together, because the ordered walks look up every listed id without a fallback. Events pile up
 * in one change set until the hub takes or swaps it out.
 */
#include "device_history.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace calm_nest::connection_hub {

std::string DeviceHistory::Timestamp(const std::tm& time) {
  char text[16];
  std::strftime(text, sizeof(text), "%H:%M:%S", &time);
  return text;
}

// Bytes 0x0a and 0xff print as "[a:ff]"; an empty key prints as "[]".
std::string DeviceHistory::PrintClientKey(const std::vector<uint8_t>& key) {
  std::string text = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    // Room for two hex digits and the terminating null.
    char byte[4];
    std::snprintf(byte, sizeof(byte), "%x", key[i]);
    if (i != 0) text += ":";
    text += byte;
  }
  return text + "]";
}

std::optional<DeviceRecord> DeviceHistory::AdmitDevice(const DeviceId& id, const std::string& ip,
                                                       const std::string& peer_info,
                                                       const std::string& digest,
                                                       const std::tm& now) {
  const auto found = m_history.find(id);
  if (found == m_history.end()) {
    DeviceRecord record;
    record.device_id = id;
    record.short_text = std::to_string(id.ShortForm());
    // Numbers never step back: with records 0, 1 and 5 restored, the next number is 6, so the new
    // device gets max(3, 6) = 6.
    record.number = std::max(static_cast<uint32_t>(m_history.size()), m_next_number);
    m_next_number = record.number + 1;
    record.ip = ip;
    record.peer_info = peer_info;
    record.first_connect = now;
    record.last_connect = now;
    record.short_high = id.ShortHigh();
    record.short_low = id.ShortLow();
    record.connected = true;
    record.password_digest = digest;
    m_order.push_back(id);
    // Recorded before the move below, which empties the local record.
    RecordDevice(record);
    return m_history.emplace(id, std::move(record)).first->second;
  }
  DeviceRecord& record = found->second;
  // A record still shown as connected keeps its old address and digest. For a device back on a new
  // connection, LoseConnection has to run first, so that the admission reaches the return branch
  // below.
  if (record.connected) return std::nullopt;
  record.connected = true;
  record.last_connect = now;
  record.ip = ip;
  record.peer_info = peer_info;
  record.password_digest = digest;
  RecordDevice(record);
  return record;
}

void DeviceHistory::AdmitClient(const DeviceId& device, const std::vector<uint8_t>& client_key,
                                const std::string& peer_info, const std::tm& now) {
  const auto found = m_history.find(device);
  if (found == m_history.end() || !found->second.connected) return;
  ClientRecord client;
  client.client_key = client_key;
  client.device_id = device;
  client.peer_info = peer_info;
  client.peer_info_copy = peer_info;
  client.connected_at = now;
  client.connected = true;
  // The map is keyed by peer info. The local client is moved from, so the event is made from the
  // stored entry, and only when one was added.
  const auto [entry, added] = found->second.clients.try_emplace(peer_info, std::move(client));
  if (added) RecordClient(entry->second);
}

void DeviceHistory::Check(const std::function<bool(const DeviceId&)>& device_alive,
                          const LiveClients& live, const std::tm& now, std::time_t now_time) {
  const std::string stamp = Timestamp(now);
  for (const DeviceId& id : m_order) {
    DeviceRecord& record = m_history.at(id);
    if (!record.connected || device_alive(id)) continue;
    MarkLost(record, stamp, now);
    LoseClients(record, now);
  }
  // Runs after the device pass, so clients of a device just lost are already marked and get no
  // journal lines of their own.
  for (const DeviceId& id : m_order) {
    DeviceRecord& record = m_history.at(id);
    const auto live_here = live.find(id);
    for (auto it = record.clients.begin(); it != record.clients.end();) {
      ClientRecord& client = it->second;
      const bool alive = live_here != live.end() && live_here->second.count(it->first) != 0;
      if (client.connected && record.connected && !alive) {
        AppendJournal(stamp + " - Client " + client.peer_info + " disconnected.\n", id);
        ++m_clients_lost;
        client.connected = false;
        client.last_lost = now;
        RecordClient(client);
      }
      // mktime normalizes the struct it is given, so it works on a copy and the stored loss time
      // stays as it was.
      std::tm lost = client.last_lost;
      // The comparison is strict: a client lost at second 100 is still kept at 105 and goes at
      // 106. One marked lost in this same pass therefore stays for now.
      if (!client.connected && std::mktime(&lost) + kClientRetentionSeconds < now_time) {
        it = record.clients.erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool DeviceHistory::LoseConnection(const DeviceId& id, const std::tm& now) {
  const auto found = m_history.find(id);
  if (found == m_history.end() || !found->second.connected) return false;
  MarkLost(found->second, Timestamp(now), now);
  return true;
}

void DeviceHistory::LoseAll(const std::tm& now) {
  const std::string stamp = Timestamp(now);
  for (const DeviceId& id : m_order) {
    DeviceRecord& record = m_history.at(id);
    if (!record.connected) continue;
    MarkLost(record, stamp, now);
    LoseClients(record, now);
  }
}

// The caller must have checked that the record is connected, or the loss would be counted and
// journaled twice. The line prints the stored address, so this must come before an admission
// overwrites it.
void DeviceHistory::MarkLost(DeviceRecord& record, const std::string& stamp, const std::tm& now) {
  AppendJournal(stamp + " - Device ID: [" + std::to_string(record.short_high) + ", " +
                    std::to_string(record.short_low) + "], " + record.ip + " disconnected.\n",
                record.device_id);
  ++m_devices_lost;
  record.connected = false;
  record.last_lost = now;
  RecordDevice(record);
}

void DeviceHistory::LoseClients(DeviceRecord& record, const std::tm& now) {
  for (auto& [key, client] : record.clients) {
    // Clients that were already lost are not counted again.
    if (client.connected) ++m_clients_lost;
    client.connected = false;
    client.last_lost = now;
    RecordClient(client);
  }
}

void DeviceHistory::AppendJournal(std::string text, const DeviceId& device) {
  text = EscapedJournalText(text);
  m_journal += text;
  // The in-memory journal takes the line in either case; only the event depends on recording.
  if (!m_recording) return;
  JournalEvent& event = m_changes.journal.emplace_back();
  event.time = std::time(nullptr);
  if (!device.IsZero()) event.device = device;
  event.text = std::move(text);
}

void DeviceHistory::RecordDevice(DeviceRecord& record) {
  if (!m_recording) return;
  // The database keeps clients in rows of their own; the copy goes without them.
  auto clients = std::move(record.clients);
  // A moved-from container is left in an unspecified state, so it is emptied explicitly before the
  // record is copied.
  record.clients.clear();
  m_changes.records.emplace_back(record);
  record.clients = std::move(clients);
}

void DeviceHistory::RecordClient(const ClientRecord& record) {
  if (m_recording) m_changes.records.emplace_back(record);
}

void DeviceHistory::Restore(std::vector<DeviceRecord>&& records) {
  // Sorting by number makes the order list follow the original admission order.
  std::sort(records.begin(), records.end(),
            [](const DeviceRecord& a, const DeviceRecord& b) { return a.number < b.number; });
  for (auto& record : records) {
    record.connected = false;
    // Copied out first, since the record is moved into the map before both values are used again.
    const DeviceId id = record.device_id;
    const uint32_t number = record.number;
    if (m_history.emplace(id, std::move(record)).second) {
      m_order.push_back(id);
      m_next_number = std::max(m_next_number, number + 1);
    }
  }
}

void DeviceHistory::SetRecording(bool on) {
  m_recording = on;
  // Changes not yet handed over are dropped when recording stops.
  if (!on) m_changes = {};
}

DeviceHistory::Changes DeviceHistory::TakeChanges() { return std::exchange(m_changes, {}); }

// Anything left in the caller's buffers would become pending changes here and be handed out again
// by the next call.
void DeviceHistory::SwapChanges(Changes& out) {
  std::swap(out.records, m_changes.records);
  std::swap(out.journal, m_changes.journal);
}

void DeviceHistory::TrimJournal() {
  // A journal of 2300 characters loses its first 300, which can cut the oldest remaining line in
  // the middle. The size test also keeps the unsigned subtraction from wrapping.
  if (m_journal.size() > kJournalLimit) m_journal.erase(0, m_journal.size() - kJournalLimit);
}

// The pointer stays valid while other devices are added, as rehashing does not move the elements,
// but not after ForgetIf removes the record.
const DeviceRecord* DeviceHistory::Find(const DeviceId& id) const {
  const auto found = m_history.find(id);
  return found == m_history.end() ? nullptr : &found->second;
}

void DeviceHistory::PinIfUnpinned(const DeviceId& id, const std::string& digest) {
  const auto found = m_history.find(id);
  if (found != m_history.end() && found->second.password_digest.empty()) {
    found->second.password_digest = digest;
    RecordDevice(found->second);
  }
}

bool DeviceHistory::ClearPin(const DeviceId& id) {
  const auto found = m_history.find(id);
  if (found == m_history.end()) return false;
  found->second.password_digest.clear();
  RecordDevice(found->second);
  return true;
}

std::vector<DeviceId> DeviceHistory::ForgetIf(
    const std::function<bool(const DeviceRecord&)>& forget) {
  std::vector<DeviceId> forgotten;
  std::vector<DeviceId> kept;
  kept.reserve(m_order.size());
  for (const DeviceId& id : m_order) {
    const auto found = m_history.find(id);
    if (forget(found->second)) {
      m_history.erase(found);
      forgotten.push_back(id);
      if (m_recording) m_changes.records.emplace_back(ForgottenDevice{id});
    } else {
      kept.push_back(id);
    }
  }
  // The order list is replaced only after the loop, which is still walking it and holds references
  // to its ids. The next number is left alone, so a forgotten device's number is not given out
  // again.
  if (!forgotten.empty()) m_order.swap(kept);
  return forgotten;
}

bool DeviceHistory::IsConnected(const DeviceId& id) const {
  const auto found = m_history.find(id);
  return found != m_history.end() && found->second.connected;
}

}  // namespace calm_nest::connection_hub
