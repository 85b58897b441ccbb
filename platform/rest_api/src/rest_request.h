#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/dispatcher.h"

namespace calm_nest::rest_api {

// Pure parsers of what a REST request carries: no I/O, no state. Each returns the value or an
// error text fit for a problem document's detail.

inline constexpr size_t kMaxReadAddresses = 700;
inline constexpr size_t kMaxWriteRegisters = 120;

template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;
  static Parsed Fail(std::string text) { return {std::nullopt, std::move(text)}; }
  static Parsed Ok(T v) { return {std::move(v), {}}; }
};

// A request path with its %XX escapes decoded; an error for a bad escape, a NUL, or a "." or ".."
// segment.
Parsed<std::string> DecodePath(std::string_view raw);

// 32 hexadecimal digits in any letter case.
Parsed<DeviceId> ParseDeviceId(std::string_view text);
// 32 lower-case hexadecimal digits.
std::string FormatDeviceId(const DeviceId& id);

// The value of `name` in a query string ("a=1&b=2"), %XX and '+' decoded; nothing when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name);

// A whole decimal number between `low` and `high`; nothing for anything else (signs, blanks,
// other digits, overflow).
std::optional<int64_t> WholeNumber(std::string_view text, int64_t low, int64_t high);

// A page of a long list: at most `limit` items (kDefaultPageLimit unless asked), from `offset` on
// or just after the device `after` names. Every answer names the cursor of the next page, so no
// list is ever cut short without saying so.
inline constexpr size_t kDefaultPageLimit = 1000;
inline constexpr size_t kMaxPageLimit = 10000;
struct PageQuery {
  bool paged = false;  // offset or limit asked for: the answer also carries total and next_offset
  size_t offset = 0;
  size_t limit = kDefaultPageLimit;
  std::optional<DeviceId> after;  // the last device of the page before (its "next" cursor)
};
// ?offset=N (from 0), ?limit=N (1 to kMaxPageLimit) and ?after=ID (32 hex digits), all optional;
// offset and after exclude each other.
Parsed<PageQuery> ParsePageQuery(std::string_view query);

// "100-109,200": addresses and inclusive ranges, decimal 0-65535, separated by commas. The result
// is ascending and distinct; more than kMaxReadAddresses distinct addresses is an error.
Parsed<std::vector<uint16_t>> ParseAddressList(std::string_view text);

// {"registers": {"100": 5, ...}} with addresses 0-65535 and values 0-65535, at most
// kMaxWriteRegisters of them and at least one. Items come out in ascending address order.
Parsed<std::vector<RegisterItem>> ParseRegisterWrites(std::string_view body);

// The token of "Bearer <token>" (scheme in any letter case); nothing for another scheme or none.
std::optional<std::string_view> BearerToken(std::string_view authorization);

// True for "application/json" and "application/<x>+json", parameters allowed.
bool IsJsonMediaType(std::string_view content_type);

}  // namespace calm_nest::rest_api
