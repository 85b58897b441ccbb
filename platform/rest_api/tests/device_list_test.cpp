#include "device_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace calm_nest::rest_api {
namespace {

DeviceRecord Record(const std::string& hex_id, uint32_t number) {
  DeviceRecord record;
  record.device_id = *ParseDeviceId(hex_id).value;
  record.number = number;
  return record;
}

// A history of `count` devices as the hub hands it over (a hash map: no order of its own); every
// third device connected.
std::unordered_map<DeviceId, DeviceRecord> History(uint32_t count) {
  std::unordered_map<DeviceId, DeviceRecord> history;
  for (uint32_t n = 0; n < count; ++n) {
    char hex[33];
    std::snprintf(hex, sizeof(hex), "%08x%08x%08x%08x", n * 2654435761U, n + 1, n * 40503U, n);
    DeviceRecord record = Record(hex, n);
    history.emplace(record.device_id, record);
  }
  return history;
}

LiveDevice LiveOf(const DeviceRecord& record) {
  LiveDevice live;
  live.connected = record.number % 3 == 0;
  return live;
}

// Follows "next" from the first page to the last; the ids in the order given.
std::vector<std::string> Walk(const std::unordered_map<DeviceId, DeviceRecord>& history,
                              DeviceListQuery query, size_t& pages) {
  std::vector<std::string> ids;
  pages = 0;
  for (;;) {
    const Parsed<std::string> body = DeviceListBody(history, query, LiveOf);
    EXPECT_TRUE(body.value) << body.error;
    if (!body.value) break;
    const nlohmann::json page = nlohmann::json::parse(*body.value);
    ++pages;
    EXPECT_LE(page["devices"].size(), query.page.limit);
    for (const auto& device : page["devices"]) ids.push_back(device["id"].get<std::string>());
    if (page["next"].is_null()) break;
    EXPECT_EQ(page["next"], ids.back());
    query.page.after = *ParseDeviceId(page["next"].get<std::string>()).value;
  }
  return ids;
}

int Sign(int value) { return (value > 0) - (value < 0); }

TEST(DeviceList, NaturalOrderComparesDigitRunsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  const Case cases[] = {
      {"ID: [1186, 5]", "ID: [11767, 2]", -1},  // text order puts 11767 first
      {"ID: [9, 1]", "ID: [10, 1]", -1},
      {"ID: [10, 2]", "ID: [10, 10]", -1},
      {"ID: [10, 10]", "ID: [10, 10]", 0},
      {"ID: [007, 1]", "ID: [7, 2]", -1},  // leading zeros: the same number, the rest decides
      {"a", "a1", -1},
      {"b", "a9", 1},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(NaturalCompare(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(Sign(NaturalCompare(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(DeviceList, TheSearchMatchesIdOrLabelInAnyCase) {
  const DeviceRecord record = Record("00112233445566778899aabbccddeeff", 0);
  const std::string label = record.device_id.Label();
  const std::string inner = label.substr(5, 3);  // digits of the short form
  for (const std::string& needle :
       {std::string(), std::string("AABBCC"), std::string("00112233445566778899aabbccddeeff"),
        std::string("id: ["), inner}) {
    EXPECT_TRUE(DeviceMatches(record, needle)) << needle;
  }
  for (const std::string& needle : {std::string("aabbcd"), std::string("protocol"),
                                    std::string("00112233445566778899aabbccddeeff0")}) {
    EXPECT_FALSE(DeviceMatches(record, needle)) << needle;
  }
}

TEST(DeviceList, SortNamesAndTheirErrors) {
  const auto label = ParseDeviceSort("label");
  ASSERT_TRUE(label.value);
  EXPECT_EQ(label.value->key, DeviceSortKey::Label);
  EXPECT_FALSE(label.value->descending);
  const auto lost = ParseDeviceSort("-last_lost");
  ASSERT_TRUE(lost.value);
  EXPECT_EQ(lost.value->key, DeviceSortKey::LastLost);
  EXPECT_TRUE(lost.value->descending);
  for (const char* bad : {"", "-", "Label", "number", "--id"}) {
    const auto parsed = ParseDeviceSort(bad);
    EXPECT_FALSE(parsed.value) << bad;
    EXPECT_NE(parsed.error.find("label"), std::string::npos) << parsed.error;
  }
}

// Ids whose labels are "ID: [<n>, …]" with short forms of different digit counts; the list is
// ordered as the page sorts it.
TEST(DeviceList, LabelsSortNaturallyAndTiesAndMissingValuesKeepTheirPlace) {
  std::vector<DeviceRecord> records;
  for (uint32_t n = 0; n < 40; ++n) {
    char hex[33];
    std::snprintf(hex, sizeof(hex), "%08x%08x%08x%08x", n * 2654435761U, n + 1, n * 40503U, n);
    records.push_back(Record(hex, n));
  }
  std::vector<LiveDevice> live(records.size());
  for (size_t i = 0; i < live.size(); i += 2) live[i].protocol = "calmnest_protocol";

  for (const bool descending : {false, true}) {
    const DeviceSort sort{DeviceSortKey::Label, descending};
    std::vector<size_t> order(records.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return CompareDevices(sort, records[a], live[a], records[b], live[b]) < 0;
    });
    for (size_t i = 1; i < order.size(); ++i) {
      const DeviceRecord& before = records[order[i - 1]];
      const DeviceRecord& after = records[order[i]];
      const auto high = [](const DeviceRecord& r) { return r.device_id.ShortHigh(); };
      if (descending) {
        EXPECT_GE(high(before), high(after))
            << before.device_id.Label() << ", " << after.device_id.Label();
      } else {
        EXPECT_LE(high(before), high(after))
            << before.device_id.Label() << ", " << after.device_id.Label();
      }
    }
  }

  // Equal protocols fall back to admission order both ways; no protocol comes last both ways.
  for (const bool descending : {false, true}) {
    const DeviceSort sort{DeviceSortKey::Protocol, descending};
    EXPECT_LT(CompareDevices(sort, records[0], live[0], records[2], live[2]), 0);
    EXPECT_GT(CompareDevices(sort, records[2], live[2], records[0], live[0]), 0);
    EXPECT_LT(CompareDevices(sort, records[1], live[1], records[3], live[3]), 0);
    EXPECT_LT(CompareDevices(sort, records[2], live[2], records[1], live[1]), 0) << descending;
    EXPECT_GT(CompareDevices(sort, records[1], live[1], records[2], live[2]), 0) << descending;
  }
}

// More devices than one page: the default page is cut with a cursor, and following the cursors
// gives every device once, in the list's order, whatever the sort and the filter.
TEST(DeviceList, PagesFollowTheirCursorsOverTheWholeList) {
  const auto history = History(2 * kDefaultPageLimit + 17);
  const Parsed<std::string> first = DeviceListBody(history, {}, LiveOf);
  ASSERT_TRUE(first.value) << first.error;
  const nlohmann::json page = nlohmann::json::parse(*first.value);
  EXPECT_EQ(page["devices"].size(), kDefaultPageLimit);
  EXPECT_FALSE(page["next"].is_null());
  EXPECT_FALSE(page.contains("total"));

  struct WalkCase {
    const char* name;
    DeviceListQuery query;
    size_t expected;
  };
  DeviceListQuery by_label;
  by_label.sort = {DeviceSortKey::Label, true};
  by_label.page.limit = 7;
  DeviceListQuery connected;
  connected.connected_only = true;
  connected.page.limit = 100;
  const WalkCase cases[] = {
      {"default pages, admission order", {}, history.size()},
      {"7 a page by label, descending", by_label, history.size()},
      {"connected only, 100 a page", connected, (history.size() + 2) / 3},
  };
  for (const WalkCase& c : cases) {
    size_t pages = 0;
    const std::vector<std::string> ids = Walk(history, c.query, pages);
    EXPECT_EQ(ids.size(), c.expected) << c.name;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), c.expected) << c.name;
    EXPECT_EQ(pages, (c.expected + c.query.page.limit - 1) / c.query.page.limit) << c.name;
    // The order of one whole answer (a limit above the list) is the order of the walk.
    DeviceListQuery whole = c.query;
    whole.page.limit = kMaxPageLimit;
    size_t one = 0;
    EXPECT_EQ(Walk(history, whole, one), ids) << c.name;
    EXPECT_EQ(one, 1u) << c.name;
  }
}

// A cursor whose device left the filtered list still says where the next page starts; one the
// history does not hold is refused.
TEST(DeviceList, ACursorOutsideTheListStillPlacesThePage) {
  const auto history = History(30);
  DeviceListQuery connected;
  connected.connected_only = true;
  // Device 4 is not connected; the next connected one after it in admission order is device 6.
  std::optional<DeviceId> unlisted;
  std::optional<DeviceId> next_connected;
  for (const auto& [id, record] : history) {
    if (record.number == 4) unlisted = id;
    if (record.number == 6) next_connected = id;
  }
  ASSERT_TRUE(unlisted && next_connected);
  connected.page.after = *unlisted;
  connected.page.limit = 1;
  const Parsed<std::string> body = DeviceListBody(history, connected, LiveOf);
  ASSERT_TRUE(body.value) << body.error;
  const nlohmann::json page = nlohmann::json::parse(*body.value);
  ASSERT_EQ(page["devices"].size(), 1u);
  EXPECT_EQ(page["devices"][0]["id"], FormatDeviceId(*next_connected));
  connected.page.after = *ParseDeviceId("ffffffffffffffffffffffffffffffff").value;
  EXPECT_FALSE(DeviceListBody(history, connected, LiveOf).value);
}

TEST(DeviceList, TheSameBodyHasTheSameTagAndIfNoneMatchFindsIt) {
  const std::string body = R"({"devices":[]})";
  const std::string tag = BodyTag(body);
  EXPECT_EQ(tag, BodyTag(std::string(body)));
  EXPECT_NE(tag, BodyTag(R"({"devices":[ ]})"));
  ASSERT_GE(tag.size(), 2U);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  for (const std::string& header :
       {tag, "W/" + tag, "\"other\", " + tag, std::string("*"), " " + tag + " "}) {
    EXPECT_TRUE(TagMatches(header, tag)) << header;
  }
  for (const std::string& header :
       {std::string(), std::string("\"other\""), tag.substr(1), tag + "x"}) {
    EXPECT_FALSE(TagMatches(header, tag)) << header;
  }
}

}  // namespace
}  // namespace calm_nest::rest_api
