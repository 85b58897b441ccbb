/*
 * Feeds register map texts to ParseRegisterMap and files to ReadRegisterMapFile, then checks the
 * parsed entries and the error texts. The first test covers lines that parse, the second puts one
 * refused line between two good ones, and the third goes through the file system. Failures come
 * back in the map's errors, so each test looks at errors and entries together.
 */
#include "register_map.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace calm_nest::rest_api::test {
namespace {

TEST(RegisterMapTest, ReadsEveryFieldAndKeepsAddressOrder) {
  // The input is out of address order, with uneven padding, empty fields and one CRLF ending,
  // while the checks below expect the entries at 5, 100 and 200 in that order.
  const RegisterMap map = ParseRegisterMap(
      "# comment\n"
      "\n"
      "200-203 ;  Zone setpoint ; °C ; temperature ; ; 0.25 ; write\r\n"
      "100; Flow; m³/h; volume_flow_rate; total_increasing; 2; read\n"
      "5; Counter\n",
      "map.txt");
  // The streamed message is evaluated only on failure, so front() is not called on an empty list.
  ASSERT_TRUE(map.errors.empty()) << map.errors.front();
  ASSERT_EQ(map.entries.size(), 3u);
  EXPECT_EQ(map.entries[0].first, 5);
  EXPECT_EQ(map.entries[0].name, "Counter");
  EXPECT_EQ(map.entries[0].scale, 1);
  EXPECT_FALSE(map.entries[0].writable);
  const RegisterMapEntry& flow = map.entries[1];
  EXPECT_EQ(flow.unit, "m³/h");
  EXPECT_EQ(flow.device_class, "volume_flow_rate");
  EXPECT_EQ(flow.state_class, "total_increasing");
  EXPECT_EQ(flow.scale, 2);
  // Precision follows the decimals of the scale: 2 gives 0 here, 0.25 gives 2 below.
  EXPECT_EQ(flow.precision, 0);
  const RegisterMapEntry& zone = map.entries[2];
  EXPECT_EQ(zone.first, 200);
  EXPECT_EQ(zone.last, 203);
  EXPECT_EQ(zone.name, "Zone setpoint");
  EXPECT_DOUBLE_EQ(zone.scale, 0.25);
  EXPECT_EQ(zone.precision, 2);
  EXPECT_TRUE(zone.writable);
  // Both ends of 200-203 belong to the entry, and Find hands back a pointer into entries; 204, 4
  // and 101 lie after, before and between the entries and give null.
  EXPECT_EQ(map.Find(202), &zone);
  EXPECT_EQ(map.Find(100), &flow);
  EXPECT_EQ(map.Find(204), nullptr);
  EXPECT_EQ(map.Find(4), nullptr);
  EXPECT_EQ(map.Find(101), nullptr);
}

struct BadLine {
  const char* line;
  const char* reason;  // a part of the error text
};

// Every refused line is one error naming the source and its line; the good lines around it stay.
TEST(RegisterMapTest, BadLinesAreNamedAndLeaveTheirRegistersGeneric) {
  const BadLine cases[] = {
      {"70000; Big", "register \"70000\""},
      {"9-3; Backwards", "register \"9-3\""},
      {"x; Letters", "register \"x\""},
      {"7", "name must be"},
      {"7; ", "name must be"},
      {"7; Name; a unit far too long", "unit \"a unit far too long\""},
      {"7; Name; \x01", "control characters"},
      {"7; Name; °C; hotness", "device_class \"hotness\""},
      {"7; Name; °C; timestamp", "device_class \"timestamp\""},
      {"7; Name; °C; temperature; average", "state_class \"average\""},
      {"7; Name; °C; temperature; measurement; 1; write", "state_class is for read-only"},
      {"7; Name; ; ; ; 0", "scale \"0\""},
      {"7; Name; ; ; ; -1", "scale \"-1\""},
      {"7; Name; ; ; ; 1e3", "scale \"1e3\""},
      {"7; Name; ; ; ; 1.", "scale \"1.\""},
      {"7; Name; ; ; ; 2000000", "scale \"2000000\""},
      {"7; Name; ; ; ; 1; rw", "access \"rw\""},
      {"7; Name; ; ; ; 0.0005; write", "below 0.001"},
      {"7; Name; ; ; ; 1; read; extra", "more than 7 fields"},
      {"1-3; Overlap", "overlap \"First\""},
  };
  for (const BadLine& c : cases) {
    const RegisterMap map =
        ParseRegisterMap(std::string("2; First\n") + c.line + "\n8; Last\n", "/etc/map.txt");
    ASSERT_EQ(map.errors.size(), 1u) << c.line;
    // rfind with start 0 can match only at the beginning, so the source and line number must open
    // the text.
    EXPECT_EQ(map.errors[0].rfind("/etc/map.txt line 2: ", 0), 0u) << map.errors[0];
    EXPECT_NE(map.errors[0].find(c.reason), std::string::npos) << map.errors[0];
    // The two left are First at 2 and Last at 8; for 1-3 the earlier line keeps register 2 and the
    // later one is refused.
    ASSERT_EQ(map.entries.size(), 2u) << c.line;
    EXPECT_EQ(map.Find(7), nullptr) << c.line;
  }
}

TEST(RegisterMapTest, AFileThatCannotBeReadIsOneError) {
  calm_nest::test::TempDir dir;
  const RegisterMap missing = ReadRegisterMapFile((dir.Path() / "absent.map").string());
  EXPECT_TRUE(missing.entries.empty());
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].find("absent.map: cannot be read"), std::string::npos);
  dir.Write("good.map", "1; One; V; voltage\n");
  const RegisterMap good = ReadRegisterMapFile((dir.Path() / "good.map").string());
  EXPECT_TRUE(good.errors.empty());
  ASSERT_EQ(good.entries.size(), 1u);
  EXPECT_EQ(good.entries[0].device_class, "voltage");
}

}  // namespace
}  // namespace calm_nest::rest_api::test
