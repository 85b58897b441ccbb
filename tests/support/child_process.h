#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace calm_nest::test {

// A program started by a test in a working directory of its choosing. The test owns the process:
// it is stopped by its pid only, never by name.
//
// Each child gets its own pair of output files in the working directory, named after the program
// and a sequence number of this test process ("launcher.1.stdout.txt"), so children sharing a
// directory never overwrite each other's output.
//
// The child leads its own process group; on destruction the whole group is killed (SIGKILL) if
// the child still runs, and once the child has ended any member of its group left behind is
// killed too. The child also gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG),
// so a test binary killed by a time-out or a crash leaves nothing running: start children from the
// test's main thread or from a thread that outlives them.
class ChildProcess {
 public:
  // Where the child's standard output goes: its output file, or a pipe whose reader is closed
  // before the child runs (a pager or log shipper that went away); its SIGPIPE is then left at
  // the default, whatever this process does with it.
  enum class StandardOutput { kFile, kClosedPipe };

  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& working_dir, StandardOutput output = StandardOutput::kFile);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int Pid() const { return m_pid; }
  // Sends the signal to the child only (not to its group).
  void Signal(int signal_number) const;
  // Sends SIGKILL to the child's whole process group while the child has not been reaped.
  void KillGroup();
  // Exit status once the process has ended within `timeout`; empty while it still runs.
  // A process ended by a signal reports 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& StdoutPath() const { return m_stdout_path; }
  const std::string& StderrPath() const { return m_stderr_path; }
  // Waits until standard output contains `text`.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  int m_pid = -1;
  std::optional<int> m_status;
  std::string m_stdout_path;
  std::string m_stderr_path;
};

// Splits text into lines, dropping the line ends.
std::vector<std::string> Lines(const std::string& text);

// A description of an exit status as Wait() reports it: "exit status 3", "killed by signal 11
// (Segmentation fault)".
std::string DescribeStatus(int status);

// The last `max_lines` lines of text, for failure messages.
std::string Tail(const std::string& text, size_t max_lines = 40);

// A TCP port on the loopback interface that was free a moment ago (bound to port 0 and released).
// Another process may take it before the test binds it: callers retry with a fresh port when the
// bind fails.
unsigned short FreeLoopbackPort();

}  // namespace calm_nest::test
