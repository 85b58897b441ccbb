/*
 * Turns snapshots of the server's state into the text the REST side sends: JSON documents, problem
 * documents and the Prometheus metrics page. The callers collect the figures and pass them in;
 * nothing is kept between calls. Most JSON is built as nlohmann values, while AppendDeviceJson
 * writes straight into a string. Times pass through Rfc3339Text, where an unset time becomes null
 * in JSON. The metrics helpers append to one string, and each metric's header has to come before
 * its samples.
 */
#include "rest_documents.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rest_request.h"

namespace calm_nest::rest_api {

namespace {
// The compiler the server was built with, a label of calmnest_build_info.
#if defined(__clang__)
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " __VERSION__;
#else
constexpr const char* kCompiler = "unknown";
#endif
}  // namespace

namespace {

constexpr uint32_t kGatewayTimeout = 504;

// A JSON string literal of `text`; bytes outside ASCII are written as \u00XX, so the document is
// valid whatever the text holds.
void AppendString(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte >= 0x80) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  out += '"';
}

void AppendTime(std::string& out, std::string_view name, const std::string& text) {
  // Starts with a comma, as both AppendNumber forms do, so an object's first member must already
  // have been written.
  out += ",\"";
  out += name;
  out += "\":";
  if (text.empty()) {
    out += "null";
  } else {
    AppendString(out, text);
  }
}

void AppendNumber(std::string& out, std::string_view name, double value) {
  char text[48];
  // Two fixed decimals keep the text short: 3.14159 is written as 3.14 and 2 as 2.00.
  std::snprintf(text, sizeof(text), "%.2f", value);
  out += ",\"";
  out += name;
  out += "\":";
  out += text;
}

void AppendNumber(std::string& out, std::string_view name, uint64_t value) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(value);
}

bool IsZero(const std::tm& time) {
  // A real date has a day of the month of at least 1, so an all-zero time can stand for "never"
  // without hiding a valid one.
  return time.tm_year == 0 && time.tm_mon == 0 && time.tm_mday == 0 && time.tm_hour == 0 &&
         time.tm_min == 0 && time.tm_sec == 0;
}

// `base` holds the labels every sample carries ("node=\"a\""), empty for none.
std::string Labels(const std::string& base, const std::string& extra) {
  // With node="a" as base and code="200" as extra the result is {node="a",code="200"}. With
  // neither there are no braces at all, and the sample is the bare metric name.
  if (base.empty() && extra.empty()) return {};
  if (base.empty()) return "{" + extra + "}";
  if (extra.empty()) return "{" + base + "}";
  return "{" + base + "," + extra + "}";
}

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    // Prometheus ends a label value at the first bare double quote and a sample at the line feed,
    // so an unescaped one would break the page for the reader.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Counter(std::string& out, const std::string& base, const char* name, const char* help,
             uint64_t value) {
  // Writes header and sample together, so it fits only metrics with a single sample. A second call
  // with the same name would repeat the HELP and TYPE lines; metrics with several samples use
  // Header once and then Labelled for each.
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " counter\n" + name +
         Labels(base, {}) + " " + std::to_string(value) + "\n";
}

void Gauge(std::string& out, const std::string& base, const char* name, const char* help,
           uint64_t value) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + name +
         Labels(base, {}) + " " + std::to_string(value) + "\n";
}

void Header(std::string& out, const char* name, const char* help, const char* type) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Labelled(std::string& out, const std::string& base, const char* name, const char* label,
              const std::string& value, uint64_t count) {
  // Only the value is escaped; the label's name is written as it is and must be a valid Prometheus
  // label name.
  out += std::string(name) + Labels(base, std::string(label) + "=\"" + LabelValue(value) + "\"") +
         " " + std::to_string(count) + "\n";
}

void RefusalSample(std::string& out, const std::string& base, ListenerRole role,
                   ConnectionRefusal refusal, uint64_t count) {
  // Has two labels of its own, which Labelled cannot write. Both names go in unescaped, so they
  // must hold no quote, backslash or line feed.
  out += std::string("calmnest_connections_refused_total") +
         Labels(base, std::string("listener=\"") + ListenerRoleName(role) + "\",reason=\"" +
                          ConnectionRefusalName(refusal) + "\"") +
         " " + std::to_string(count) + "\n";
}

std::string_view ClientRefusalName(operation_log::ClientRefusal reason) {
  using operation_log::ClientRefusal;
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when one is added. The return after the switch serves values outside the list. The texts
  // become label values, so changing one starts a new time series for whoever collects the
  // metrics.
  switch (reason) {
    case ClientRefusal::kServerStopped:
      return "server_stopped";
    case ClientRefusal::kDeviceNotConnected:
      return "device_not_connected";
    case ClientRefusal::kWrongPassword:
      return "wrong_password";
    case ClientRefusal::kDeviceSpeaksModbus:
      return "device_speaks_modbus";
    case ClientRefusal::kDeviceNotModbus:
      return "device_not_modbus";
    case ClientRefusal::kAddressNotAllowed:
      return "address_not_allowed";
  }
  return "other";
}

std::string_view DeviceRefusalName(operation_log::DeviceRefusal reason) {
  using operation_log::DeviceRefusal;
  // Built like ClientRefusalName: no default case, and "other" for a number that matches no
  // enumerator, which can happen because MetricsText makes the reason from an array index.
  switch (reason) {
    case DeviceRefusal::kServerStopped:
      return "server_stopped";
    case DeviceRefusal::kPinnedPassword:
      return "pinned_password";
    case DeviceRefusal::kTooManyDevices:
      return "too_many_devices";
    case DeviceRefusal::kTooManyNewDevices:
      return "too_many_new_devices";
    case DeviceRefusal::kHeldByAnotherNode:
      return "held_by_another_node";
  }
  return "other";
}

// A sample value that is not a whole number, in the shortest form that reads back the same.
std::string Real(double value) {
  // Seventeen digits, a sign, a point and an exponent such as e-308 come to 24 characters, so the
  // buffer holds any finite value.
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

void RealSample(std::string& out, const std::string& base, const char* name, const char* help,
                const char* type, double value) {
  Header(out, name, help, type);
  out += std::string(name) + Labels(base, {}) + " " + Real(value) + "\n";
}

// The `le` bound of a latency bucket in seconds ("0.00025", "2.5").
std::string BucketBound(uint64_t microseconds) {
  char text[32];
  // %g drops trailing zeros and keeps six significant digits. Below 0.0001 it changes to exponent
  // form, so 50 microseconds give 5e-05, which Prometheus reads as well.
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(microseconds) / 1e6);
  return text;
}

void LatencySamples(std::string& out, const std::string& base, const std::string& protocol,
                    const LatencySnapshot& latency) {
  constexpr const char* kName = "calmnest_request_duration_seconds";
  const std::string label = "protocol=\"" + LabelValue(protocol) + "\"";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kLatencyBuckets; ++i) {
    // The snapshot counts each request in one bucket, but Prometheus wants each bucket to include
    // all shorter ones. Buckets of 3, 2 and 4 are therefore written as 3, 5 and 9.
    cumulative += latency.buckets[i];
    // An index past the last bound is the open-ended bucket, which takes whatever was slower than
    // every bound and must be labelled +Inf.
    const std::string bound =
        i < kLatencyBucketBoundsUs.size() ? BucketBound(kLatencyBucketBoundsUs[i]) : "+Inf";
    out += std::string(kName) + "_bucket" + Labels(base, label + ",le=\"" + bound + "\"") + " " +
           std::to_string(cumulative) + "\n";
  }
  // The sum is kept in nanoseconds and shown in seconds, the unit of the bounds: 1500000000
  // becomes 1.5.
  out += std::string(kName) + "_sum" + Labels(base, label) + " " +
         Real(static_cast<double>(latency.sum_ns) / 1e9) + "\n";
  out += std::string(kName) + "_count" + Labels(base, label) + " " + std::to_string(latency.count) +
         "\n";
}

}  // namespace

// Also serves as the title in ProblemJson. A status that is not listed gets the plain word
// "Error", so a new status works without an entry here but reads poorly.
std::string_view ReasonPhrase(uint32_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

std::string ProblemJson(uint32_t status, std::string_view detail) {
  // The type about:blank says that the problem has no meaning beyond its status code, which is why
  // the title is the plain reason phrase. The detail must be valid UTF-8, as dump throws on
  // anything else.
  nlohmann::json problem = {{"type", "about:blank"},
                            {"title", std::string(ReasonPhrase(status))},
                            {"status", status},
                            {"detail", std::string(detail)}};
  return problem.dump();
}

// Builds the whole answer of a register read. With every value present, or with partial set, it is
// a document of registers, with the absent ones null and also listed under "missing". Otherwise it
// is a 504 problem document that lists the same addresses but carries no values. For readings of
// 10 and 11 where 11 has no value, partial gives registers 10 and 11 and missing [11]; without
// partial the client gets only the problem.
RegisterReadAnswer RegisterReadDocument(const std::vector<RegisterReading>& readings,
                                        bool partial) {
  // The ordered form keeps the registers in the order of the readings. The default json type would
  // sort the keys as text and put "10" before "9".
  nlohmann::ordered_json registers = nlohmann::ordered_json::object();
  std::vector<uint16_t> missing;
  for (const RegisterReading& reading : readings) {
    const std::string key = std::to_string(reading.address);
    if (HasValue(reading.freshness)) {
      registers[key] = reading.value;
    } else {
      registers[key] = nullptr;
      missing.push_back(reading.address);
    }
  }
  // std::unique removes only neighbours that are equal, so the list has to be sorted first. An
  // address that was read twice is then listed once.
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  RegisterReadAnswer answer;
  if (missing.empty() || partial) {
    nlohmann::ordered_json document = {{"registers", std::move(registers)}};
    if (!missing.empty()) document["missing"] = missing;
    answer.body = document.dump();
    // Status and problem flag keep the defaults of RegisterReadAnswer here; only the failure path
    // below sets them.
    return answer;
  }
  answer.status = kGatewayTimeout;
  answer.problem = true;
  std::string detail = "the device did not deliver " + std::to_string(missing.size()) + " of the " +
                       std::to_string(readings.size()) +
                       " registers in time (see missing); ask with partial=1 for the rest";
  // ProblemJson returns text, so it is parsed again to add the list to the common problem fields.
  nlohmann::json problem = nlohmann::json::parse(ProblemJson(answer.status, detail));
  problem["missing"] = missing;
  answer.body = problem.dump();
  return answer;
}

// Gives local time with its offset from UTC, or an empty string for an unset or unusable time.
// There are two ways in: a time that already carries its zone is printed as it stands, and one
// with bare fields is first resolved through mktime.
std::string Rfc3339Text(const std::tm& local) {
  if (IsZero(local)) return {};
  if (local.tm_zone != nullptr) {
    // Made by localtime_r, as the hub's times are: its fields and offset are in force already.
    const int offset_minutes = static_cast<int>((std::labs(local.tm_gmtoff) / 60) % (24 * 60));
    char text[64];
    // The sign is printed on its own and the minutes come from the absolute offset, so that both
    // parts stay positive. An offset of -12600 seconds is 210 minutes and prints as -03:30.
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, local.tm_gmtoff < 0 ? '-' : '+', offset_minutes / 60,
                  offset_minutes % 60);
    return text;
  }
  std::tm copy = local;
  // A negative flag makes mktime work out from the date whether summer time applies. The zero of a
  // freshly cleared tm would claim that it does not and could shift the result by an hour.
  copy.tm_isdst = -1;
  const std::time_t when = std::mktime(&copy);
  // mktime reports failure as -1, so the one second before 1970 is also treated as no time.
  if (when == static_cast<std::time_t>(-1)) return {};
  std::tm normalized{};
  localtime_r(&when, &normalized);
  const long offset = normalized.tm_gmtoff;
  // The day is taken off by the modulo to keep the hours at two digits; 19800 seconds are 330
  // minutes, printed as 05:30.
  const int offset_minutes = static_cast<int>((std::labs(offset) / 60) % (24 * 60));
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d",
                normalized.tm_year + 1900, normalized.tm_mon + 1, normalized.tm_mday,
                normalized.tm_hour, normalized.tm_min, normalized.tm_sec, offset < 0 ? '-' : '+',
                offset_minutes / 60, offset_minutes % 60);
  return text;
}

nlohmann::json Rfc3339(const std::tm& local) {
  // The json type tells an unset time from a set one by null, so clients never see an empty string
  // in a time field.
  std::string text = Rfc3339Text(local);
  if (text.empty()) return nullptr;
  return text;
}

// Reads two numbers parted by a semicolon, so "12.5;340" gives 12.5 and 340. Both results are
// cleared first and set together at the end; text that fails a check leaves them both at 0.
void ParseRequestRates(const std::string& text, double& requests, double& registers) {
  requests = 0;
  registers = 0;
  const size_t semicolon = text.find(';');
  if (semicolon == std::string::npos) return;
  char* end = nullptr;
  const double first = std::strtod(text.c_str(), &end);
  // The first number has to end exactly at the semicolon: "12.5x;340" is refused as a whole.
  if (end != text.c_str() + semicolon) return;
  const double second = std::strtod(text.c_str() + semicolon + 1, &end);
  // strtod leaves the end at its start when it finds no number, which is how "12.5;" is refused.
  // Text after the second number is not looked at.
  if (end == text.c_str() + semicolon + 1) return;
  requests = first;
  registers = second;
}

// AppendDeviceJson writes the same members by hand, so a member added, renamed or removed here has
// to be changed there too.
nlohmann::json DeviceJson(const DeviceRecord& record, const LiveDevice& live) {
  nlohmann::json device = {
      {"id", FormatDeviceId(record.device_id)},
      {"label", record.device_id.Label()},
      {"short_high", record.short_high},
      {"short_low", record.short_low},
      {"protocol", live.protocol ? nlohmann::json(*live.protocol) : nlohmann::json(nullptr)},
      {"connected", live.connected},
      {"ip", record.ip},
      {"peer", record.peer_info},
      {"first_connect", Rfc3339(record.first_connect)},
      {"last_connect", Rfc3339(record.last_connect)},
      {"last_lost", Rfc3339(record.last_lost)},
      {"clients", live.clients},
      {"requests_per_sec", live.requests_per_sec},
      {"registers_per_sec", live.registers_per_sec},
      {"mqtt_registers", live.mqtt_registers}};
  return device;
}

// Appends the members of DeviceJson without building a json value for each device, which saves
// allocations in long lists. Members come in the order written here, while DeviceJson sorts them
// by name, and AppendNumber rounds fractions to two decimals. Clients that read members by name
// are not affected by the order.
void AppendDeviceJson(std::string& out, const DeviceRecord& record, const LiveDevice& live) {
  out += "{\"id\":";
  AppendString(out, FormatDeviceId(record.device_id));
  out += ",\"label\":";
  AppendString(out, record.device_id.Label());
  // The uint64_t braces pick the whole-number form of AppendNumber; a narrower integer would fit
  // both forms equally well and not compile. They also refuse a value that could lose its sign or
  // its fraction.
  AppendNumber(out, "short_high", uint64_t{record.short_high});
  AppendNumber(out, "short_low", uint64_t{record.short_low});
  out += ",\"protocol\":";
  if (live.protocol) {
    AppendString(out, *live.protocol);
  } else {
    out += "null";
  }
  out += live.connected ? ",\"connected\":true" : ",\"connected\":false";
  out += ",\"ip\":";
  AppendString(out, record.ip);
  out += ",\"peer\":";
  AppendString(out, record.peer_info);
  AppendTime(out, "first_connect", Rfc3339Text(record.first_connect));
  AppendTime(out, "last_connect", Rfc3339Text(record.last_connect));
  AppendTime(out, "last_lost", Rfc3339Text(record.last_lost));
  AppendNumber(out, "clients", uint64_t{live.clients});
  AppendNumber(out, "requests_per_sec", live.requests_per_sec);
  AppendNumber(out, "registers_per_sec", live.registers_per_sec);
  AppendNumber(out, "mqtt_registers", uint64_t{live.mqtt_registers});
  out += '}';
}

nlohmann::json DeviceDetailJson(const DeviceRecord& record, const LiveDevice& live) {
  // Starts from the list form of the device, so the detail view has all of its members and only
  // adds client_list. A device without clients gets an empty array, not null.
  nlohmann::json device = DeviceJson(record, live);
  nlohmann::json clients = nlohmann::json::array();
  for (const auto& [peer, client] : record.clients) {
    clients.push_back({{"peer", client.peer_info},
                       {"connected", client.connected},
                       {"connected_at", Rfc3339(client.connected_at)},
                       {"last_lost", Rfc3339(client.last_lost)}});
  }
  device["client_list"] = std::move(clients);
  return device;
}

nlohmann::json StatusJson(const StatusInput& in) {
  auto wall_time = [](uint64_t seconds) -> nlohmann::json {
    // A count of 0 seconds stands for "has not happened yet" and becomes null instead of a date in
    // 1970.
    if (seconds == 0) return nullptr;
    const auto when = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr) return nullptr;
    return Rfc3339(local);
  };
  // The connection state is derived from the two counts, as each loss ends one connect: 3 connects
  // and 2 losses mean connected, 3 and 3 mean not. The HTTP rate comes in tenths, so 125 is shown
  // as 12.5. A node name is present only in a cluster, so the name decides both "cluster" and
  // "node".
  return {{"mqtt",
           {{"connected", in.mqtt.connects > in.mqtt.losses},
            {"last_connect", wall_time(in.mqtt.last_connect)},
            {"last_lost", wall_time(in.mqtt.last_loss)}}},
          {"http_requests_per_sec", static_cast<double>(in.http_rate_tenths) / 10.0},
          {"devices_connected", in.devices_connected},
          {"clients_connected", in.clients_connected},
          {"key_scope", in.key_may_write ? "write" : "read"},
          {"cluster", !in.node.empty()},
          {"node", in.node.empty() ? nlohmann::json(nullptr) : nlohmann::json(in.node)}};
}

PageSlice SlicePage(const PageQuery& page, size_t start, size_t total) {
  // A start past the end gives an empty slice at the end instead of an error. Taking the smaller
  // of the limit and what is left, before adding, also means a huge limit cannot overflow. A start
  // of 90 with a limit of 50 and a total of 100 gives 90 to 100; a start of 250 gives 100 to 100.
  const size_t first = std::min(start, total);
  return {first, first + std::min(page.limit, total - first), total};
}

nlohmann::json PageFields(const PageQuery& page, const PageSlice& slice,
                          const std::optional<DeviceId>& last) {
  // "next" is the id of the last device shown, and the following page starts above it. An empty
  // page has no last device and so no cursor, even when the total is larger. The offset fields are
  // added only for requests that asked for paging.
  const bool more = slice.end < slice.total && last;
  nlohmann::json fields = {
      {"next", more ? nlohmann::json(FormatDeviceId(*last)) : nlohmann::json(nullptr)}};
  if (page.paged) {
    fields["total"] = slice.total;
    fields["next_offset"] = more ? nlohmann::json(slice.end) : nlohmann::json(nullptr);
  }
  return fields;
}

// Lists one page of the cluster's devices in id order. The sorting is done on pointers into
// view.devices, so the devices are not copied and view has to outlive the call's work. A cursor
// wins over an offset when both are given.
nlohmann::json ClusterJson(const ClusterView& view, const PageQuery& page) {
  std::vector<const ClusterDevice*> devices;
  devices.reserve(view.devices.size());
  for (const ClusterDevice& device : view.devices) devices.push_back(&device);
  const auto by_id = [](const ClusterDevice* a, const ClusterDevice* b) {
    return a->device.bytes < b->device.bytes;
  };
  size_t start = page.offset;
  if (page.after) {
    // The cursor's device need not be listed any more: the page starts at the first id above it.
    const auto after = std::partition(devices.begin(), devices.end(), [&](const ClusterDevice* d) {
      // Moves the ids up to and including the cursor to the front, so their count is the page's
      // start. With ids 1 to 5 and a cursor of 2, the start is 2 and a limit of 2 shows 3 and 4.
      return !(page.after->bytes < d->device.bytes);
    });
    start = static_cast<size_t>(after - devices.begin());
  }
  const PageSlice slice = SlicePage(page, start, devices.size());
  // Only the page needs its place in id order, not the rest.
  const auto page_begin =
      devices.begin() + static_cast<std::ptrdiff_t>(page.after ? slice.first : 0);
  // After a cursor the front part is known to hold only smaller ids, so sorting can begin at the
  // page. With an offset nothing is known about the order, and everything from the first device up
  // to the page's end has to be sorted to find out which devices belong on the page.
  std::partial_sort(page_begin, devices.begin() + static_cast<std::ptrdiff_t>(slice.end),
                    devices.end(), by_id);
  const size_t first = slice.first;
  const size_t end = slice.end;
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = first; i < end; ++i) {
    const ClusterDevice* device = devices[i];
    list.push_back({{"id", FormatDeviceId(device->device)},
                    {"label", device->device.Label()},
                    {"node", device->node},
                    {"protocol", device->protocol},
                    {"epoch", device->epoch},
                    {"here", device->node == view.node}});
  }
  nlohmann::json document = {
      {"cluster", view.enabled},
      {"node", view.enabled ? nlohmann::json(view.node) : nlohmann::json(nullptr)},
      {"devices", std::move(list)}};
  // Without a journal the member is null and not left out, so clients can rely on finding it.
  if (view.journal.enabled) {
    document["journal"] = {{"published", view.journal.published},
                           {"dropped", view.journal.dropped},
                           {"failures", view.journal.failed},
                           {"queued", view.journal.queued}};
  } else {
    document["journal"] = nullptr;
  }
  // The cursor comes from the last device on this page. The check for an empty page must stay, as
  // end - 1 would otherwise name a device that was not shown, or none.
  document.update(PageFields(
      page, slice, end > first ? std::optional<DeviceId>(devices[end - 1]->device) : std::nullopt));
  return document;
}

std::string MetricsText(const MetricsInput& in) {
  std::string out;
  // Already escaped and in label form; the helpers below paste it unchanged into every sample.
  // Outside a cluster it is empty and the samples carry no node label.
  const std::string node = in.node.empty() ? std::string() : "node=\"" + LabelValue(in.node) + "\"";
  Gauge(out, node, "calmnest_devices_connected", "Devices connected now.", in.devices_connected);
  Gauge(out, node, "calmnest_clients_connected", "Clients attached to connected devices now.",
        in.clients_connected);

  // Summed over the protocols for the metrics that have no protocol label. Relayed requests are
  // left out of the sum because they are written per protocol below.
  DispatcherCounters total;
  for (const auto& [protocol, counters] : in.by_protocol) {
    total.cache_hits += counters.cache_hits;
    total.device_requests += counters.device_requests;
    total.held_back += counters.held_back;
    total.paced += counters.paced;
    total.abandoned += counters.abandoned;
  }
  Header(out, "calmnest_requests_relayed_total", "Client requests taken in by the dispatchers.",
         "counter");
  // With no protocols the header stands without samples, which the format allows.
  for (const auto& [protocol, counters] : in.by_protocol) {
    Labelled(out, node, "calmnest_requests_relayed_total", "protocol", protocol,
             counters.requests_relayed);
  }
  Counter(out, node, "calmnest_cache_hits_total", "Client reads answered from the register cache.",
          total.cache_hits);
  Counter(out, node, "calmnest_device_requests_total", "Requests sent to devices.",
          total.device_requests);
  Counter(out, node, "calmnest_held_back_reads_total",
          "Client reads held back because the same range was on its way.", total.held_back);
  Counter(out, node, "calmnest_paced_requests_total", "Requests that waited for a device's pacing.",
          total.paced);
  Counter(out, node, "calmnest_abandoned_requests_total",
          "Requests dropped from a device's pacing queue because their client left.",
          total.abandoned);

  Header(out, "calmnest_auth_failures_total",
         "Connections and requests refused their authentication, by reason.", "counter");
  const HubAuthFailures& hub = in.hub_failures;
  Labelled(out, node, "calmnest_auth_failures_total", "reason", "wrong_password",
           hub.wrong_password);
  Labelled(out, node, "calmnest_auth_failures_total", "reason", "device_not_connected",
           hub.device_not_connected);
  Labelled(out, node, "calmnest_auth_failures_total", "reason", "wrong_protocol",
           hub.wrong_protocol);
  Labelled(out, node, "calmnest_auth_failures_total", "reason", "network_not_allowed",
           hub.not_allowed);
  Labelled(out, node, "calmnest_auth_failures_total", "reason", "auth_timeout", hub.timeout);
  // The refusal counts are an array indexed by the KeyRefusal value, so a new kind needs a line of
  // its own here to show up.
  Labelled(out, node, "calmnest_auth_failures_total", "reason", "api_key_missing",
           in.key_refusals[static_cast<size_t>(KeyRefusal::Missing)]);
  Labelled(out, node, "calmnest_auth_failures_total", "reason", "api_key_unknown",
           in.key_refusals[static_cast<size_t>(KeyRefusal::Unknown)]);
  Labelled(out, node, "calmnest_auth_failures_total", "reason", "api_key_read_only",
           in.key_refusals[static_cast<size_t>(KeyRefusal::ReadOnly)]);

  Header(out, "calmnest_http_requests_total", "REST requests answered, by status code.", "counter");
  for (const auto& [status, count] : in.http_by_status) {
    Labelled(out, node, "calmnest_http_requests_total", "code", std::to_string(status), count);
  }

  Gauge(out, node, "calmnest_mqtt_connected", "1 while the MQTT side is connected to its broker.",
        in.mqtt.connected ? 1 : 0);
  Counter(out, node, "calmnest_mqtt_messages_published_total", "MQTT messages published.",
          in.mqtt.published);
  Counter(out, node, "calmnest_mqtt_messages_dropped_total",
          "MQTT messages dropped because the queue to the broker was full.", in.mqtt.dropped);
  // Without listener figures all three metrics are left out. Otherwise each metric has its own
  // loop over the listeners, because the format wants all samples of one metric together under its
  // header.
  if (!in.listeners.empty()) {
    Header(out, "calmnest_listener_connections", "Open connections of each listener role.",
           "gauge");
    for (const ListenerCounters& listener : in.listeners) {
      Labelled(out, node, "calmnest_listener_connections", "listener",
               ListenerRoleName(listener.role), listener.open);
    }
    Header(out, "calmnest_listener_connection_budget",
           "Open connections each listener role may hold.", "gauge");
    for (const ListenerCounters& listener : in.listeners) {
      Labelled(out, node, "calmnest_listener_connection_budget", "listener",
               ListenerRoleName(listener.role), listener.budget);
    }
    Header(out, "calmnest_connections_refused_total",
           "Accepted connections closed at once, by listener role and reason.", "counter");
    for (const ListenerCounters& listener : in.listeners) {
      // Every reason is written for each role, also at 0, so a rate can be computed from the first
      // refusal on.
      for (size_t i = 0; i < kConnectionRefusalKinds; ++i) {
        RefusalSample(out, node, listener.role, static_cast<ConnectionRefusal>(i),
                      listener.refused[i]);
      }
    }
  }
  Header(out, "calmnest_request_duration_seconds",
         "Time from taking a client request in to handing the device's answer to it.", "histogram");
  // One header serves the histograms of all protocols; the protocol label keeps their buckets
  // apart.
  for (const auto& [protocol, counters] : in.by_protocol) {
    LatencySamples(out, node, protocol, counters.latency);
  }
  const HubConnectionCounters& connections = in.connections;
  Counter(out, node, "calmnest_device_connects_total", "Devices admitted.",
          connections.device_connects);
  Counter(out, node, "calmnest_device_losses_total", "Admitted devices whose connection was lost.",
          connections.device_losses);
  Counter(out, node, "calmnest_client_connects_total", "Clients admitted to a device.",
          connections.client_connects);
  Counter(out, node, "calmnest_client_losses_total", "Admitted clients whose connection was lost.",
          connections.client_losses);
  Header(out, "calmnest_device_refusals_total", "Devices turned away, by reason.", "counter");
  // The array's index is the numeric value of the reason, so the order of the enumerators and of
  // the counts has to agree. An index without a name is labelled "other"; two of them would write
  // the same sample twice.
  for (size_t i = 0; i < connections.device_refusals.size(); ++i) {
    Labelled(out, node, "calmnest_device_refusals_total", "reason",
             std::string(DeviceRefusalName(static_cast<operation_log::DeviceRefusal>(i))),
             connections.device_refusals[i]);
  }
  Header(out, "calmnest_client_refusals_total", "Clients turned away, by reason.", "counter");
  for (size_t i = 0; i < connections.client_refusals.size(); ++i) {
    Labelled(out, node, "calmnest_client_refusals_total", "reason",
             std::string(ClientRefusalName(static_cast<operation_log::ClientRefusal>(i))),
             connections.client_refusals[i]);
  }
  Header(out, "calmnest_build_info", "The server's build; the value is always 1.", "gauge");
  // Carries its information in the labels. The constant 1 lets a query join the version to other
  // metrics by multiplication.
  out += "calmnest_build_info" +
         Labels(node, "version=\"" + LabelValue(in.version) + "\",compiler=\"" +
                          LabelValue(kCompiler) + "\"") +
         " 1\n";
  // These names have no calmnest prefix because they are the customary ones of the Prometheus
  // client libraries, which ready-made dashboards look for. A figure that is absent is left out,
  // since a 0 would read as a measurement.
  const ProcessStats& process = in.process;
  if (process.resident_bytes) {
    Gauge(out, node, "process_resident_memory_bytes", "Resident memory size in bytes.",
          *process.resident_bytes);
  }
  if (process.open_fds) {
    Gauge(out, node, "process_open_fds", "Open file descriptors.", *process.open_fds);
  }
  if (process.cpu_seconds) {
    RealSample(out, node, "process_cpu_seconds_total", "User and system CPU time in seconds.",
               "counter", *process.cpu_seconds);
  }
  if (process.start_time_seconds) {
    RealSample(out, node, "process_start_time_seconds",
               "Start time of the process since 1970 in seconds.", "gauge",
               *process.start_time_seconds);
  }
  // Left out when there is no journal, so that zeros do not suggest one that is idle.
  if (in.journal.enabled) {
    Counter(out, node, "calmnest_cluster_journal_published_total",
            "Journal lines the cluster's journal stream stored.", in.journal.published);
    Counter(out, node, "calmnest_cluster_journal_dropped_total",
            "Journal lines dropped before they reached the stream (queue full).",
            in.journal.dropped);
    Counter(out, node, "calmnest_cluster_journal_failures_total",
            "Batches of journal lines the stream did not take (sent again).", in.journal.failed);
    Gauge(out, node, "calmnest_cluster_journal_queued", "Journal lines waiting for the stream.",
          in.journal.queued);
  }
  if (in.rejections.enabled) {
    const char* name = "calmnest_cluster_rejected_messages_total";
    Header(out, name, "Messages and claims from the bus not believed, by reason.", "counter");
    const std::pair<const char*, uint64_t> reasons[] = {{"mac", in.rejections.mac},
                                                        {"replay", in.rejections.replay},
                                                        {"stale", in.rejections.stale},
                                                        {"text", in.rejections.text},
                                                        {"claim", in.rejections.claim}};
    // The five reasons share the header written above, so the loop adds only samples.
    for (const auto& [reason, count] : reasons) Labelled(out, node, name, "reason", reason, count);
  }
  return out;
}

// Healthy means that no check is "down". A part that is not in use is "off", and a cluster whose
// bus state is not known is "unknown"; neither makes the server unhealthy. With MQTT connected, a
// database that cannot be written and no cluster, the status is "down" and the list of failed
// checks is ["database"].
nlohmann::json HealthJson(const HealthInput& input, bool& healthy) {
  const auto state = [](bool configured, bool up) {
    return !configured ? "off" : up ? "ok" : "down";
  };
  const char* cluster = "off";
  if (input.hub.cluster) {
    // bus_connected has three states: empty for not known, otherwise true or false. It must be
    // tested for a value before it is read.
    cluster = !input.hub.bus_connected ? "unknown" : *input.hub.bus_connected ? "ok" : "down";
  }
  const nlohmann::json checks = {
      {"mqtt", state(input.mqtt_configured, input.mqtt_connected)},
      {"database", state(input.hub.database_kept, input.hub.database_writable)},
      {"cluster", cluster}};
  nlohmann::json down = nlohmann::json::array();
  for (const auto& [name, value] : checks.items()) {
    if (value == "down") down.push_back(name);
  }
  // Has to be set before the list is moved into the result, since a moved-from list says nothing
  // about what failed.
  healthy = down.empty();
  return {{"status", healthy ? "ok" : "down"}, {"down", std::move(down)}, {"checks", checks}};
}

}  // namespace calm_nest::rest_api
