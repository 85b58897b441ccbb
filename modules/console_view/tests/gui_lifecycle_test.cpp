/*
 * Drives the dashboard from reading its settings through Start, single ticks, Stop and
 * destruction. The fixture turns settings text into a configured view, puts a fake hub behind it
 * and fires its timers by hand, so a frame appears only when a test asks for one. Standard output
 * is captured and compared with the text of a fresh view or with lines written out in full. Two
 * parameterized suites cover the settings and the terminal check, and a last test runs the view on
 * a real core with a timer of one second.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "calm_nest/settings_file.h"
#include "core_test_access.h"
#include "dashboard_fakes.h"
#include "gui.h"
#include "gui_settings.h"
#include "in_process_core.h"
#include "manual_timer_services.h"

namespace calm_nest::console_view::test {
namespace {

using calm_nest::test::InProcessCore;
using calm_nest::test::WaitUntil;

// Function name at the head of the log lines that Start writes; StartLogs matches it and cuts it
// off, trailing space included.
constexpr const char* kStartPrefix = "calm_nest::console_view::Gui::Start ";
constexpr const char* kOpeningLines =
    "gui_init\n^^^PUSH ANY KEY TO ADD SWITCH MODE AND DELETE UPPER LOGS^^^\n";
// Both fallback texts are spelled out with the default of 7 instead of being built from the
// module's constants, so a change of the wording or of the default shows up as a failing test.
constexpr const char* kFileFallback =
    "Не удалось получить частота таймера gui. Будут использованы значения по умолчанию: частота "
    "таймера gui = 7";
constexpr const char* kKeyFallback =
    "Не удалось загрузить частоту таймера gui. Будут использованы значения по умолчанию: частота "
    "таймера gui = 7";
// The upper bound is the largest uint32_t, the limit that ReadGuiSettings passes to the reader. It
// is a std::string so that the cases can append it to a literal with +.
const std::string kPeriodRange = "a whole number from 0 to 4294967295";

// These stand in for the real terminal check. Capturing redirects standard output, so a real check
// would answer for the capture and not for the case under test.
bool OnTerminal() { return true; }
bool NotOnTerminal() { return false; }

// A view on hand-fired timers, with the settings its factory would read from a file's text.
class GuiLifecycleTest : public ::testing::Test {
 protected:
  // The hub starts with a journal line but no devices, so the tables of a frame stay at their
  // empty values.
  GuiLifecycleTest() {
    FakeHub::State state;
    state.journal = "09:00:00 - System stopped\n";
    m_hub->Set(state);
  }

  // What the factory reads from `text` (nothing: no file at all); the reader's errors, which would
  // stop the start, are kept in m_refusals.
  void WriteSettings(const char* text) {
    // Null and empty text are different cases: null reads a path that does not exist and gives an
    // unreadable file, while "" parses to a readable file without entries.
    const SettingsFile file =
        text ? SettingsFile::Parse(text) : SettingsFile::Read("/nonexistent/settings.ini");
    SettingsReader reader(file);
    m_settings = ReadGuiSettings(reader);
    m_refusals.clear();
    for (const SettingsProblem& problem : reader.Problems()) {
      if (problem.IsError() && problem.line != 0) m_refusals.push_back(problem.text);
    }
  }

  // Configure has to come before Start, which takes the period from these settings. The view is
  // not started here, so a test can still choose its hub.
  std::shared_ptr<Gui> MakeView(bool (*output_is_terminal)() = OnTerminal) {
    auto gui = std::make_shared<Gui>(output_is_terminal);
    gui->Configure(m_settings);
    return gui;
  }

  // The reader's refusals, then what Start logged at ERROR.
  std::vector<std::string> Errors() const {
    // The order matters to the comparisons: what the reader refused comes first, then what Start
    // logged.
    std::vector<std::string> errors = m_refusals;
    for (const std::string& text : StartLogs(kLogError)) errors.push_back(text);
    return errors;
  }

  // Goes through the calls in the order the view needs: settings, hub, Start. Start returns true
  // even for a period of 0, so this also serves tests in which nothing is drawn.
  std::shared_ptr<Gui> StartedView(const char* settings) {
    WriteSettings(settings);
    auto gui = MakeView();
    gui->SetConnectionHub(m_hub);
    EXPECT_TRUE(gui->Start());
    return gui;
  }

  uint64_t OnlyLiveTimer() {
    const auto live = m_services.LiveIds();
    EXPECT_EQ(live.size(), 1u);
    // EXPECT_EQ does not end the test, so an empty list gives 0 here instead of a call to front()
    // on an empty vector.
    return live.empty() ? 0 : live.front();
  }

  // Texts logged at `level` by Gui::Start, without the function name.
  std::vector<std::string> StartLogs(int level) const {
    std::vector<std::string> texts;
    for (const auto& line : m_services.Logs()) {
      // rfind with position 0 can only match at the very beginning, which makes it a test for the
      // prefix; the name occurring later in a line does not count.
      if (line.level == level && line.text.rfind(kStartPrefix, 0) == 0) {
        texts.push_back(line.text.substr(std::string(kStartPrefix).size()));
      }
    }
    return texts;
  }

  // What one tick prints for the hub's current content, drawn by a view that has seen nothing.
  std::string ExpectedTick() {
    // The reference view is never started, so it adds no timer and no log lines. Its totals begin
    // from nothing, so it matches the view under test only while that one has carried nothing over
    // from earlier frames. The snapshot time is fixed at 0, so a comparison must not depend on the
    // current time.
    Gui reference;
    return std::string(kAnsiClearScreen) + reference.RenderScreen(TakeHubSnapshot(*m_hub, 0));
  }

  GuiSettingsResult m_settings;
  std::vector<std::string> m_refusals;
  // Views are local to the test bodies and go before the fixture's members, so these services
  // still exist when a view's destructor kills its timer.
  ManualTimerServices m_services;
  std::shared_ptr<FakeHub> m_hub = std::make_shared<FakeHub>();
};

struct SettingsCase {
  const char* name;
  const char* file;  // nullptr: no settings.ini at all
  // Periods of the timers Start is expected to create, in milliseconds; empty means that no timer
  // is started.
  std::vector<uint64_t> periods_ms;
  std::vector<std::string> errors;
};

class GuiSettingsTest : public GuiLifecycleTest,
                        public ::testing::WithParamInterface<SettingsCase> {};

// Checks a case from text to timer: "GUI_UPDATE_PERIOD = 3" must start one timer of 3000 ms and
// leave no error.
TEST_P(GuiSettingsTest, StartReadsThePeriodOrNamesTheDefaultInForce) {
  const SettingsCase& param = GetParam();
  WriteSettings(param.file);
  auto gui = MakeView();
  gui->SetConnectionHub(m_hub);
  EXPECT_TRUE(gui->Start());
  EXPECT_EQ(m_services.StartedPeriods(), param.periods_ms);
  EXPECT_EQ(Errors(), param.errors);
}

// Refused values fall back to 7 s: "5s" is not read as 5, "-5" does not wrap to a large unsigned
// number, and 4294967296 is one past the limit. For a duplicate key the first value holds, so 3
// then 4 gives 3000 ms. The last case is 4294968 s, or 4294968000 ms; cut to 32 bits it would
// become a period of 704 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuiSettingsTest,
    ::testing::Values(
        SettingsCase{"NoFile", nullptr, {7000}, {kFileFallback}},
        SettingsCase{"EmptyFile", "", {7000}, {}},
        SettingsCase{"OnlyComments", "; nothing here\n# nor here\n", {7000}, {}},
        SettingsCase{"KeyMissing", "[General]\nDEVICE_PORT=503\n", {7000}, {kKeyFallback}},
        SettingsCase{"Period", "[General]\nGUI_UPDATE_PERIOD = 3\n", {3000}, {}},
        SettingsCase{"ZeroSwitchesOff", "[General]\nGUI_UPDATE_PERIOD=0\n", {}, {}},
        SettingsCase{"NotANumber",
                     "[General]\nGUI_UPDATE_PERIOD=fast\n",
                     {7000},
                     {"settings.ini:2: [General] GUI_UPDATE_PERIOD = fast: " + kPeriodRange}},
        SettingsCase{"UnitSuffix",
                     "[General]\nGUI_UPDATE_PERIOD=5s\n",
                     {7000},
                     {"settings.ini:2: [General] GUI_UPDATE_PERIOD = 5s: " + kPeriodRange}},
        SettingsCase{"Negative",
                     "[General]\nGUI_UPDATE_PERIOD=-5\n",
                     {7000},
                     {"settings.ini:2: [General] GUI_UPDATE_PERIOD = -5: " + kPeriodRange}},
        SettingsCase{"TooLarge",
                     "[General]\nGUI_UPDATE_PERIOD=4294967296\n",
                     {7000},
                     {"settings.ini:2: [General] GUI_UPDATE_PERIOD = 4294967296: " + kPeriodRange}},
        SettingsCase{"DuplicateKey",
                     "[General]\nGUI_UPDATE_PERIOD=3\nGUI_UPDATE_PERIOD=4\n",
                     {3000},
                     {"settings.ini:3: [General] GUI_UPDATE_PERIOD again (first at line 2)"}},
        // Past 4294967 s the period in milliseconds no longer fits 32 bits; it must not wrap.
        SettingsCase{"BeyondThirtyTwoBitMilliseconds",
                     "[General]\nGUI_UPDATE_PERIOD=4294968\n",
                     {4294968000},
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuiLifecycleTest, PeriodZeroPrintsNothingAtAll) {
  ::testing::internal::CaptureStdout();
  // The capture spans the view's whole life, so output from the constructor, Start, Stop or the
  // destructor would fail the test.
  auto gui = StartedView("[General]\nGUI_UPDATE_PERIOD=0\n");
  EXPECT_FALSE(gui->IsDrawing());
  gui->Stop();
  gui.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(m_services.StartedPeriods().empty());
}

TEST_F(GuiLifecycleTest, OpeningLinesComeOnceWithTheFirstStartThatDraws) {
  ::testing::internal::CaptureStdout();
  auto gui = StartedView("[General]\nGUI_UPDATE_PERIOD=1\n");
  EXPECT_TRUE(gui->IsDrawing());
  // A second Start on the same view, with a new period, must not print the opening lines again. No
  // timer is fired in between, so the capture holds nothing but those lines.
  WriteSettings("[General]\nGUI_UPDATE_PERIOD=2\n");
  gui->Configure(m_settings);
  EXPECT_TRUE(gui->Start());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kOpeningLines);
  gui->Stop();
  EXPECT_FALSE(gui->IsDrawing());
}

TEST_F(GuiLifecycleTest, EveryTickClearsTheScreenAndDrawsTheHubsCurrentContent) {
  auto gui = StartedView("[General]\nGUI_UPDATE_PERIOD=1\n");
  const uint64_t timer = OnlyLiveTimer();
  // The expected text is built before the capture begins, and the hub does not change until the
  // tick has been fired.
  const std::string first = ExpectedTick();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m_services.Fire(timer));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), first);
  // The same tick written out by hand: cursor home and clear screen, the journal, empty tables.
  const std::string dashes70(70, '-');
  const std::string dashes62(62, '-');
  EXPECT_EQ(first, "\x1b[H\x1b[2J09:00:00 - System stopped\n\n\n" + dashes70 + "\n" +
                       "| devices count| clients count| last client connect| last client lost|\n"
                       "|             0|             0|                   -|                -|\n" +
                       dashes70 + "\n" +
                       "| first device connect| last device connect| last device lost|\n"
                       "|                    -|                   -|                -|\n" +
                       dashes62 + "\n" +
                       "| last MQTT connect| last MQTT lost|  MQTT Status| HTTP reqs/s|\n"
                       "|                 -|              -| disconnected|        0.00|\n" +
                       dashes62 + "v0.6_w\n");

  // Set replaces the hub's whole state, so the old journal line disappears from the next frame.
  // The rate is in tenths of a request per second: 123 is shown as 12.30.
  FakeHub::State changed;
  changed.journal = "10:00:00 - System stopped\n";
  changed.http_request_rate = 123;
  m_hub->Set(changed);
  const std::string second = ExpectedTick();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m_services.Fire(timer));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), second);
  EXPECT_NE(second.find("12.30"), std::string::npos);
}

TEST_F(GuiLifecycleTest, StopKillsItsTimerAndLetsTheHubGo) {
  auto gui = StartedView("[General]\nGUI_UPDATE_PERIOD=1\n");
  const uint64_t timer = OnlyLiveTimer();
  // The task is copied out while the timer is live, so that it can be run after the kill, like a
  // tick that was already on its way.
  const Task late_tick = m_services.TaskOf(timer);
  gui->Stop();
  EXPECT_EQ(m_services.KilledIds(), std::vector<uint64_t>{timer});
  // The fixture's own pointer must be the only one left. The view received the hub as an IObject
  // pointer, but that shares the same count.
  EXPECT_EQ(m_hub.use_count(), 1) << "the view still holds the hub";

  // A tick the core had already begun when the timer was killed draws nothing.
  ::testing::internal::CaptureStdout();
  late_tick();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // The destructor kills the timer too, but after Stop there is none left to kill, so the list
  // must not grow.
  gui.reset();
  EXPECT_EQ(m_services.KilledIds(), std::vector<uint64_t>{timer}) << "killed once";
}

TEST_F(GuiLifecycleTest, DestroyingTheViewKillsItsTimerAndALateTickFindsNothing) {
  auto gui = StartedView("[General]\nGUI_UPDATE_PERIOD=1\n");
  const uint64_t timer = OnlyLiveTimer();
  // This copy of the task outlives the view. Had the task captured a strong pointer, the copy
  // would keep the view alive and the expired() check below would fail.
  const Task late_tick = m_services.TaskOf(timer);
  std::weak_ptr<Gui> weak = gui;
  gui.reset();
  EXPECT_TRUE(weak.expired()) << "the timer's task must not keep the view alive";
  EXPECT_EQ(m_services.KilledIds(), std::vector<uint64_t>{timer});
  ::testing::internal::CaptureStdout();
  late_tick();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(GuiLifecycleTest, SecondStartReplacesTheTimer) {
  auto gui = StartedView("[General]\nGUI_UPDATE_PERIOD=1\n");
  const uint64_t first = OnlyLiveTimer();
  WriteSettings("[General]\nGUI_UPDATE_PERIOD=2\n");
  gui->Configure(m_settings);
  EXPECT_TRUE(gui->Start());
  // Start must kill the old timer before its id is lost; otherwise two timers would redraw the
  // same console and Stop could reach only one of them.
  EXPECT_EQ(m_services.KilledIds(), std::vector<uint64_t>{first});
  EXPECT_NE(OnlyLiveTimer(), first);
  EXPECT_EQ(m_services.StartedPeriods(), (std::vector<uint64_t>{1000, 2000}));
}

TEST_F(GuiLifecycleTest, WithoutAHubTheViewSaysSoAndDrawsNothingUntilItGetsOne) {
  WriteSettings("[General]\nGUI_UPDATE_PERIOD=1\n");
  auto gui = MakeView();
  // A valid object that does not implement IConnectionHub, so the view ends up without a hub
  // although it was given a pointer that is not null.
  auto not_a_hub = std::make_shared<BaseObject>();
  gui->SetConnectionHub(not_a_hub);
  EXPECT_TRUE(gui->Start());
  ASSERT_EQ(StartLogs(kLogError).size(), 1u);
  EXPECT_NE(StartLogs(kLogError).front().find("ConnectionHub"), std::string::npos);
  const uint64_t timer = OnlyLiveTimer();

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m_services.Fire(timer));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // The hub arrives after Start, and the same timer then draws. Start therefore has to run the
  // timer even without a hub, and each tick has to look the hub up anew.
  gui->SetConnectionHub(m_hub);
  const std::string expected = ExpectedTick();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(m_services.Fire(timer));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
}

struct TerminalCase {
  const char* name;
  bool on_terminal;
  const char* settings;
  std::vector<uint64_t> periods_ms;
  // Expected only when the missing terminal is what keeps the dashboard off; a period of 0 is off
  // without this line.
  bool says_off;  // the INFO line that tells why nothing is drawn
  std::vector<std::string> errors;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const TerminalCase& param, std::ostream* out) { *out << param.name; }

class GuiTerminalTest : public GuiLifecycleTest,
                        public ::testing::WithParamInterface<TerminalCase> {};

// Away from a terminal (a service, a redirected output) the dashboard stays off unless asked for.
TEST_P(GuiTerminalTest, DrawsOnATerminalOrWhenAskedTo) {
  const TerminalCase& param = GetParam();
  WriteSettings(param.settings);
  ::testing::internal::CaptureStdout();
  // The capture begins before the view is made, so the comparison covers whatever the constructor
  // and Start print.
  auto gui = MakeView(param.on_terminal ? OnTerminal : NotOnTerminal);
  gui->SetConnectionHub(m_hub);
  EXPECT_TRUE(gui->Start());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(m_services.StartedPeriods(), param.periods_ms);
  // A dashboard that is off prints nothing: under a service standard output is the journal.
  const bool draws = !param.periods_ms.empty();
  // Drawing, a started timer and the opening lines must agree, so the expected periods alone
  // decide all three.
  EXPECT_EQ(gui->IsDrawing(), draws);
  EXPECT_EQ(printed, draws ? kOpeningLines : "");
  const std::vector<std::string> infos = StartLogs(kLogInfo);
  EXPECT_EQ(infos.size(), param.says_off ? 1u : 0u);
  if (param.says_off && !infos.empty()) {
    EXPECT_NE(infos.front().find("GUI_WITHOUT_TERMINAL"), std::string::npos) << infos.front();
  }
  EXPECT_EQ(Errors(), param.errors);
}

constexpr const char* kSwitchRefused =
    "settings.ini:3: [General] GUI_WITHOUT_TERMINAL = yes please: 0 or 1";

// The switch matters only without a terminal: 0 does not stop a view that has one. "TRUE" is given
// without a period, so the view draws every 7000 ms and also logs the missing key. "yes please" is
// refused, and the switch keeps its default of false. With period 0 not even the INFO line
// appears.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuiTerminalTest,
    ::testing::Values(
        TerminalCase{"TerminalDraws", true, "[General]\nGUI_UPDATE_PERIOD=3\n", {3000}, false, {}},
        TerminalCase{"TerminalIgnoresTheSwitch",
                     true,
                     "[General]\nGUI_UPDATE_PERIOD=3\nGUI_WITHOUT_TERMINAL=0\n",
                     {3000},
                     false,
                     {}},
        TerminalCase{"NoTerminalStaysOff", false, "[General]\nGUI_UPDATE_PERIOD=3\n", {}, true, {}},
        TerminalCase{"NoTerminalDefaultPeriodStaysOff", false, "", {}, true, {}},
        TerminalCase{"NoTerminalSwitchedOn",
                     false,
                     "[General]\nGUI_UPDATE_PERIOD=3\nGUI_WITHOUT_TERMINAL=1\n",
                     {3000},
                     false,
                     {}},
        TerminalCase{"NoTerminalSwitchedOnAnyCase",
                     false,
                     "[General]\nGUI_WITHOUT_TERMINAL = TRUE\n",
                     {7000},
                     false,
                     {kKeyFallback}},
        TerminalCase{"NoTerminalSwitchedOff",
                     false,
                     "[General]\nGUI_UPDATE_PERIOD=3\nGUI_WITHOUT_TERMINAL=false\n",
                     {},
                     true,
                     {}},
        TerminalCase{"BadSwitchKeepsItOff",
                     false,
                     "[General]\nGUI_UPDATE_PERIOD=3\nGUI_WITHOUT_TERMINAL=yes please\n",
                     {},
                     true,
                     {kSwitchRefused}},
        TerminalCase{
            "PeriodZeroSaysNothing", false, "[General]\nGUI_UPDATE_PERIOD=0\n", {}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The real core's timers: the view redraws on its own until stopped, and no timer of it is left.
TEST(GuiOnCoreTest, RedrawsOnTheCoresTimerUntilStopped) {
  // Declared first and so destroyed last: the core is there for as long as the view and the hub.
  InProcessCore core;
  auto hub = std::make_shared<FakeHub>();
  hub->Set({});
  auto gui = std::make_shared<Gui>(OnTerminal);
  GuiSettingsResult settings;
  settings.update_period_sec = 1;
  gui->Configure(settings);
  gui->SetConnectionHub(hub);

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(gui->Start());
  // The history is fetched before a frame is drawn and ticks do not overlap, so the second request
  // proves that the first frame is finished. The result is checked only later, so that a timeout
  // still stops the view and ends the capture.
  const bool redrawn_twice = hub->WaitAsked(2);
  gui->Stop();
  gui.reset();
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(redrawn_twice);
  EXPECT_NE(printed.find("v0.6_w\n"), std::string::npos);
  // The count is polled because a tick may still be running when Stop returns.
  EXPECT_TRUE(WaitUntil([&] { return core::CoreTestAccess::TimerCount(core.GetCore()) == 0; }));
  // With a hub, a terminal and a valid period, the view has no reason to log anything.
  EXPECT_FALSE(core.HasLog("calm_nest::console_view::"));
}

}  // namespace
}  // namespace calm_nest::console_view::test
