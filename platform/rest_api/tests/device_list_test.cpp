#include "device_list.h"

#include <gtest/gtest.h>

#include <algorithm>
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
