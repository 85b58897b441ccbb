/*
 * Reads the hub's journal texts for their kind, gate and address, gives record events the key by
 * which the history queue merges them, and turns times and device ids into the database's text
 * form and back. The functions keep no state between calls. An unset time becomes an empty text,
 * and an empty text is read back as an unset time. The key and its hash must rest on the same
 * fields, or the queue would miss a record it already holds.
 */
#include "history_event.h"

#include <cstdio>
#include <cstring>

#include "calm_nest/escaped_text.h"

namespace calm_nest::connection_hub {

namespace {

constexpr std::string_view kSeparator = "--------------------\n";
constexpr std::string_view kIncoming = " - Incoming connection for ";
constexpr std::string_view kIpMark = ", IP: ";
constexpr std::string_view kDeviceMark = " - Device ";
constexpr std::string_view kClientMark = " - Client ";
constexpr std::string_view kModbusClientMark = " - Modbus client ";
constexpr std::string_view kDbTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr size_t kDbTimeSize = 20;  // "YYYY-MM-DD HH:MM:SS" and its terminator

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string_view StripLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The text between `head` and `tail` after the first `head`; empty when either is missing.
std::string Between(std::string_view text, std::string_view head, std::string_view tail) {
  const size_t start = text.find(head);
  if (start == std::string_view::npos) return {};
  const size_t from = start + head.size();
  // The tail is looked for only past the head, so an earlier copy of it does not count; an empty
  // tail takes the rest of the text.
  const size_t end = tail.empty() ? text.size() : text.find(tail, from);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(from, end - from));
}

}  // namespace

// The names must match the kind check of the journal table, or the database refuses the line. With
// no default case, compilers can warn when a new kind is not handled here.
std::string_view JournalKindName(JournalKind kind) {
  switch (kind) {
    case JournalKind::kConnectionAccepted:
      return "connection_accepted";
    case JournalKind::kDeviceAdmitted:
      return "device_admitted";
    case JournalKind::kDeviceLost:
      return "device_lost";
    case JournalKind::kDeviceRefused:
      return "device_refused";
    case JournalKind::kClientAdmitted:
      return "client_admitted";
    case JournalKind::kClientLost:
      return "client_lost";
    case JournalKind::kSystemStopped:
      return "system_stopped";
    case JournalKind::kDeviceAbsent:
      return "device_absent";
    case JournalKind::kWrongPassword:
      return "wrong_password";
    case JournalKind::kAuthTimeout:
      return "auth_timeout";
    case JournalKind::kClientRefused:
      return "client_refused";
    case JournalKind::kOther:
      break;
  }
  return "other";
}

std::string EscapedJournalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The separator holds a line break of its own, which the escaping would change, so it is copied
  // as it is.
  if (text.substr(0, kSeparator.size()) == kSeparator) {
    out += kSeparator;
    text.remove_prefix(kSeparator.size());
  }
  constexpr std::string_view kLineEnd = "\n";
  const bool ends_line = EndsWith(text, kLineEnd);
  if (ends_line) text.remove_suffix(kLineEnd.size());
  AppendEscapedText(out, text);
  if (ends_line) out += kLineEnd;
  return out;
}

// The first matching test wins. The broad " - Client to " test comes last, so that a line with a
// more telling end, such as ", device not connected", gets the kind of that end.
JournalClass ClassifyJournalText(std::string_view text) {
  JournalClass event;
  const std::string_view line = StripLineEnd(text);
  if (line.substr(0, kSeparator.size()) == kSeparator && line.find(kIncoming) != line.npos) {
    event.kind = JournalKind::kConnectionAccepted;
    const std::string gate = Between(line, kIncoming, kIpMark);
    // For "Incoming connection for DEVICES, IP: x" the gate is "devices" and the address "x"; a
    // gate text with any other end counts as "clients".
    event.gate = EndsWith(gate, "DEVICES") ? "devices" : "clients";
    event.ip = Between(line, kIpMark, "");
  } else if (EndsWith(line, " != MS_STARTED (OnNewDevice)")) {
    event.kind = JournalKind::kDeviceRefused;
  } else if (line == "authProcTimeout") {
    event.kind = JournalKind::kAuthTimeout;
  } else if (EndsWith(line, " - System stopped")) {
    event.kind = JournalKind::kSystemStopped;
  } else if (line.find(kDeviceMark) != line.npos && EndsWith(line, " disconnected.")) {
    event.kind = JournalKind::kDeviceLost;
    event.ip = Between(line, "], ", " disconnected.");
  } else if (line.find(kDeviceMark) != line.npos && EndsWith(line, " connected.")) {
    event.kind = JournalKind::kDeviceAdmitted;
    event.ip = Between(line, "], ", " connected.");
  } else if (line.find(kModbusClientMark) != line.npos) {
    event.kind = JournalKind::kClientRefused;
    const std::string rest = Between(line, kModbusClientMark, " ");
    // "to" as the next word means that the line has no address in this place, so none is stored.
    if (rest != "to") event.ip = rest;
  } else if (line.find(kClientMark) != line.npos &&
             line.find(" authenticated to the device ") != line.npos) {
    event.kind = JournalKind::kClientAdmitted;
    event.ip = Between(line, kClientMark, " authenticated to the device ");
  } else if (line.find(kClientMark) != line.npos && EndsWith(line, " disconnected.")) {
    event.kind = JournalKind::kClientLost;
    event.ip = Between(line, kClientMark, " disconnected.");
  } else if (EndsWith(line, ", device not connected")) {
    event.kind = JournalKind::kDeviceAbsent;
  } else if (EndsWith(line, ", password doesn't match")) {
    event.kind = JournalKind::kWrongPassword;
  } else if (line.find(" - Client to ") != line.npos) {
    event.kind = JournalKind::kClientRefused;
  }
  return event;
}

RecordKey KeyOf(const RecordEvent& event) {
  RecordKey key;
  key.device = RecordDevice(event);
  if (const auto* client = std::get_if<ClientRecord>(&event)) {
    key.kind = 'c';
    // Only a client's key holds its peer_info. A device that comes back from another peer keeps
    // its key, so its newer record replaces the queued one.
    key.peer_info = client->peer_info;
  } else if (std::holds_alternative<ForgottenDevice>(event)) {
    key.kind = 'f';
  }
  return key;
}

size_t RecordKeyHash::operator()(const RecordKey& key) const {
  constexpr size_t kMix = 0x9E3779B97F4A7C15ULL;
  size_t hash = DeviceIdHash{}(key.device);
  hash ^= static_cast<size_t>(key.kind) + kMix + (hash << 6) + (hash >> 2);
  if (!key.peer_info.empty()) {
    hash ^= std::hash<std::string>{}(key.peer_info) + kMix + (hash << 6) + (hash >> 2);
  }
  return hash;
}

// The reference points into the event, so the event must outlive it. Each alternative of the
// variant needs a device_id member.
const DeviceId& RecordDevice(const RecordEvent& event) {
  return std::visit([](const auto& value) -> const DeviceId& { return value.device_id; }, event);
}

std::string DbTime(const std::tm& time) {
  // Days of the month start at 1, so the 0 of an all-zero time marks it as unset.
  if (time.tm_mday < 1 || time.tm_mday > 31) return {};
  char text[kDbTimeSize];
  // strftime gives 0 when the result does not fit, for instance with a five-digit year, and the
  // text is then empty.
  const size_t size = std::strftime(text, sizeof(text), kDbTimeFormat.data(), &time);
  return std::string(text, size);
}

std::string DbTime(std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  return DbTime(local);
}

std::tm ParseDbTime(std::string_view text) {
  std::tm time{};
  const std::string copy(text);
  const char* end = strptime(copy.c_str(), kDbTimeFormat.data(), &time);
  // The whole text has to match: a time with anything after its seconds is read as unset.
  if (end == nullptr || *end != '\0') return std::tm{};
  // -1 lets mktime work out whether summer time applied, which the stored text does not say.
  time.tm_isdst = -1;
  // mktime also brings impossible days into range: February 31 of a common year comes back as
  // March 3.
  std::tm normalised = time;
  if (std::mktime(&normalised) == static_cast<std::time_t>(-1)) return std::tm{};
  return normalised;
}

std::string DeviceIdHex(const DeviceId& id) { return id.Hex(); }

std::optional<DeviceId> ParseDeviceIdHex(std::string_view text) {
  if (text.size() != DeviceId::kSize * 2) return std::nullopt;
  DeviceId id;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < DeviceId::kSize; ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "a5" gives 10 * 16 + 5 = 165.
    id.bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return id;
}

}  // namespace calm_nest::connection_hub
