#include "child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace calm_nest::test {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The counter is shared by all programs this process starts, so repeated runs keep separate files:
// "/bin/tool" in "/tmp/w" may give "/tmp/w/tool.1", and the next start ends in ".2".
std::string OutputPrefix(const std::string& program, const std::string& working_dir) {
  static std::atomic<unsigned> sequence{0};
  const size_t slash = program.find_last_of('/');
  const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  return working_dir + "/" + name + "." + std::to_string(++sequence);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& working_dir, StandardOutput output) {
  const std::string prefix = OutputPrefix(program, working_dir);
  m_stdout_path = prefix + ".stdout.txt";
  m_stderr_path = prefix + ".stderr.txt";
  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int stdout_pipe[2] = {-1, -1};
  if (output == StandardOutput::kClosedPipe && ::pipe2(stdout_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = ::getpid();
  m_pid = ::fork();
  if (m_pid < 0) throw std::runtime_error("fork failed");
  if (m_pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    if (::chdir(working_dir.c_str()) != 0) ::_exit(127);
    const int out = ::open(m_stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    const int err = ::open(m_stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(stdout_pipe[1] >= 0 ? stdout_pipe[1] : out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (stdout_pipe[1] >= 0) ::signal(SIGPIPE, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  // The reader goes before the child writes anything; the child keeps the only write end.
  for (const int end : stdout_pipe) {
    if (end >= 0) ::close(end);
  }
  // Both sides set the group, so it exists whichever runs first.
  ::setpgid(m_pid, m_pid);
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    KillGroup();
    Wait(std::chrono::seconds(10));
  }
}

// Reaches the child alone, not its group. Once the child is reaped this does nothing, as the pid
// may belong to another process.
void ChildProcess::Signal(int signal_number) const {
  if (m_pid > 0 && !m_status) ::kill(m_pid, signal_number);
}

void ChildProcess::KillGroup() {
  // Until the child is reaped its pid (and so its group id) cannot be reused.
  if (m_pid > 0 && !m_status) ::kill(-m_pid, SIGKILL);
}

// Looks at least once even with a zero timeout, because the deadline is tested after the look. An
// empty result means that no exit was seen in time or waitid failed; a stored status is returned
// at once by later calls.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!m_status) {
    siginfo_t info{};
    // Looks without reaping, so the group can still be addressed by the child's pid.
    const int result =
        ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // With WNOHANG, waitid also returns 0 when nothing has exited; si_pid then stays zero, so the
    // pid comparison tells the cases apart.
    if (result == 0 && info.si_pid == m_pid) {
      ::kill(-m_pid, SIGKILL);  // whatever the child left behind in its group
      int status = 0;
      ::waitpid(m_pid, &status, 0);
      // Exit code 3 is stored as 3, death by signal 9 as 128 + 9 = 137.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (result < 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return m_status;
}

bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

std::string ChildProcess::Stdout() const { return ReadFile(m_stdout_path); }
std::string ChildProcess::Stderr() const { return ReadFile(m_stderr_path); }

// Searches the whole file each time, so text printed before the call counts too. It does not check
// whether the child is alive: one that exits without printing the text uses up the timeout.
bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Stdout().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Blank lines are kept, but a final newline adds no extra entry: "a\r\n\nb\n" gives "a", "" and
// "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string DescribeStatus(int status) {
  if (status > 128) {
    const char* name = ::strsignal(status - 128);
    return "killed by signal " + std::to_string(status - 128) + " (" + (name ? name : "?") + ")";
  }
  return "exit status " + std::to_string(status);
}

std::string Tail(const std::string& text, size_t max_lines) {
  const std::vector<std::string> lines = Lines(text);
  std::string tail;
  // Comparing first keeps the unsigned subtraction from wrapping: 5 lines with a limit of 2 start
  // at index 3, 2 lines with a limit of 5 at 0.
  for (size_t i = lines.size() > max_lines ? lines.size() - max_lines : 0; i < lines.size(); ++i)
    tail += lines[i] + "\n";
  return tail;
}

namespace {

// Whether the port can be bound on the loopback interface right now; port 0 asks the kernel for
// one and reports it back.
bool TryBind(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof(address);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  // For port 0 getsockname has filled in the kernel's choice. On failure the caller's value stays
  // as it was.
  if (bound) port = ntohs(address.sin_port);
  return bound;
}

// The lowest port the kernel hands to outgoing connections; ports below it are never taken by a
// client socket between our check and the server's bind.
unsigned LowestEphemeralPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  in >> low;
  // Stays 0 if the file cannot be read, which sends FreeLoopbackPort to its fallback.
  return low;
}

}  // namespace

unsigned short FreeLoopbackPort() {
  static std::mutex mutex;
  // Entries are never removed, so one process does not get the same port twice, even after its
  // first user has finished.
  static std::set<unsigned short> handed_out;  // guarded by mutex
  static std::mt19937 random{std::random_device{}()};
  constexpr unsigned kLowest = 10000;
  std::lock_guard lock(mutex);
  const unsigned ephemeral = LowestEphemeralPort();
  // With a lower bound of 32768 the pick is from 10000 to 32767. A bound of 11000 or less leaves
  // too small or even an inverted range, so the kernel chooses instead.
  if (ephemeral > kLowest + 1000) {
    std::uniform_int_distribution<unsigned> pick(kLowest, ephemeral - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      unsigned short port = static_cast<unsigned short>(pick(random));
      if (handed_out.count(port) == 0 && TryBind(port)) {
        handed_out.insert(port);
        return port;
      }
    }
  }
  for (int attempt = 0; attempt < 200; ++attempt) {
    unsigned short port = 0;
    // The kernel may offer a port that was already handed out; the failed insert then leads to
    // another attempt.
    if (TryBind(port) && handed_out.insert(port).second) return port;
  }
  throw std::runtime_error("cannot find a free port");
}

}  // namespace calm_nest::test
