/*
 * Draws the console dashboard from hand-made hub states and checks the resulting text. A test
 * fills a FakeHub state, TakeHubSnapshot reads it for a given time, and a Gui turns the snapshot
 * into a screen that is compared whole or searched for single lines. The snapshot's request
 * figures, the time format and the table layout have parameterised suites of their own. Expected
 * times are written in UTC, so the zone has to be set before a local time is formed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dashboard_fakes.h"
#include "gui.h"
#include "hub_snapshot.h"
#include "text_table.h"
#include "utc_environment.h"

namespace calm_nest::console_view::test {
namespace {

// Constructing the environment is what sets the zone. Work done in its SetUp would come only with
// RUN_ALL_TESTS, after GoogleTest has built the parameter tables and called EpochStart for one of
// them. GoogleTest owns the object, so it must not be deleted here.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

std::string Dashes(size_t count) { return std::string(count, '-'); }

ClientRecord Client(const std::string& peer, std::tm connected_at, bool connected,
                    std::tm last_lost = {}) {
  ClientRecord client;
  client.peer_info = peer;
  client.peer_info_copy = peer;
  client.connected_at = connected_at;
  client.last_lost = last_lost;
  client.connected = connected;
  return client;
}

// The id is made from number + 1 cut to one byte, so numbers 256 apart would share an id: 0 and
// 256 both give 1.
DeviceRecord Device(uint32_t number, const std::string& ip, uint32_t high, uint32_t low,
                    bool connected, std::tm first, std::tm last, std::tm lost,
                    std::vector<ClientRecord> clients) {
  DeviceRecord record;
  record.device_id = MakeDeviceId(static_cast<uint8_t>(number + 1));
  record.number = number;
  record.ip = ip;
  record.short_high = high;
  record.short_low = low;
  record.connected = connected;
  record.first_connect = first;
  record.last_connect = last;
  record.last_lost = lost;
  for (auto& client : clients) record.clients.emplace(client.peer_info, std::move(client));
  return record;
}

// Three devices: N0 connected with a dispatcher, N1 lost, N2 connected again but missing from the
// registry copy. Inserted out of order: the dashboard lists them by number.
FakeHub::State SmallHistory() {
  FakeHub::State state;
  state.journal = "--------------------\n09:30:00 - Device ID: [513, 7], 192.168.1.10 connected.\n";
  // One of its two clients is connected, hence CNs:1. The other was lost on 2 March at 09:40,
  // earlier than N1's client on 3 March at 11:00:05, so its time does not reach the summary table.
  const auto n0 = Device(0, "192.168.1.10", 513, 7, true, Local(2024, 3, 1, 8, 0, 0),
                         Local(2024, 3, 2, 9, 30, 0), {},
                         {Client("192.168.1.20:5000", Local(2024, 3, 2, 9, 31, 0), true),
                          Client("192.168.1.21:5001", Local(2024, 3, 2, 9, 35, 0), false,
                                 Local(2024, 3, 2, 9, 40, 0))});
  // 40000 and 65535 do not fit a signed 16-bit number and would come out negative if the short id
  // were drawn through one.
  const auto n1 = Device(1, "192.168.1.11", 40000, 65535, false, Local(2024, 2, 28, 12, 0, 0),
                         Local(2024, 3, 1, 10, 0, 0), Local(2024, 3, 3, 11, 0, 5),
                         {Client("192.168.1.22:5002", Local(2024, 3, 1, 10, 5, 0), false,
                                 Local(2024, 3, 3, 11, 0, 5))});
  // Holds the newest connect times of the three: its own at 12:00:00 and its client's at 12:01:00
  // on 3 March fill the two last-connect cells. It is connected and still shows its older loss.
  const auto n2 = Device(2, "10.0.0.3", 1, 2, true, Local(2024, 3, 2, 7, 0, 0),
                         Local(2024, 3, 3, 12, 0, 0), Local(2024, 3, 2, 8, 0, 0),
                         {Client("10.0.0.4:6000", Local(2024, 3, 3, 12, 1, 0), true)});
  for (const auto* record : {&n2, &n0, &n1}) state.history.emplace(record->device_id, *record);
  // N2 gets neither a relay nor an MQTT entry, so its line shows a dash for the rates and
  // MQTT_Regs:0. N1 has a relay, but the line of a lost device carries no figures.
  state.devices.emplace(n0.device_id, std::make_shared<FakeRelay>(RatesDispatcher("1.20;35.40")));
  state.devices.emplace(n1.device_id, std::make_shared<FakeRelay>(nullptr));
  state.mqtt_registers[n0.device_id] = 12;
  state.mqtt_status = {3, 2, static_cast<uint64_t>(Calendar(2024, 3, 3, 6, 0, 0)),
                       static_cast<uint64_t>(Calendar(2024, 3, 2, 23, 59, 59))};
  // Drawn as 1.50: the cell shows a tenth of this number with two decimals.
  state.http_request_rate = 15;
  return state;
}

// N0 and N2 are connected with one connected client each, which gives the two counts of 2. The
// separator under a table has the length of its rows: the first table's columns are 13, 13, 19 and
// 17 wide, the last one because of its value, so 62 + 4 * 2 + 1 = 71 dashes. The bottom line has
// 64 dashes instead of 65, because the tag takes the place of the final one.
const std::string kSmallHistoryScreen =
    "--------------------\n"
    "09:30:00 - Device ID: [513, 7], 192.168.1.10 connected.\n"
    "\n\n"
    "N0 - ID: [513, 7], 192.168.1.10 - CNs:1 - MQTT_Regs:12 - MB(reqs;regs)/s:1.20;35.40\n"
    "  1st con:01/03/24 08:00:00 - last:02/03/24 09:30:00 - lost:-\n"
    "! N1 ID: [40000, 65535], 192.168.1.11\n"
    "  1st con:28/02/24 12:00:00 - last:01/03/24 10:00:00 - lost:03/03/24 11:00:05\n"
    "N2 - ID: [1, 2], 10.0.0.3 - CNs:1 - MQTT_Regs:0 - MB(reqs;regs)/s:-\n"
    "  1st con:02/03/24 07:00:00 - last:03/03/24 12:00:00 - lost:02/03/24 08:00:00\n" +
    Dashes(71) + "\n" +
    "| devices count| clients count| last client connect|  last client lost|\n"
    "|             2|             2|   03/03/24 12:01:00| 03/03/24 11:00:05|\n" +
    Dashes(71) + "\n" +
    "| first device connect|  last device connect|     last device lost|\n"
    "| 28/02/24 12:00:00 N1| 03/03/24 12:00:00 N2| 03/03/24 11:00:05 N1|\n" +
    Dashes(67) + "\n" +
    "| last MQTT connect|    last MQTT lost| MQTT Status| HTTP reqs/s|\n"
    "| 03/03/24 06:00:00| 02/03/24 23:59:59|   connected|        1.50|\n" +
    Dashes(64) + "v0.6_w\n";

// With no times to draw, the titles set the widths of the first table: 13 + 13 + 19 + 16 + 4 * 2 +
// 1 = 70. In the last table the value "disconnected", 12 wide, beats its title's 11.
const std::string kEmptyScreen =
    "\n\n" + Dashes(70) + "\n" +
    "| devices count| clients count| last client connect| last client lost|\n"
    "|             0|             0|                   -|                -|\n" +
    Dashes(70) + "\n" +
    "| first device connect| last device connect| last device lost|\n"
    "|                    -|                   -|                -|\n" +
    Dashes(62) + "\n" +
    "| last MQTT connect| last MQTT lost|  MQTT Status| HTTP reqs/s|\n"
    "|                 -|              -| disconnected|        0.00|\n" +
    Dashes(62) + "v0.6_w\n";

class GuiRenderTest : public ::testing::Test {
 protected:
  std::string Render(FakeHub::State state, std::time_t now = Calendar(2024, 3, 4, 0, 0, 0)) {
    m_hub.Set(std::move(state));
    return m_gui->RenderScreen(TakeHubSnapshot(m_hub, now));
  }

  FakeHub m_hub;
  std::shared_ptr<Gui> m_gui = std::make_shared<Gui>();
};

TEST_F(GuiRenderTest, SmallHistoryDrawsDevicesByNumberAndAllThreeTables) {
  EXPECT_EQ(Render(SmallHistory()), kSmallHistoryScreen);
}

TEST_F(GuiRenderTest, EmptyHubDrawsZeroCountsAndDashes) { EXPECT_EQ(Render({}), kEmptyScreen); }

TEST_F(GuiRenderTest, ClientTimesSurviveTheExpiryOfTheirRecords) {
  // The screen is dropped on purpose: the call lets m_gui see the client times while the records
  // still exist. The same Gui has to draw the second screen, since the times can come only from
  // its memory by then.
  Render(SmallHistory());
  FakeHub::State later = SmallHistory();
  for (auto& [id, record] : later.history) record.clients.clear();
  const std::string screen = Render(later);
  EXPECT_NE(
      screen.find("|             2|             0|   03/03/24 12:01:00| 03/03/24 11:00:05|\n"),
      std::string::npos)
      << screen;
}

// A device address with a terminal escape and a line break in it stays inside its dashboard line:
// it neither sets the window title, clears the screen, nor draws a forged device line.
TEST_F(GuiRenderTest, OutsideTextIsDrawnEscaped) {
  FakeHub::State state;
  const auto record = Device(0, "10.0.0.5\x1b]0;owned\x07\x1b[2J\n! N9 forged", 1, 2, false,
                             Local(2024, 3, 1, 8, 0, 0), {}, {}, {});
  state.history.emplace(record.device_id, record);
  const std::string screen = Render(state);
  EXPECT_NE(screen.find("! N0 ID: [1, 2], 10.0.0.5\\x1b]0;owned\\x07\\x1b[2J\\x0a! N9 forged\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find('\x1b'), std::string::npos);
  // The words "! N9" are still in the address, so only their standing at the start of a line is
  // ruled out.
  EXPECT_EQ(screen.find("\n! N9"), std::string::npos);
}

// with_dispatcher counts only when in_registry is set, and dispatcher_text only when both are. The
// name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct RatesCase {
  const char* name;
  bool in_registry;
  bool with_dispatcher;
  const char* dispatcher_text;
  const char* shown;
};

class RequestRatesTest : public ::testing::TestWithParam<RatesCase> {};

TEST_P(RequestRatesTest, ConnectedDeviceShowsWhatItsDispatcherCanTell) {
  const RatesCase& param = GetParam();
  FakeHub hub;
  FakeHub::State state;
  DeviceRecord record;
  record.device_id = MakeDeviceId(7);
  record.connected = true;
  state.history.emplace(record.device_id, record);
  if (param.in_registry) {
    std::shared_ptr<IDispatcher> dispatcher;
    if (param.with_dispatcher) dispatcher = RatesDispatcher(param.dispatcher_text);
    state.devices.emplace(record.device_id, std::make_shared<FakeRelay>(dispatcher));
  }
  hub.Set(state);
  const HubSnapshot snapshot = TakeHubSnapshot(hub, 0);
  ASSERT_EQ(snapshot.figures.count(record.device_id), 1u);
  EXPECT_EQ(snapshot.figures.at(record.device_id).request_rates, param.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestRatesTest,
    ::testing::Values(RatesCase{"Dispatcher", true, true, "2.00;4.00", "2.00;4.00"},
                      RatesCase{"FirstWindowNotOver", true, true, "", ""},
                      RatesCase{"RelayWithoutDispatcher", true, false, "", "-"},
                      RatesCase{"NotInRegistryCopy", false, false, "", "-"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubSnapshotTest, LostDevicesAddNoFigures) {
  FakeHub hub;
  FakeHub::State state = SmallHistory();
  hub.Set(state);
  const HubSnapshot snapshot = TakeHubSnapshot(hub, 0);
  for (const auto& [id, record] : snapshot.history) {
    // N2 has an entry too: being connected in the history is enough, even without a relay in the
    // registry copy.
    EXPECT_EQ(snapshot.figures.count(id), record.connected ? 1u : 0u) << record.number;
  }
}

struct TimeCase {
  const char* name;
  std::tm time;
  const char* text;
};

// Nothing normalises the result, so day 0 or 32 reaches TimeToString as it is; mktime would roll
// it over into a neighbouring month.
std::tm WithDay(std::tm time, int day) {
  time.tm_mday = day;
  return time;
}

// In UTC this is 1 January 1970, whose day is a valid 1. Unlike the all-zero tm, whose day is 0,
// it cannot be told from a set time by its day alone.
std::tm EpochStart() {
  const std::time_t zero = 0;
  std::tm local{};
  localtime_r(&zero, &local);
  return local;
}

class TimeToStringTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeToStringTest, FormatsSetTimesAndDashesTheRest) {
  Gui gui;
  EXPECT_EQ(gui.TimeToString(GetParam().time), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeToStringTest,
    ::testing::Values(TimeCase{"Ordinary", Local(2024, 3, 2, 9, 30, 5), "02/03/24 09:30:05"},
                      TimeCase{"LastDayOfYear", Local(1999, 12, 31, 23, 59, 59),
                               "31/12/99 23:59:59"},
                      TimeCase{"AllZero", std::tm{}, "-"},
                      TimeCase{"EpochStart", EpochStart(), "-"},
                      TimeCase{"DayZero", WithDay(Local(2024, 3, 2, 9, 30, 5), 0), "-"},
                      TimeCase{"DayThirtyTwo", WithDay(Local(2024, 3, 2, 9, 30, 5), 32), "-"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TableCase {
  const char* name;
  std::vector<TableColumn> columns;
  const char* titles;
  const char* values;
  const char* separator;
};

class TextTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(TextTableTest, RightAlignsCellsAndSeparatorMatchesRowLength) {
  const TableCase& param = GetParam();
  const TextTable table(param.columns);
  EXPECT_EQ(table.TitleRow(), param.titles);
  EXPECT_EQ(table.ValueRow(), param.values);
  EXPECT_EQ(table.Separator(), param.separator);
  EXPECT_EQ(table.OpenSeparator() + "-\n", table.Separator());
  EXPECT_EQ(table.Separator().size(), table.TitleRow().size());
}

// In TwoColumns the widths are 1 and 3, so the separator has (1 + 2) + (3 + 2) + 1 = 9 dashes, and
// "bb" gets two blanks in front of it to fill 3 + 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextTableTest,
    ::testing::Values(
        TableCase{"TitleWider", {{"count", "7"}}, "| count|\n", "|     7|\n", "--------\n"},
        TableCase{"ValueWider", {{"t", "12345"}}, "|     t|\n", "| 12345|\n", "--------\n"},
        TableCase{"EmptyValue", {{"ab", ""}}, "| ab|\n", "|   |\n", "-----\n"},
        TableCase{"TwoColumns",
                  {{"a", "1"}, {"bb", "333"}},
                  "| a|  bb|\n",
                  "| 1| 333|\n",
                  "---------\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calm_nest::console_view::test
