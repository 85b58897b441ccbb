#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace calm_nest::test {

// A program started by a test in a working directory of its choosing, with standard output and
// error going to files there. The test owns the process: it is stopped by its pid only (SIGKILL on
// destruction if still running), never by name.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& working_dir);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int Pid() const { return m_pid; }
  void Signal(int signal_number) const;
  // Exit status once the process has ended within `timeout`; empty while it still runs.
  // A process ended by a signal reports 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Stdout() const;
  std::string Stderr() const;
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

// A TCP port on the loopback interface that was free a moment ago (bound to port 0 and released).
unsigned short FreeLoopbackPort();

}  // namespace calm_nest::test
