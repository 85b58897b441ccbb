/*
 * Checks how journal query text becomes a limit with optional cursors, and how journal entries or
 * plain journal text become a JSON document. The query table feeds strings to ParseJournalQuery
 * and compares each parsed field. The document tests build queries and entries by hand and give
 * them straight to the two JSON functions, so they need neither a database nor a server. No state
 * passes from one test to the next.
 */
#include "rest_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calm_nest::rest_api {
namespace {

// When ok is false the last three fields are placeholders: the loop checks only that an error text
// came back.
struct QueryCase {
  const char* query;
  bool ok;
  uint32_t limit;
  std::optional<int64_t> after;
  std::optional<int64_t> before;
};

TEST(JournalQueryText, Cases) {
  // The accepted range of limit is 1 to 1000, with 100 when it is absent. The after cursor may be
  // 0, before may not, and giving both is refused.
  const QueryCase cases[] = {
      {"", true, 100, std::nullopt, std::nullopt},
      {"limit=1", true, 1, std::nullopt, std::nullopt},
      {"limit=1000&after=0", true, 1000, 0, std::nullopt},
      {"after=9223372036854775807", true, 100, 9223372036854775807, std::nullopt},
      {"before=42&limit=5", true, 5, std::nullopt, 42},
      {"limit=0", false, 0, std::nullopt, std::nullopt},
      {"limit=1001", false, 0, std::nullopt, std::nullopt},
      {"limit=", false, 0, std::nullopt, std::nullopt},
      {"limit=-5", false, 0, std::nullopt, std::nullopt},
      {"limit=+5", false, 0, std::nullopt, std::nullopt},
      {"limit=5x", false, 0, std::nullopt, std::nullopt},
      {"limit=99999999999999999999999", false, 0, std::nullopt, std::nullopt},
      {"after=-1", false, 0, std::nullopt, std::nullopt},
      {"after=1%200", false, 0, std::nullopt, std::nullopt},
      {"after=9223372036854775808", false, 0, std::nullopt, std::nullopt},
      {"after=abc", false, 0, std::nullopt, std::nullopt},
      {"before=0", false, 0, std::nullopt, std::nullopt},
      {"after=1&before=5", false, 0, std::nullopt, std::nullopt},
  };
  for (const QueryCase& expected : cases) {
    const auto parsed = ParseJournalQuery(expected.query);
    // A fatal assertion, because the lines below dereference the value.
    ASSERT_EQ(parsed.value.has_value(), expected.ok) << expected.query << ": " << parsed.error;
    if (!expected.ok) {
      EXPECT_FALSE(parsed.error.empty()) << expected.query;
      continue;
    }
    EXPECT_EQ(parsed.value->limit, expected.limit) << expected.query;
    EXPECT_EQ(parsed.value->after, expected.after) << expected.query;
    EXPECT_EQ(parsed.value->before, expected.before) << expected.query;
  }
}

JournalEntry Entry(int64_t id, std::string text, std::string gate = "") {
  JournalEntry entry;
  entry.id = id;
  // The tm fields count years from 1900 and months from 0, so 11 is December and the date is 14
  // December 2026.
  entry.time.tm_year = 2026 - 1900;
  entry.time.tm_mon = 11;
  entry.time.tm_mday = 14;
  entry.time.tm_hour = 6;
  // A negative value means that it is unknown whether daylight saving applies.
  entry.time.tm_isdst = -1;
  entry.kind = "connection_accepted";
  entry.gate = std::move(gate);
  entry.ip = "10.0.0.1";
  entry.text = std::move(text);
  return entry;
}

TEST(JournalDocument, ADatabasePageCarriesLinesEventsAndBothCursors) {
  JournalQuery query;
  query.after = 6;
  JournalEntry admitted = Entry(9, "06:00:01 - Device ID: [1, 2], 10.0.0.1 connected.\n");
  DeviceId device;
  // Sets the last byte only, so the expected device text is thirty zeros followed by "ab".
  device.bytes[15] = 0xAB;
  admitted.device = device;
  admitted.kind = "device_admitted";
  const nlohmann::json document = DatabaseJournalJson(
      query,
      {Entry(7, "--------------------\n06:00:00 - Incoming connection for DEVICES, IP: 10.0.0.1\n",
             "devices"),
       admitted});
  EXPECT_EQ(document["source"], "database");
  // The first entry holds two lines and the second one, which gives three journal lines without
  // their newlines. The text of an event keeps its newline, as checked further down.
  EXPECT_EQ(document["journal"], nlohmann::json::parse(R"(["--------------------",
              "06:00:00 - Incoming connection for DEVICES, IP: 10.0.0.1",
              "06:00:01 - Device ID: [1, 2], 10.0.0.1 connected."])"));
  ASSERT_EQ(document["events"].size(), 2u);
  const auto& first = document["events"][0];
  EXPECT_EQ(first["id"], 7);
  EXPECT_EQ(first["gate"], "devices");
  EXPECT_TRUE(first["device"].is_null());
  // Compares the 19 characters up to the seconds and leaves open what follows them.
  EXPECT_EQ(first["time"].get<std::string>().substr(0, 19), "2026-12-14T06:00:00");
  const auto& second = document["events"][1];
  EXPECT_EQ(second["kind"], "device_admitted");
  EXPECT_TRUE(second["gate"].is_null());
  EXPECT_EQ(second["device"], "000000000000000000000000000000ab");
  EXPECT_EQ(second["text"], "06:00:01 - Device ID: [1, 2], 10.0.0.1 connected.\n");
  // The cursors come from the page's own ids, the highest for next_after and the lowest for
  // next_before, not from the 6 in the query.
  EXPECT_EQ(document["next_after"], 9);
  EXPECT_EQ(document["next_before"], 7);
}

TEST(JournalDocument, AnEmptyPageKeepsTheCursorToFollowFrom) {
  JournalQuery after;
  after.after = 12;
  EXPECT_EQ(DatabaseJournalJson(after, {})["next_after"], 12);
  EXPECT_TRUE(DatabaseJournalJson(after, {})["next_before"].is_null());
  EXPECT_EQ(DatabaseJournalJson(JournalQuery{}, {})["next_after"], 0);
  JournalQuery before;
  before.before = 3;
  // With nothing before id 3, next_after is 3 - 1 = 2, so id 3 itself still lies after the cursor.
  EXPECT_EQ(DatabaseJournalJson(before, {})["next_after"], 2);
}

TEST(JournalDocument, TheMemoryJournalGivesItsLastLinesWithoutCursors) {
  // The text has four lines that are not blank. The blank one uses up none of the limit of 3, so
  // only "one" is dropped, and the last line counts without a newline.
  const nlohmann::json document = MemoryJournalJson("one\ntwo\n\nthree\nfour", 3);
  EXPECT_EQ(document["source"], "memory");
  EXPECT_EQ(document["journal"], nlohmann::json::parse(R"(["two", "three", "four"])"));
  EXPECT_TRUE(document["events"].empty());
  EXPECT_TRUE(document["next_after"].is_null());
}

}  // namespace
}  // namespace calm_nest::rest_api
