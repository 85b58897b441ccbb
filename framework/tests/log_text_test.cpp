/*
 * Tests what keeps the log readable: escaping of control bytes, limiting of repeated lines, and
 * skipping of lines below the minimum level. The limiter tests pass in time points computed from
 * one start, so none of them waits for a clock. The macro tests bind a log function that collects
 * lines in the fixture, and count how often the message expression is evaluated. The log binding
 * outlives a single test, so the fixture that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "calm_nest/escaped_text.h"
#include "calm_nest/factory.h"
#include "calm_nest/globals.h"
#include "calm_nest/log_limiter.h"

namespace calm_nest {
namespace {

using Clock = LogLimiter::Clock;
using std::chrono::milliseconds;

struct EscapeCase {
  const char* name;
  std::string text;
  std::string escaped;
};

class EscapedTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedTextTest, ControlBytesBecomeHexAndTheRestPasses) {
  EXPECT_EQ(EscapedText(GetParam().text), GetParam().escaped);
}

// Escaping what is already escaped changes nothing, so text that passes through the journal and
// then the log is escaped once.
TEST_P(EscapedTextTest, EscapingTwiceIsEscapingOnce) {
  EXPECT_EQ(EscapedText(EscapedText(GetParam().text)), GetParam().escaped);
}

// C2 9B encodes a C1 control and both bytes become hex, while C2 A0 is a no-break space and
// passes; a C2 with no continuation byte is left as it is. Backslashes pass unchanged, which lets
// a second pass leave \x0a alone. The length 7 keeps the NUL inside the string, and the split
// literal stops the 2 of 2J from being read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapedTextTest,
    ::testing::Values(EscapeCase{"Plain", "10.0.0.1:5000", "10.0.0.1:5000"},
                      EscapeCase{"Empty", "", ""}, EscapeCase{"Utf8", "узел-А", "узел-А"},
                      EscapeCase{"NoBreakSpaceIsText", "a\xC2\xA0z", "a\xC2\xA0z"},
                      EscapeCase{"ForgedLogLine",
                                 "1.2.3.4\n[2027-01-01 00:00:00.000] [ERROR] forged",
                                 "1.2.3.4\\x0a[2027-01-01 00:00:00.000] [ERROR] forged"},
                      EscapeCase{"WindowTitleAndClearScreen", "\x1b]0;owned\x07\x1b[2J",
                                 "\\x1b]0;owned\\x07\\x1b[2J"},
                      EscapeCase{"CarriageReturnTabNulDelete", std::string("a\r\tb\0c\x7f", 7),
                                 "a\\x0d\\x09b\\x00c\\x7f"},
                      EscapeCase{"C1ControlInUtf8",
                                 "a\xC2\x9B"
                                 "2J",
                                 "a\\xc2\\x9b2J"},
                      EscapeCase{"LeadByteBeforeControl", "\xC2\n", "\xC2\\x0a"},
                      EscapeCase{"BackslashStays", "C:\\x1b is text", "C:\\x1b is text"}),
    [](const auto& info) { return std::string(info.param.name); });

class LogLimiterTest : public ::testing::Test {
 protected:
  const Clock::time_point m_start = Clock::now();
};

TEST_F(LogLimiterTest, OneLineAnIntervalThenTheCountOfThoseLeftOut) {
  LogLimiter limiter;
  constexpr int kFlood = 1000;
  EXPECT_TRUE(limiter.Admit(m_start).write);
  // The remainder keeps the offsets between 0 and 998 ms, inside the interval. At i = 999 it falls
  // back to 0, so a time earlier than the previous call is held back too.
  for (int i = 1; i < kFlood; ++i) {
    EXPECT_FALSE(limiter.Admit(m_start + milliseconds(i % 999)).write) << i;
  }
  const auto next = limiter.Admit(m_start + LogLimiter::kDefaultInterval);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed, static_cast<uint64_t>(kFlood - 1));
  // The count starts again after each line written.
  EXPECT_FALSE(limiter.Admit(m_start + LogLimiter::kDefaultInterval + milliseconds(1)).write);
  // The interval runs from the last line written, at one interval after the start, so this call is
  // exactly on time and reports just the one line left out in between.
  const auto third = limiter.Admit(m_start + 2 * LogLimiter::kDefaultInterval);
  EXPECT_TRUE(third.write);
  EXPECT_EQ(third.suppressed, 1u);
}

TEST_F(LogLimiterTest, KindsAreLimitedApart) {
  LogLimiter accept_errors;
  LogLimiter wrong_keys;
  EXPECT_TRUE(accept_errors.Admit(m_start).write);
  EXPECT_TRUE(wrong_keys.Admit(m_start).write);
  EXPECT_FALSE(accept_errors.Admit(m_start).write);
  EXPECT_FALSE(wrong_keys.Admit(m_start).write);
}

TEST_F(LogLimiterTest, OncePerStartLetsOneLineThroughUntilTheLogIsBoundAgain) {
  LogLimiter once(LogLimiter::kOncePerStart);
  EXPECT_TRUE(once.Admit(m_start).write);
  EXPECT_FALSE(once.Admit(m_start + std::chrono::hours(24 * 365)).write);
  GlobalBinding::Clear();  // what a new start of the core does to every library
  EXPECT_TRUE(once.Admit(m_start).write);
}

// Threads racing for the same kind: exactly one line of each interval is written, and every line
// left out is counted once, in the next line written.
TEST_F(LogLimiterTest, ConcurrentCallersWriteOneLineAndLoseNoCount) {
  LogLimiter limiter;
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 5000;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        // All threads pass the same time point, so a second admission could come only from a race.
        // Of 4 * 5000 = 20000 calls one is written and 19999 are left to be counted.
        if (limiter.Admit(m_start).write) ++written;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(written.load(), 1);
  const auto next = limiter.Admit(m_start + LogLimiter::kDefaultInterval);
  ASSERT_TRUE(next.write);
  EXPECT_EQ(next.suppressed, static_cast<uint64_t>(kThreads * kCallsEach - 1));
}

class LimitedLogMacroTest : public ::testing::Test {
 protected:
  LimitedLogMacroTest() {
    GlobalBinding::Bind(
        [this](int level, std::string_view text) {
          std::lock_guard lock(m_mutex);
          m_lines.emplace_back(std::to_string(level) + " " + std::string(text));
        },
        {}, {}, {}, {}, {}, {}, {}, {});
  }
  // The bound lambda captures this, so it is unbound here, before the members it writes to are
  // destroyed.
  ~LimitedLogMacroTest() override { GlobalBinding::Clear(); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }

  std::mutex m_mutex;
  std::vector<std::string> m_lines;  // guarded by m_mutex
};

// The loop keeps all calls at a single macro use, so they share one call site.
void Flood(int count, int& built) {
  for (int i = 0; i < count; ++i) {
    // The comma expression raises built only when the message is evaluated, which makes skipped
    // work visible to the caller.
    CALM_LOG_LIMITED(kLogError, (++built, "accept failed: Too many open files"));
  }
}

// The text of a line left out is not even built; the line written carries the qualified name of
// its function like any other.
TEST_F(LimitedLogMacroTest, AFloodFromOneCallSiteWritesOneLineASecond) {
  constexpr int kFlood = 100000;
  int built = 0;
  const auto start = Clock::now();
  Flood(kFlood, built);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  // The first line needs no wait and each further one needs a full second, so a run of 2.3 seconds
  // may write at most 1 + 2 lines.
  EXPECT_LE(lines.size(), static_cast<size_t>(1 + seconds));
  // The leading 4 is the level, put before the text by the function bound in the fixture.
  EXPECT_EQ(lines[0], "4 calm_nest::{anonymous}::Flood accept failed: Too many open files");
  EXPECT_EQ(built, static_cast<int>(lines.size()));
}

// The minimum the core names through the factory drops the lines below it before their text is
// built; binding another log function enables every level again.
class EmptyFactory : public base_factory::BaseFactory {
 public:
  std::vector<ObjectInfo> GetObjectsList() override { return {}; }
  std::shared_ptr<IObject> CreateObject(std::string_view) override { return nullptr; }
};

TEST_F(LimitedLogMacroTest, LinesBelowTheMinimumLevelAreNotBuilt) {
  EmptyFactory factory;
  factory.SetMinLogLevel(kLogWarning);
  int built = 0;
  CALM_LOG(kLogInfo, (++built, "admitted"));
  CALM_LOG(kLogDebug, (++built, "frame cut"));
  CALM_LOG(kLogWarning, (++built, "slow peer"));
  EXPECT_EQ(built, 1);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_NE(Lines()[0].find("slow peer"), std::string::npos);

  factory.SetLogFunction([](int, std::string_view) {});
  // Debug lines were dropped a few lines above, so true here shows that the new binding removed
  // the minimum.
  EXPECT_TRUE(GlobalLogger::Enabled(kLogDebug));
}

TEST(WithSuppressedCountTest, NamesTheCountOnlyWhenThereIsOne) {
  EXPECT_EQ(WithSuppressedCount("text", 0), "text");
  EXPECT_EQ(WithSuppressedCount("text", 41), "text [41 similar lines suppressed]");
}

}  // namespace
}  // namespace calm_nest
