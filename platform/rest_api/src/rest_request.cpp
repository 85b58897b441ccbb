/*
 * Turns the path, query, headers and body of a request into checked values. Text is decoded first
 * and judged afterwards, so an escaped character meets the same tests as a plain one.
 * PercentDecode serves both DecodePath and QueryValue, and ParsePageQuery fetches its fields
 * through QueryValue before checking their ranges. Numbers are compared with their limits in a
 * wide type and only then narrowed to 16 bits. Nothing is kept between calls, so the functions can
 * run in any order.
 */
#include "rest_request.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "calm_nest/parse_number.h"

namespace calm_nest::rest_api {

namespace {

constexpr uint32_t kMaxAddress = 65535;
constexpr uint32_t kMaxValue = 65535;

// Gives -1 for a character that is no hex digit; callers must test for it before combining two
// digits into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX (and '+' as a blank when `plus_is_blank`); nothing for a bad escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41" has
      // size 3 and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits just used. The decoded character is not looked at again, so "%2541"
      // becomes "%41" and not "A".
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Strips spaces and tabs only. The result is a view into the caller's text and lives no longer
// than that text.
std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::optional<uint32_t> ParseAddress(std::string_view text) {
  const auto value = ParseDecimal<uint32_t>(Trim(text));
  if (!value || *value > kMaxAddress) return std::nullopt;
  return value;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Parsed<std::string> DecodePath(std::string_view raw) {
  // A '+' in a path stands for itself; it means a blank only in a query string.
  auto decoded = PercentDecode(raw, false);
  if (!decoded) return Parsed<std::string>::Fail("the path has a malformed %-escape");
  if (decoded->find('\0') != std::string::npos) {
    return Parsed<std::string>::Fail("the path holds a NUL byte");
  }
  // Segments are split on the decoded text, so "%2e%2e" and "a%2F.." are refused just like "..".
  // Empty segments pass.
  size_t pos = 0;
  while (pos < decoded->size()) {
    const size_t end = decoded->find('/', pos);
    const std::string_view segment = std::string_view(*decoded).substr(
        pos, end == std::string::npos ? std::string::npos : end - pos);
    if (segment == "." || segment == "..") {
      return Parsed<std::string>::Fail("the path holds a \".\" or \"..\" segment");
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return Parsed<std::string>::Ok(std::move(*decoded));
}

Parsed<DeviceId> ParseDeviceId(std::string_view text) {
  // The exact length is what lets the loop read two digits for every byte without a bounds check.
  if (text.size() != 2 * DeviceId::kSize) {
    return Parsed<DeviceId>::Fail("a device id is 32 hexadecimal digits");
  }
  DeviceId id;
  for (size_t i = 0; i < DeviceId::kSize; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return Parsed<DeviceId>::Fail("a device id is 32 hexadecimal digits");
    id.bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return Parsed<DeviceId>::Ok(id);
}

std::string FormatDeviceId(const DeviceId& id) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string text;
  text.reserve(2 * DeviceId::kSize);
  for (uint8_t byte : id.bytes) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::optional<int64_t> WholeNumber(std::string_view text, int64_t low, int64_t high) {
  if (text.empty()) return std::nullopt;
  // from_chars accepts a leading minus, so the digits are checked beforehand. What remains for it
  // to report is overflow of int64_t.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

Parsed<PageQuery> ParsePageQuery(std::string_view query) {
  using Result = Parsed<PageQuery>;
  PageQuery page;
  if (const auto text = QueryValue(query, "offset")) {
    const auto offset = WholeNumber(*text, 0, std::numeric_limits<int64_t>::max());
    if (!offset) return Result::Fail("offset must be a whole number from 0");
    page.offset = static_cast<size_t>(*offset);
    page.paged = true;
  }
  if (const auto text = QueryValue(query, "limit")) {
    const auto limit = WholeNumber(*text, 1, static_cast<int64_t>(kMaxPageLimit));
    if (!limit) {
      return Result::Fail("limit must be a whole number from 1 to " +
                          std::to_string(kMaxPageLimit));
    }
    page.limit = static_cast<size_t>(*limit);
    page.paged = true;
  }
  // A cursor leaves `paged` as it is, so "after" alone does not ask for the total. It may be
  // combined with limit.
  if (const auto text = QueryValue(query, "after")) {
    // The query is asked again because the parsed page cannot tell "offset=0" from no offset, and
    // `paged` may have been set by limit.
    if (QueryValue(query, "offset")) return Result::Fail("offset and after exclude each other");
    const auto after = ParseDeviceId(*text);
    if (!after.value) return Result::Fail("after must be a device id (32 hexadecimal digits)");
    page.after = after.value;
  }
  return Result::Ok(page);
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  size_t pos = 0;
  // `pos` may equal the size, after a trailing '&' or for an empty query; substr then yields an
  // empty pair instead of throwing.
  while (pos <= query.size()) {
    const size_t end = query.find('&', pos);
    const std::string_view pair =
        query.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const size_t equals = pair.find('=');
    const auto key = PercentDecode(pair.substr(0, equals), true);
    // The first pair with a matching key decides; later ones of the same name are not read.
    if (key && *key == name) {
      // A name without '=' counts as present with an empty value, so "?limit" reaches WholeNumber
      // and is an error instead of taking the default.
      if (equals == std::string_view::npos) return std::string();
      auto value = PercentDecode(pair.substr(equals + 1), true);
      return value ? value : std::nullopt;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

Parsed<std::vector<uint16_t>> ParseAddressList(std::string_view text) {
  using Result = Parsed<std::vector<uint16_t>>;
  if (Trim(text).empty()) return Result::Fail("addresses is empty");
  // One flag per possible address does both the sorting and the removal of duplicates:
  // "100-109,105-112" sets 13 flags.
  std::vector<bool> wanted(kMaxAddress + 1, false);
  size_t count = 0;
  size_t pos = 0;
  // With `<=`, the empty item after a trailing comma also goes through ParseAddress and is not
  // silently dropped.
  while (pos <= text.size()) {
    const size_t end = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const size_t dash = item.find('-');
    std::optional<uint32_t> first;
    std::optional<uint32_t> last;
    if (dash == std::string_view::npos) {
      // A single address is handled as a range of one.
      first = last = ParseAddress(item);
    } else {
      first = ParseAddress(item.substr(0, dash));
      last = ParseAddress(item.substr(dash + 1));
    }
    if (!first || !last || *first > *last) {
      return Result::Fail("\"" + std::string(item.substr(0, 32)) +
                          "\" is not an address or range of 0-65535 (like 100 or 100-109)");
    }
    // The counter must be wider than 16 bits: for a range ending at 65535 it has to reach 65536 to
    // stop.
    for (uint32_t address = *first; address <= *last; ++address) {
      if (wanted[address]) continue;
      wanted[address] = true;
      // Only newly set addresses count, and the check inside the loop ends a wide range such as
      // 0-65535 at its 701st address.
      if (++count > kMaxReadAddresses) {
        return Result::Fail("at most " + std::to_string(kMaxReadAddresses) +
                            " addresses per request");
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  std::vector<uint16_t> addresses;
  addresses.reserve(count);
  for (uint32_t address = 0; address <= kMaxAddress; ++address) {
    if (wanted[address]) addresses.push_back(static_cast<uint16_t>(address));
  }
  return Result::Ok(std::move(addresses));
}

Parsed<std::vector<RegisterItem>> ParseRegisterWrites(std::string_view body) {
  using Result = Parsed<std::vector<RegisterItem>>;
  // With exceptions turned off, bad JSON comes back as a discarded value, which has to be tested
  // before any other use.
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded()) return Result::Fail("the body is not valid JSON");
  // The order matters: operator[] on a const object requires the key to exist, so contains() comes
  // first.
  if (!document.is_object() || !document.contains("registers") ||
      !document["registers"].is_object()) {
    return Result::Fail("the body must be {\"registers\": {\"<address>\": <value>, ...}}");
  }
  const auto& registers = document["registers"];
  if (registers.empty()) return Result::Fail("no registers to write");
  if (registers.size() > kMaxWriteRegisters) {
    return Result::Fail("at most " + std::to_string(kMaxWriteRegisters) + " registers per write");
  }
  std::vector<RegisterItem> items;
  for (const auto& [key, value] : registers.items()) {
    const auto address = ParseDecimal<uint32_t>(key);
    if (!address || *address > kMaxAddress) {
      return Result::Fail("register address \"" + key.substr(0, 32) + "\" is not 0-65535");
    }
    // Negative numbers, fractions, strings and booleans are not unsigned and fail here. The
    // comparison uses 64 bits because 70000 narrowed to 16 bits would pass as 4464.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > kMaxValue) {
      return Result::Fail("the value of register " + key + " is not a whole number 0-65535");
    }
    items.push_back({static_cast<uint16_t>(*address), value.get<uint16_t>(), 0});
  }
  // The JSON object yields its keys in text order, where "100" comes before "20", so the items are
  // sorted by number.
  std::sort(items.begin(), items.end(),
            [](const RegisterItem& a, const RegisterItem& b) { return a.address < b.address; });
  return Result::Ok(std::move(items));
}

// The token is a view into `authorization`, so the header text must outlive it.
std::optional<std::string_view> BearerToken(std::string_view authorization) {
  // Trimming first keeps a leading blank from being taken for the one that ends the scheme.
  authorization = Trim(authorization);
  const size_t blank = authorization.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  if (!EqualsIgnoreCase(authorization.substr(0, blank), "Bearer")) return std::nullopt;
  const std::string_view token = Trim(authorization.substr(blank + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

bool IsJsonMediaType(std::string_view content_type) {
  // Cuts off parameters such as "; charset=utf-8"; without a ';' the whole text is taken.
  std::string_view type = Trim(content_type.substr(0, content_type.find(';')));
  std::string lower(type);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  if (lower == "application/json") return true;
  // rfind at position 0 tests the prefix only. For "application/problem+json", 24 characters long,
  // the suffix is compared from position 19.
  return lower.rfind("application/", 0) == 0 && lower.size() > 5 &&
         lower.compare(lower.size() - 5, 5, "+json") == 0;
}

}  // namespace calm_nest::rest_api
