#include "calm_nest/logger/logger.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "scoped_umask.h"
#include "temp_dir.h"

namespace calm_nest::logger {
namespace {

using test::Lines;
using test::ScopedWorkingDir;
using test::TempDir;

constexpr size_t kKiB = 1024;

class LoggerTest : public ::testing::Test {
 protected:
  // The logger writes to a relative path, so the working directory must be the temporary one
  // before Start.
  LoggerTest() : m_cwd(m_dir.Path()) {}

  bool Exists(const std::string& relative) const {
    return boost::filesystem::exists(m_dir.Path() / relative);
  }
  size_t SizeOf(const std::string& relative) const {
    return static_cast<size_t>(boost::filesystem::file_size(m_dir.Path() / relative));
  }

  TempDir m_dir;
  ScopedWorkingDir m_cwd;
};

// Levels: 0 DEBUG, 1 TRACE, 2 INFO, 3 WARNING, 4 ERROR, 5 FATAL.
TEST_F(LoggerTest, LinesBelowTheMinimumLevelAreDropped) {
  Logger logger;
  // The bound of 10 MiB is far above what six lines need, so no rotation disturbs the count.
  logger.Start("log", 2, 10 * kKiB * kKiB);
  const char* texts[] = {"debug text",   "trace text", "info text",
                         "warning text", "error text", "fatal text"};
  for (int level = 0; level < 6; ++level) logger.Log(level, texts[level]);
  logger.Stop();

  const std::vector<std::string> lines = Lines(m_dir.Read("logs/log.txt"));
  // Must stop the test on a mismatch, as the loop below indexes four lines.
  ASSERT_EQ(lines.size(), 4u) << m_dir.Read("logs/log.txt");
  const char* expected[][2] = {{"[INFO]", "info text"},
                               {"[WARNING]", "warning text"},
                               {"[ERROR]", "error text"},
                               {"[FATAL]", "fatal text"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(lines[i].find(expected[i][0]), std::string::npos) << lines[i];
    // The message ends the line, so the tail of the expected length has to equal it exactly.
    EXPECT_EQ(lines[i].substr(lines[i].size() - std::string(expected[i][1]).size()),
              expected[i][1]);
  }
}

// A bound of 256 KiB gives four files of 64 KiB: log.txt and log.1.txt to log.3.txt, the newest
// lines in log.txt and each rotated file holding the lines just before the next newer one.
TEST_F(LoggerTest, RotatesIntoThreeFilesWithinTheSizeBound) {
  constexpr size_t kBound = 256 * kKiB;
  constexpr size_t kFileBound = 64 * kKiB;
  constexpr int kLineCount = 1000;  // about 1 MiB: the oldest lines fall off
  Logger logger;
  logger.Start("log", 0, kBound);
  const std::string padding(1000, 'x');
  for (int i = 0; i < kLineCount; ++i) {
    char number[16];  // room for any int: -O1 builds warn on a narrower one
    // Six digits with leading zeros give the number a fixed width, which number_of relies on.
    std::snprintf(number, sizeof(number), "%06d", i);
    logger.Log(2, std::string("line ") + number + " " + padding);
  }
  logger.Stop();

  // From oldest to newest, so the line numbers must rise across the files.
  const char* files[] = {"logs/log.3.txt", "logs/log.2.txt", "logs/log.1.txt", "logs/log.txt"};
  size_t total = 0;
  // -1 means no file has been read yet; the oldest file may start at any number, because earlier
  // lines were rotated away.
  int previous_last = -1;
  for (const char* file : files) {
    ASSERT_TRUE(Exists(file)) << file;
    EXPECT_LE(SizeOf(file), kFileBound) << file;
    total += SizeOf(file);
    const std::vector<std::string> lines = Lines(m_dir.Read(file));
    ASSERT_FALSE(lines.empty()) << file;
    const auto number_of = [](const std::string& line) {
      return std::stoi(line.substr(line.find("line ") + 5, 6));
    };
    if (previous_last >= 0) {
      // A gap would mean lines lost in a rotation, a smaller number lines written twice.
      EXPECT_EQ(number_of(lines.front()), previous_last + 1) << file;
    }
    previous_last = number_of(lines.back());
  }
  // The newest line, 999, must be the last one in log.txt.
  EXPECT_EQ(previous_last, kLineCount - 1);
  EXPECT_LE(total, kBound);
  EXPECT_FALSE(Exists("logs/log.4.txt"));
}

// Under the usual umask 022 the log directory and every log file, the ones rotation opens
// included, stay closed to other users of the machine.
TEST_F(LoggerTest, TheLogDirectoryAndEveryLogFileAreClosedToOthers) {
  test::ScopedUmask umask(022);
  constexpr size_t kBound = 256 * kKiB;
  constexpr int kLineCount = 200;  // about 200 KiB: log.txt, log.1.txt to log.3.txt in use
  Logger logger;
  logger.Start("log", 0, kBound);
  const std::string padding(1000, 'x');
  for (int i = 0; i < kLineCount; ++i) logger.Log(2, padding);
  logger.Stop();
  EXPECT_EQ(test::PermissionBits((m_dir.Path() / "logs").c_str()), 0750);
  for (const char* file : {"logs/log.txt", "logs/log.1.txt", "logs/log.2.txt", "logs/log.3.txt"}) {
    EXPECT_EQ(test::PermissionBits((m_dir.Path() / file).c_str()), 0640) << file;
  }
}

TEST_F(LoggerTest, NothingIsWrittenBeforeStartOrAfterStop) {
  Logger logger;
  // Level 4 passes the minimum level in all three calls, so only the logger's state can drop a
  // message.
  logger.Log(4, "before start");
  logger.Start("log", 0, kKiB * kKiB);
  logger.Log(4, "while running");
  logger.Stop();
  logger.Log(4, "after stop");
  const std::string text = m_dir.Read("logs/log.txt");
  EXPECT_EQ(text.find("before start"), std::string::npos);
  EXPECT_NE(text.find("while running"), std::string::npos);
  EXPECT_EQ(text.find("after stop"), std::string::npos);
}

// Outside text inside a message (an address, a node name) cannot end its line early, forge a line
// with a time stamp of its own, or reach the reader's terminal as an escape sequence; the time
// stamp and level in front stay the logger's own.
TEST_F(LoggerTest, AMessageIsOneLineWithItsControlBytesEscaped) {
  Logger logger;
  logger.Start("log", 0, kKiB * kKiB);
  logger.Log(2,
             "client 1.2.3.4\n[2027-01-01 00:00:00.000] [ERROR] [1] forged\x1b]0;title\x07 gone");
  logger.Log(2, "next");
  logger.Stop();

  const std::vector<std::string> lines = Lines(m_dir.Read("logs/log.txt"));
  ASSERT_EQ(lines.size(), 2u) << m_dir.Read("logs/log.txt");
  EXPECT_EQ(lines[0].rfind("[", 0), 0u);
  EXPECT_NE(lines[0].find("] [INFO] ["), std::string::npos) << lines[0];
  const std::string expected =
      "client 1.2.3.4\\x0a[2027-01-01 00:00:00.000] [ERROR] [1] forged\\x1b]0;title\\x07 gone";
  EXPECT_EQ(lines[0].substr(lines[0].size() - expected.size()), expected) << lines[0];
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace calm_nest::logger
