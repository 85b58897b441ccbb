#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "calm_nest/device_id.h"
#include "calm_nest/device_record.h"

namespace calm_nest::connection_hub {

// What a journal line is about; stored as its name (JournalKindName) in the journal table.
enum class JournalKind {
  kConnectionAccepted,
  kDeviceAdmitted,
  kDeviceLost,
  kDeviceRefused,
  kClientAdmitted,
  kClientLost,
  kSystemStopped,
  kDeviceAbsent,
  kWrongPassword,
  kAuthTimeout,
  kClientRefused,
  kOther,
};

std::string_view JournalKindName(JournalKind kind);

// One journal line as the hub hands it over: its text, when, and the device it is about. Plain
// value. Kind, gate and address are read from the text by the writer (ClassifyJournalText), so
// that the hub spends nothing on them under its lock.
struct JournalEvent {
  std::time_t time = 0;
  std::optional<DeviceId> device;
  std::string text;
};

// What the database keeps beside a journal line's text.
struct JournalClass {
  JournalKind kind = JournalKind::kOther;
  std::string gate;  // "devices", "clients", or empty when no gate is involved
  std::string ip;    // the address the line names, empty when it names none
};

// A text the hub appends to its journal, made safe to keep, show and hand on: the structure the
// hub's texts carry (a leading separator line, the line end) stays, and every control byte
// between (a line break or terminal escape that came in an address or a node name) is escaped
// (EscapedText). The hub puts outside text only between words of its own, never first or last.
// Escaping an escaped text changes nothing. Pure.
std::string EscapedJournalText(std::string_view text);

// Kind, gate and address of a text the hub appends to its journal, read from the fixed texts the
// hub writes. A text of no known form is kOther, so a line added later is kept all the same.
JournalClass ClassifyJournalText(std::string_view text);

// A device the hub forgot: its row and the rows of its clients go from the database (its journal
// lines stay until the journal's retention takes them).
struct ForgottenDevice {
  DeviceId device_id;
};

// A device record as the database keeps it (its clients are events of their own), a client
// record, or a forgotten device. Plain values, copied out of the history under the hub's lock.
using RecordEvent = std::variant<DeviceRecord, ClientRecord, ForgottenDevice>;

// The key two events for the same row share: a later one supersedes an earlier one. A forgotten
// device has a key of its own, so that a row written after it (the device came back) never
// takes its place. Plain value; a device's key holds no text.
struct RecordKey {
  char kind = 'd';  // 'd' device row, 'c' client row, 'f' forgotten device
  DeviceId device;
  std::string peer_info;  // client rows only
  bool operator==(const RecordKey& other) const {
    return kind == other.kind && device == other.device && peer_info == other.peer_info;
  }
};
struct RecordKeyHash {
  size_t operator()(const RecordKey& key) const;
};
RecordKey KeyOf(const RecordEvent& event);
// The device an event is about.
const DeviceId& RecordDevice(const RecordEvent& event);

// Local time as stored in the database, "YYYY-MM-DD HH:MM:SS"; empty for an unset (all zero) time.
std::string DbTime(const std::tm& time);
std::string DbTime(std::time_t time);
// The reverse; an unset time for text that is not of that form.
std::tm ParseDbTime(std::string_view text);

// The device identifier as the database keeps it: 32 lower-case hex digits.
std::string DeviceIdHex(const DeviceId& id);
std::optional<DeviceId> ParseDeviceIdHex(std::string_view text);

}  // namespace calm_nest::connection_hub
