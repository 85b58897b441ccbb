/*
 * Turns the device history into one JSON page: DeviceListBody filters the records by text, takes a
 * live state for each match, sorts what is left, finds where the page starts and writes that
 * slice. CompareDevices supplies the order for both the sort and the cursor search, which must
 * agree for paging to work. ParseDeviceSort reads the sort text into the key and direction it
 * uses. BodyTag and TagMatches stand apart from this path and deal with entity tags. Nothing here
 * keeps state between calls.
 */
#include "device_list.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

namespace calm_nest::rest_api {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool ContainsIgnoreCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (size_t start = 0; start + needle.size() <= text.size(); ++start) {
    size_t i = 0;
    while (i < needle.size() && Lower(text[start + i]) == Lower(needle[i])) ++i;
    if (i == needle.size()) return true;
  }
  return false;
}

template <typename T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// A real date has a tm_mday of at least 1, so all zeros cannot be mistaken for a moment in time.
bool IsNever(const std::tm& time) {
  return time.tm_year == 0 && time.tm_mon == 0 && time.tm_mday == 0 && time.tm_hour == 0 &&
         time.tm_min == 0 && time.tm_sec == 0;
}

// Year first and second last, so that comparing the tuples field by field compares the times.
auto TimeFields(const std::tm& time) {
  return std::make_tuple(time.tm_year, time.tm_mon, time.tm_mday, time.tm_hour, time.tm_min,
                         time.tm_sec);
}

// Nothing sorts last: the sign does not follow the direction.
constexpr int kMissingLast = 2;

// With only a missing the result is 2, with only b missing -2, and CompareDevices passes both
// through without negating them. Two missing times are equal, leaving the choice to the record
// number.
int CompareTimes(const std::tm& a, const std::tm& b) {
  const bool never_a = IsNever(a);
  const bool never_b = IsNever(b);
  if (never_a || never_b) return never_a == never_b ? 0 : (never_a ? kMissingLast : -kMissingLast);
  return Order(TimeFields(a), TimeFields(b));
}

int CompareProtocols(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return bool(a) == bool(b) ? 0 : (a ? -kMissingLast : kMissingLast);
  return Order(*a, *b);
}

constexpr std::array<std::pair<std::string_view, DeviceSortKey>, 12> kSortNames{{
    {"label", DeviceSortKey::Label},
    {"id", DeviceSortKey::Id},
    {"protocol", DeviceSortKey::Protocol},
    {"connected", DeviceSortKey::Connected},
    {"ip", DeviceSortKey::Ip},
    {"first_connect", DeviceSortKey::FirstConnect},
    {"last_connect", DeviceSortKey::LastConnect},
    {"last_lost", DeviceSortKey::LastLost},
    {"clients", DeviceSortKey::Clients},
    {"requests_per_sec", DeviceSortKey::RequestsPerSec},
    {"registers_per_sec", DeviceSortKey::RegistersPerSec},
    {"mqtt_registers", DeviceSortKey::MqttRegisters},
}};

// Gives the ascending order by one key, without direction or tie-break. Results must stay within
// -1, 0 and 1 except for missing values, since CompareDevices reads 2 and -2 as missing.
int CompareKey(DeviceSortKey key, const DeviceRecord& a, const LiveDevice& live_a,
               const DeviceRecord& b, const LiveDevice& live_b) {
  switch (key) {
    case DeviceSortKey::Admission:
      return 0;
    case DeviceSortKey::Label:
      return NaturalCompare(a.device_id.Label(), b.device_id.Label());
    case DeviceSortKey::Id:
      return Order(FormatDeviceId(a.device_id), FormatDeviceId(b.device_id));
    case DeviceSortKey::Protocol:
      return CompareProtocols(live_a.protocol, live_b.protocol);
    case DeviceSortKey::Connected:
      return Order(live_a.connected, live_b.connected);
    case DeviceSortKey::Ip:
      return NaturalCompare(a.ip, b.ip);
    case DeviceSortKey::FirstConnect:
      return CompareTimes(a.first_connect, b.first_connect);
    case DeviceSortKey::LastConnect:
      return CompareTimes(a.last_connect, b.last_connect);
    case DeviceSortKey::LastLost:
      return CompareTimes(a.last_lost, b.last_lost);
    case DeviceSortKey::Clients:
      return Order(live_a.clients, live_b.clients);
    case DeviceSortKey::RequestsPerSec:
      return Order(live_a.requests_per_sec, live_b.requests_per_sec);
    case DeviceSortKey::RegistersPerSec:
      return Order(live_a.registers_per_sec, live_b.registers_per_sec);
    case DeviceSortKey::MqttRegisters:
      return Order(live_a.mqtt_registers, live_b.mqtt_registers);
  }
  return 0;
}

}  // namespace

// Walks both texts together, taking a whole digit run from each side where both have one. Numbers
// are compared as text, so a long one cannot overflow. "7" and "007" compare equal, so 0 does not
// mean the same bytes.
int NaturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      // Leading zeros do not make a number larger; then the longer run is the larger number.
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      size_t end_a = i;
      size_t end_b = j;
      while (end_a < a.size() && IsDigit(a[end_a])) ++end_a;
      while (end_b < b.size() && IsDigit(b[end_b])) ++end_b;
      const std::string_view run_a = a.substr(i, end_a - i);
      const std::string_view run_b = b.substr(j, end_b - j);
      // Without leading zeros more digits mean a larger number: 1186 has four and 11767 five. Runs
      // of equal length compare digit by digit, and a run of zeros alone is empty here, the
      // smallest.
      if (run_a.size() != run_b.size()) return run_a.size() < run_b.size() ? -1 : 1;
      if (const int order = run_a.compare(run_b); order != 0) return order < 0 ? -1 : 1;
      i = end_a;
      j = end_b;
    } else {
      if (a[i] != b[j])
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // At least one side has run out; the one with text left comes later, as "ab" before "abc".
  return Order(a.size() - i, b.size() - j);
}

bool DeviceMatches(const DeviceRecord& record, std::string_view needle) {
  if (needle.empty()) return true;
  return ContainsIgnoreCase(FormatDeviceId(record.device_id), needle) ||
         ContainsIgnoreCase(record.device_id.Label(), needle);
}

// Admission has no name in the table, so a successful parse never yields it; an empty text or a
// lone "-" falls through to the error.
Parsed<DeviceSort> ParseDeviceSort(std::string_view text) {
  DeviceSort sort;
  if (!text.empty() && text.front() == '-') {
    sort.descending = true;
    text.remove_prefix(1);
  }
  for (const auto& [name, key] : kSortNames) {
    if (name == text) {
      sort.key = key;
      return Parsed<DeviceSort>::Ok(sort);
    }
  }
  std::string names;
  for (const auto& [name, key] : kSortNames)
    names += (names.empty() ? "" : ", ") + std::string(name);
  return Parsed<DeviceSort>::Fail("sort must be one of " + names +
                                  ", with - before it for "
                                  "descending order");
}

int CompareDevices(const DeviceSort& sort, const DeviceRecord& a, const LiveDevice& live_a,
                   const DeviceRecord& b, const LiveDevice& live_b) {
  const int order = CompareKey(sort.key, a, live_a, b, live_b);
  if (order == kMissingLast || order == -kMissingLast) return order;
  if (order != 0) return sort.descending ? -order : order;
  return Order(a.number, b.number);
}

std::string BodyTag(std::string_view body) {
  // FNV-1a: cheap, and stable across runs, so a tag outlives nothing but the body it names.
  constexpr uint64_t kOffsetBasis = 14695981039346656037ULL;
  constexpr uint64_t kPrime = 1099511628211ULL;
  uint64_t hash = kOffsetBasis;
  for (const char c : body) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kPrime;
  }
  char text[48];
  // At most 16 hash digits, a dash, 16 size digits, two quotes and the terminator: 36 of the 48
  // bytes. No comma can occur, so TagMatches may split a header at commas without cutting such a
  // tag.
  std::snprintf(text, sizeof(text), "\"%016llx-%zx\"", static_cast<unsigned long long>(hash),
                body.size());
  return text;
}

bool TagMatches(std::string_view if_none_match, std::string_view tag) {
  size_t pos = 0;
  while (pos < if_none_match.size()) {
    size_t end = if_none_match.find(',', pos);
    if (end == std::string_view::npos) end = if_none_match.size();
    std::string_view item = if_none_match.substr(pos, end - pos);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    pos = end + 1;
  }
  return false;
}

Parsed<std::string> DeviceListBody(const std::unordered_map<DeviceId, DeviceRecord>& history,
                                   const DeviceListQuery& query,
                                   const std::function<LiveDevice(const DeviceRecord&)>& live) {
  using Listed = std::pair<const DeviceRecord*, LiveDevice>;
  std::vector<Listed> listed;
  listed.reserve(history.size());
  for (const auto& [id, record] : history) {
    if (!DeviceMatches(record, query.needle)) continue;
    LiveDevice state = live(record);
    if (query.connected_only && state.connected != *query.connected_only) continue;
    // The pointer leads into history, which must not change until the body is written. The state
    // is stored beside it, so the sort compares one fixed snapshot per device.
    listed.emplace_back(&record, std::move(state));
  }
  const auto before = [&query](const Listed& a, const Listed& b) {
    return CompareDevices(query.sort, *a.first, a.second, *b.first, b.second) < 0;
  };
  std::sort(listed.begin(), listed.end(), before);
  size_t start = query.page.offset;
  if (query.page.after) {
    const auto cursor = history.find(*query.page.after);
    if (cursor == history.end()) {
      return Parsed<std::string>::Fail("after names device " + FormatDeviceId(*query.page.after) +
                                       ", which is not known here (any more); start again");
    }
    const Listed mark{&cursor->second, live(cursor->second)};
    // The cursor is placed by order, not by its position in the list: with devices 1, 2 and 5
    // listed by number and 3 as the cursor, upper_bound gives index 2, device 5. A cursor that is
    // listed is itself skipped.
    start = static_cast<size_t>(std::upper_bound(listed.begin(), listed.end(), mark, before) -
                                listed.begin());
  }
  const PageSlice slice = SlicePage(query.page, start, listed.size());
  std::string body = "{\"devices\":[";
  for (size_t i = slice.first; i < slice.end; ++i) {
    if (i != slice.first) body += ',';
    AppendDeviceJson(body, *listed[i].first, listed[i].second);
  }
  body += ']';
  // PageFields gets the id of the last device on the page; an empty page passes none, as slice.end
  // - 1 would not name a device of the page.
  const std::string fields =
      PageFields(query.page, slice,
                 slice.end > slice.first
                     ? std::optional<DeviceId>(listed[slice.end - 1].first->device_id)
                     : std::nullopt)
          .dump();
  body += ',';
  // For {"a":1}, 7 characters, this copies the 5 from index 1. The comma before it needs at least
  // one field to follow.
  body.append(fields, 1, fields.size() - 2);  // without its braces
  body += '}';
  return Parsed<std::string>::Ok(std::move(body));
}

}  // namespace calm_nest::rest_api
