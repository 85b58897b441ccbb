#include "calm_nest/console_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace calm_nest {
namespace {

// A pipe of the test's own, both ends closed with it.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(m_ends, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseReader();
    if (m_ends[1] >= 0) ::close(m_ends[1]);
  }
  void CloseReader() {
    if (m_ends[0] >= 0) ::close(m_ends[0]);
    m_ends[0] = -1;
  }
  int Reader() const { return m_ends[0]; }
  int Writer() const { return m_ends[1]; }

 private:
  int m_ends[2] = {-1, -1};
};

// As the launcher runs it: SIGPIPE ignored, so a write to a pipe without a reader fails.
class ConsoleOutputTest : public testing::Test {
 protected:
  void SetUp() override { m_previous = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, m_previous); }

 private:
  void (*m_previous)(int) = SIG_DFL;
};

TEST_F(ConsoleOutputTest, WritesTheWholeTextWhileSomebodyReads) {
  Pipe pipe;
  ConsoleOutput output(pipe.Writer());
  const std::string text = "first line\nsecond line\n";
  EXPECT_EQ(output.Write(text), ConsoleOutput::Result::kWritten);
  EXPECT_FALSE(output.Gone());
  std::string read(text.size(), '\0');
  ASSERT_EQ(::read(pipe.Reader(), read.data(), read.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(read, text);
}

TEST_F(ConsoleOutputTest, AReaderThatWentAwayIsNoticedOnceAndNothingIsWrittenAfter) {
  Pipe pipe;
  ConsoleOutput output(pipe.Writer());
  EXPECT_EQ(output.Write("read\n"), ConsoleOutput::Result::kWritten);
  pipe.CloseReader();
  EXPECT_EQ(output.Write("lost\n"), ConsoleOutput::Result::kGoneNow);
  EXPECT_TRUE(output.Gone());
  EXPECT_EQ(output.Write("skipped\n"), ConsoleOutput::Result::kGone);
  EXPECT_EQ(output.Write("skipped too\n"), ConsoleOutput::Result::kGone);
}

TEST_F(ConsoleOutputTest, AnyFailedWriteCountsAsGone) {
  Pipe pipe;
  // A descriptor open for reading only: every write fails (EBADF).
  ConsoleOutput output(pipe.Reader());
  EXPECT_EQ(output.Write("x"), ConsoleOutput::Result::kGoneNow);
  EXPECT_EQ(output.Write("y"), ConsoleOutput::Result::kGone);
}

}  // namespace
}  // namespace calm_nest
