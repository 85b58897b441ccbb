#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calm_nest/device_record.h"
#include "calm_nest/dispatcher.h"
#include "calm_nest/i_connection_hub.h"
#include "calm_nest/network/listener_role.h"
#include "http_stats.h"
#include "mqtt_bridge.h"
#include "process_stats.h"
#include "rest_request.h"

namespace calm_nest::rest_api {

// The documents the REST API answers with, built from plain values: pure functions.

inline constexpr const char* kProblemMediaType = "application/problem+json";
inline constexpr const char* kJsonMediaType = "application/json";
inline constexpr const char* kMetricsMediaType = "text/plain; version=0.0.4; charset=utf-8";

// An RFC 9457 problem document: type "about:blank", the status's reason phrase as title.
std::string ProblemJson(uint32_t status, std::string_view detail);
std::string_view ReasonPhrase(uint32_t status);

// A local calendar time as RFC 3339 with its UTC offset ("2026-12-14T04:05:06+01:00"); null for
// the all-zero time of "never".
nlohmann::json Rfc3339(const std::tm& local);
// The same as text, empty for "never".
std::string Rfc3339Text(const std::tm& local);

// What the hub's registry tells about a device beyond its history record.
struct LiveDevice {
  std::optional<std::string> protocol;  // nothing when the device has no relay
  bool connected = false;
  uint32_t clients = 0;
  double requests_per_sec = 0;
  double registers_per_sec = 0;
  uint16_t mqtt_registers = 0;
};

// "requests;registers" per second as the dispatchers report them; zeros for empty or bad text.
void ParseRequestRates(const std::string& text, double& requests, double& registers);

nlohmann::json DeviceJson(const DeviceRecord& record, const LiveDevice& live);
// The same document as DeviceJson, appended as text: the device list is written this way, since
// building a thousand JSON trees costs more than the rest of the request.
void AppendDeviceJson(std::string& out, const DeviceRecord& record, const LiveDevice& live);
// The device with its clients (peer, connected, times), as GET /devices/{id} shows it.
nlohmann::json DeviceDetailJson(const DeviceRecord& record, const LiveDevice& live);

// Everything /metrics shows, gathered by the caller.
struct MetricsInput {
  uint64_t devices_connected = 0;
  uint64_t clients_connected = 0;
  std::map<std::string, DispatcherCounters> by_protocol;  // dispatcher totals summed
  HubAuthFailures hub_failures;
  uint64_t key_refusals[kKeyRefusalKinds] = {};
  std::map<uint32_t, uint64_t> http_by_status;
  MqttCounters mqtt;
  std::string node;  // this node's name, a label of every sample; empty without a cluster
  ClusterJournalCounters journal;
  ClusterRejections rejections;
  std::vector<ListenerCounters> listeners;  // the network plug-in's, by listener role
  HubConnectionCounters connections;
  std::string version;  // the server's, for calmnest_build_info
  ProcessStats process;
};

// What /healthz looks at, gathered by the caller.
struct HealthInput {
  bool mqtt_configured = false;
  bool mqtt_connected = false;
  HubHealth hub;
};

// {"status": "ok" or "down", "down": [names of the checks that are down], "checks": {"mqtt",
// "database", "cluster": "ok", "down", "off" (not configured) or "unknown" (the cluster does not
// tell its bus state)}}; `healthy` false when a check is down.
nlohmann::json HealthJson(const HealthInput& input, bool& healthy);

// What GET /api/v1/status shows, gathered by the caller.
struct StatusInput {
  MqttStatus mqtt;  // times as time_t, 0 for never
  uint64_t http_rate_tenths = 0;
  uint64_t devices_connected = 0;
  uint64_t clients_connected = 0;
  bool key_may_write = false;
  std::string node;  // this node's name; empty without a cluster
};

// {"mqtt": {"connected", "last_connect", "last_lost"}, "http_requests_per_sec",
// "devices_connected", "clients_connected", "key_scope", "cluster", "node" (null alone)}; MQTT
// times as RFC 3339, null for never.
nlohmann::json StatusJson(const StatusInput& input);

// GET /api/v1/cluster: {"cluster", "node" (null alone), "devices": [{"id", "label", "node",
// "protocol", "epoch", "here"}] in id order, "journal": {"published", "dropped", "failures",
// "queued"} or null when the journal does not go to the bus}. One page of the devices, with the
// fields of PageFields.
nlohmann::json ClusterJson(const ClusterView& view, const PageQuery& page = {});

// The items [first, end) of one page of a list of `total`, of which the first `start` lie before
// the page (its offset, or the items up to its cursor): at most page.limit of them.
struct PageSlice {
  size_t first = 0;
  size_t end = 0;
  size_t total = 0;
};
PageSlice SlicePage(const PageQuery& page, size_t start, size_t total);
// What a page adds to its document: "next", the cursor of the next page (`last`, the id of this
// page's last item, while more follow; null after the last page), and when asked for with offset
// or limit also "total" (items in the whole list) and "next_offset" (null after the last page).
nlohmann::json PageFields(const PageQuery& page, const PageSlice& slice,
                          const std::optional<DeviceId>& last);

// The answer to a register read from the readings of its register call (the device was connected
// throughout): 200 {"registers": {"<address>": value, ...}} when every register has a value.
// Otherwise 504, a problem document with "missing": [addresses] (ascending, distinct); or with
// `partial`, 200 with those registers null and the "missing" list beside "registers".
struct RegisterReadAnswer {
  uint32_t status = 200;
  bool problem = false;
  std::string body;
};
RegisterReadAnswer RegisterReadDocument(const std::vector<RegisterReading>& readings, bool partial);

// Prometheus text exposition format 0.0.4. With a node name, every sample carries node="<name>".
std::string MetricsText(const MetricsInput& input);

}  // namespace calm_nest::rest_api
