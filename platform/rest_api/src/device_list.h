#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "calm_nest/device_record.h"
#include "rest_documents.h"
#include "rest_request.h"

namespace calm_nest::rest_api {

// How GET /api/v1/devices narrows and orders its list (?q=, ?sort=): pure functions of plain
// values, so the list request stays a loop over the hub's copies.

// Texts in natural order: runs of decimal digits compare as numbers ("ID: [1186, 2]" before
// "ID: [11767, 1]"), everything else byte by byte. Negative, zero or positive.
int NaturalCompare(std::string_view a, std::string_view b);

// True when `needle` is part of the device's id (32 lower-case hex digits) or label, in any
// letter case; an empty needle matches every device.
bool DeviceMatches(const DeviceRecord& record, std::string_view needle);

// The columns the list can be ordered by; admission order when none is asked for.
enum class DeviceSortKey {
  Admission,
  Label,
  Id,
  Protocol,
  Connected,
  Ip,
  FirstConnect,
  LastConnect,
  LastLost,
  Clients,
  RequestsPerSec,
  RegistersPerSec,
  MqttRegisters
};
struct DeviceSort {
  DeviceSortKey key = DeviceSortKey::Admission;
  bool descending = false;
};
// "label", "-label" (descending), ... as the device document names its members; "connected" is
// the state. Unknown names are an error.
Parsed<DeviceSort> ParseDeviceSort(std::string_view text);

// Negative when `a` comes first under `sort`. Equal keys fall back to admission order, whichever
// the direction, so that pages of one order never repeat or skip a device. A missing protocol or
// an all-zero time ("never") comes last either way.
int CompareDevices(const DeviceSort& sort, const DeviceRecord& a, const LiveDevice& live_a,
                   const DeviceRecord& b, const LiveDevice& live_b);

// What GET /api/v1/devices asks for: ?connected=, ?sort=, ?q= and the page.
struct DeviceListQuery {
  std::optional<bool> connected_only;
  DeviceSort sort;
  std::string needle;
  PageQuery page;
};
// The answer's body: {"devices": [...], "next", ...PageFields}, the devices of `history` that match
// the query in its order, one page of them; `live` gives a device's state now. A cursor whose
// device is not listed any more (disconnected under ?connected=true, say) still marks where the
// next page starts, while the history holds its record; an error text when it does not.
Parsed<std::string> DeviceListBody(const std::unordered_map<DeviceId, DeviceRecord>& history,
                                   const DeviceListQuery& query,
                                   const std::function<LiveDevice(const DeviceRecord&)>& live);

// The entity tag of an answer's body: a quoted hash of the bytes, the same for the same body.
std::string BodyTag(std::string_view body);
// True when an If-None-Match header (a list of tags, or "*") names `tag`; a weak "W/" tag matches
// its strong form.
bool TagMatches(std::string_view if_none_match, std::string_view tag);

}  // namespace calm_nest::rest_api
