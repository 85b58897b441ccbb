// The launcher as a service manager runs it: a standard output nobody reads any more, a start
// that cannot succeed, a hang-up. All with the real plug-ins over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "e2e_server.h"
#include "temp_dir.h"

namespace calm_nest::test {
namespace {

namespace fs = boost::filesystem;

constexpr char kStandardOutputGone[] = "standard output is gone";
constexpr char kStartFailed[] = "The server did not start; stopping with exit status";
constexpr int kExitStartFailed = 3;
constexpr size_t kReceiveChunk = 4096;

// A socket of the test's own, closed with the object.
class Socket {
 public:
  Socket() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Socket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int Fd() const { return m_fd; }

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

 private:
  int m_fd;
};

// One HTTP/1.1 GET of "/" with "Connection: close": the whole answer, or nothing when the server
// could not be reached.
std::optional<std::string> HttpGet(uint16_t port) {
  Socket socket;
  const sockaddr_in address = Socket::Loopback(port);
  if (socket.Fd() < 0 ||
      ::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return std::nullopt;
  }
  timeval limit{static_cast<time_t>(kE2eWait.count()), 0};
  ::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  const std::string request =
      "GET /?probe=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(socket.Fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string answer;
  char buffer[kReceiveChunk];
  for (ssize_t got; (got = ::recv(socket.Fd(), buffer, sizeof(buffer), 0)) > 0;) {
    answer.append(buffer, static_cast<size_t>(got));
  }
  return answer;
}

// Standard output is a pipe whose reader went away before the launcher printed its first line:
// every print fails, the server runs on, answers the self-check (which prints the request) and
// stops cleanly on SIGTERM with its last lines in the log.
TEST(ProcessEndToEnd, StandardOutputWithoutAReaderNeitherStopsTheServerNorSpoilsItsStop) {
  ServerOptions options;
  options.stdout_reader_gone = true;
  Server server(options);
  ASSERT_TRUE(server.Running()) << server.Report();
  ASSERT_TRUE(server.WaitUntilReady()) << server.Report();

  const std::optional<std::string> answer = HttpGet(server.SelfCheckPort());
  ASSERT_TRUE(answer.has_value()) << server.Report();
  EXPECT_NE(answer->find("{some data}"), std::string::npos) << *answer;
  EXPECT_TRUE(server.Running()) << server.Report();

  const std::optional<int> status = server.Stop(SIGTERM);
  ASSERT_TRUE(status.has_value()) << "launcher did not stop:\n" << server.Report();
  EXPECT_EQ(*status, 0) << DescribeStatus(*status) << "\n" << server.Report();
  const std::string log = server.Log();
  EXPECT_NE(log.find(kStandardOutputGone), std::string::npos) << log;
  const std::vector<std::string> lines = Lines(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[lines.size() - 2].find("Successfully completed."), std::string::npos) << log;
  EXPECT_NE(lines.back().find("Stopping the logger."), std::string::npos) << log;
}

// SIGHUP with the REST API off (nothing installs a key-file reload): logged, and the server runs
// on until it is stopped as usual.
TEST(ProcessEndToEnd, HangUpWithoutTheRestApiIsLoggedAndIgnored) {
  Server server(ServerOptions{});
  ASSERT_TRUE(server.WaitUntilReady()) << server.Report();
  ASSERT_TRUE(server.WaitForLog("REST API off")) << server.Report();
  server.Launcher().Signal(SIGHUP);
  EXPECT_TRUE(server.WaitForLog("SIGHUP: nothing to re-read")) << server.Report();
  EXPECT_TRUE(server.Running()) << server.Report();
  // The destructor stops it and expects exit status 0.
}

// A start that cannot succeed: the launcher logs why and ends at once with a failure status, so
// that a service manager restarts it.
struct StartFailureCase {
  const char* name;
  // Lines of the [Network] and [General] sections and further sections; "{held}" stands for a
  // loopback port the test keeps listening on, "{free}" for one nothing listens on.
  const char* network;
  const char* general;
  const char* extra;
  const char* why;  // a fragment of the log line that says why
};

void PrintTo(const StartFailureCase& param, std::ostream* out) { *out << param.name; }

// A settings file with free loopback ports; "{held}" in the lines becomes `held`, "{free}" a
// port nothing listens on.
std::string TestSettings(std::string network, std::string general, std::string extra,
                         uint16_t held = 0) {
  if (general.find("DEVICE_PORT=") == std::string::npos) {
    general = "DEVICE_PORT=" + std::to_string(FreeLoopbackPort()) + "\n" + general;
  }
  std::string settings = "[General]\n" + general +
                         "CLIENT_PORT=" + std::to_string(FreeLoopbackPort()) +
                         "\nDEVICE_SSL_PORT=" + std::to_string(FreeLoopbackPort()) +
                         "\nCLIENT_SSL_PORT=" + std::to_string(FreeLoopbackPort()) +
                         "\n[SelfCheck]\nHTTP_PORT=" + std::to_string(FreeLoopbackPort()) +
                         "\n[Logger]\nMIN_LOG_LEVEL=TRACE\nMAX_LOG_SIZE_MB=10\n[Network]\n" +
                         network + "[RestApi]\nPORT=0\n" + extra;
  for (const auto& [marker, port] :
       {std::pair<std::string, uint16_t>{"{held}", held},
        std::pair<std::string, uint16_t>{"{free}", FreeLoopbackPort()}}) {
    for (size_t at = settings.find(marker); at != std::string::npos; at = settings.find(marker)) {
      settings.replace(at, marker.size(), std::to_string(port));
    }
  }
  return settings;
}

// A working directory like run/: the product plug-ins, the database script and a cluster key.
class WorkingDirTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory_symlink(CALMNEST_MODULES_DIR, m_dir.Path() / "modules");
    fs::create_directories(m_dir.Path() / "database");
    fs::copy_file(fs::path(CALMNEST_SOURCE_DIR) / "database" / "create_db.sql",
                  m_dir.Path() / "database" / "create_db.sql");
    m_dir.Write("cluster.key", std::string(32, 'k'));
    fs::permissions(m_dir.Path() / "cluster.key", fs::perms::owner_read | fs::perms::owner_write);
  }

  TempDir m_dir;
};

class StartFailureTest : public WorkingDirTest,
                         public testing::WithParamInterface<StartFailureCase> {
 protected:
  // Keeps 127.0.0.1:port listening for the test.
  uint16_t HoldPort() {
    const sockaddr_in any = Socket::Loopback(0);
    if (::bind(m_held.Fd(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0 ||
        ::listen(m_held.Fd(), 1) != 0) {
      return 0;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof(bound);
    ::getsockname(m_held.Fd(), reinterpret_cast<sockaddr*>(&bound), &size);
    return ntohs(bound.sin_port);
  }

  Socket m_held;
};

TEST_P(StartFailureTest, EndsAtOnceWithAFailureStatusAndSaysWhy) {
  const StartFailureCase& param = GetParam();
  const uint16_t held = HoldPort();
  ASSERT_NE(held, 0);
  const std::string settings = TestSettings(param.network, param.general, param.extra, held);
  m_dir.Write("settings.ini", settings);
  ChildProcess launcher(LAUNCHER_PATH, {}, m_dir.Path().string());
  const std::optional<int> status = launcher.Wait(kE2eStopTimeout);
  const std::string log =
      fs::exists(m_dir.Path() / "logs/log.txt") ? m_dir.Read("logs/log.txt") : std::string();
  ASSERT_TRUE(status.has_value()) << "the launcher runs on without serving:\n" << Tail(log);
  EXPECT_EQ(*status, kExitStartFailed) << DescribeStatus(*status) << "\n" << Tail(log);
  EXPECT_NE(log.find(param.why), std::string::npos) << Tail(log);
  EXPECT_NE(log.find("Failed to start the starter module"), std::string::npos) << Tail(log);
  EXPECT_NE(log.find(kStartFailed), std::string::npos) << Tail(log);
  // A clean stop all the same.
  EXPECT_NE(log.find("Stopping the logger."), std::string::npos) << Tail(log);
  EXPECT_EQ(launcher.Stdout().find("GUI Launched"), std::string::npos) << launcher.Stdout();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    testing::Values(StartFailureCase{"DevicePortTaken", "BIND_ADDRESS=127.0.0.1\n",
                                     "DEVICE_PORT={held}\n", "", "cannot listen on 127.0.0.1 port"},
                    // An address of the documentation range: no interface of this machine has it.
                    StartFailureCase{"BindAddressNotOfThisMachine", "BIND_ADDRESS=192.0.2.1\n", "",
                                     "", "cannot listen on 192.0.2.1 port"},
                    // A key without its certificate: the TLS device gate cannot open.
                    StartFailureCase{"TlsCertificateMissing",
                                     "BIND_ADDRESS=127.0.0.1\nTLS_CERT_FILE=tls/absent.crt\n"
                                     "TLS_KEY_FILE=settings.ini\n",
                                     "", "", "must both exist"},
                    StartFailureCase{"ClusterUnreachable", "BIND_ADDRESS=127.0.0.1\n", "",
                                     "[Cluster]\nNATS_URLS=nats://127.0.0.1:{free}\nNODE_NAME=a\n"
                                     "CLUSTER_KEY_FILE=cluster.key\nALLOW_INSECURE_NATS=1\n",
                                     "сервер не запущен"},
                    // Plain NATS and no credentials, not allowed: nothing is tried.
                    StartFailureCase{"ClusterOverPlainNats", "BIND_ADDRESS=127.0.0.1\n", "",
                                     "[Cluster]\nNATS_URLS=nats://127.0.0.1:{free}\nNODE_NAME=a\n"
                                     "CLUSTER_KEY_FILE=cluster.key\n",
                                     "must be tls:// addresses"},
                    StartFailureCase{"ClusterWithoutKey", "BIND_ADDRESS=127.0.0.1\n", "",
                                     "[Cluster]\nNATS_URLS=nats://127.0.0.1:{free}\nNODE_NAME=a\n",
                                     "CLUSTER_KEY_FILE is required"}),
    [](const testing::TestParamInfo<StartFailureCase>& info) {
      return std::string(info.param.name);
    });

// Settings that cannot be right stop the start before anything listens: a server on guessed
// values (the privileged default ports on every address) would be a failure reported as success.
struct SettingsCase {
  const char* name;
  std::string file;  // "-": no settings.ini at all
  const char* why;   // a fragment of the line that says why
};

class SettingsRefusalTest : public WorkingDirTest,
                            public testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsRefusalTest, StopsTheStartNamingTheLine) {
  const SettingsCase& param = GetParam();
  if (param.file != "-") m_dir.Write("settings.ini", param.file);
  ChildProcess launcher(LAUNCHER_PATH, {}, m_dir.Path().string());
  const std::optional<int> status = launcher.Wait(kE2eStopTimeout);
  const std::string log =
      fs::exists(m_dir.Path() / "logs/log.txt") ? m_dir.Read("logs/log.txt") : std::string();
  ASSERT_TRUE(status.has_value()) << "the launcher runs on:\n" << Tail(log);
  EXPECT_EQ(*status, kExitStartFailed) << DescribeStatus(*status) << "\n" << Tail(log);
  EXPECT_NE(launcher.Stdout().find(param.why), std::string::npos) << launcher.Stdout();
  EXPECT_NE(log.find("The settings have errors"), std::string::npos) << Tail(log);
  EXPECT_EQ(log.find("Launching module"), std::string::npos) << "plug-ins were started";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRefusalTest,
    testing::Values(
        SettingsCase{"NoFile", "-", "settings.ini: the file cannot be read"},
        SettingsCase{"RepeatedKey",
                     TestSettings("BIND_ADDRESS=127.0.0.1\n", "", "[Spare]\nA = 1\nA = 2\n"),
                     "[Spare] A again (first at line"},
        SettingsCase{"BadSelfCheckPort", "[SelfCheck]\nHTTP_PORT = 8443 ; the check\n",
                     "settings.ini:2: [SelfCheck] HTTP_PORT = 8443 ; the check: a whole number "
                     "from 0 to 65535 (comments take a line of their own)"},
        SettingsCase{"BadLogLevel", "[Logger]\nMIN_LOG_LEVEL = LOUD\n",
                     "settings.ini:2: [Logger] MIN_LOG_LEVEL = LOUD: one of DEBUG"}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return std::string(info.param.name); });

// --check-config reads the file with every plug-in's reader, starts nothing, and says what it
// found: each problem with its line, and the exit status an operator's script can test.
TEST(CheckConfigEndToEnd, PrintsEveryProblemWithItsLineAndExitsOneOnAnError) {
  TempDir dir;
  const std::string good = TestSettings("BIND_ADDRESS=127.0.0.1\n", "", "");
  dir.Write("settings.ini", "\xEF\xBB\xBF" + good);
  {
    ChildProcess check(LAUNCHER_PATH, {"--modules", CALMNEST_MODULES_DIR, "--check-config"},
                       dir.Path().string());
    const std::optional<int> status = check.Wait(kE2eStopTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << check.Stdout();
    EXPECT_NE(check.Stdout().find("settings.ini: 0 error(s), 0 warning(s)"), std::string::npos)
        << check.Stdout();
  }
  dir.Write("settings.ini", "[Genral]\nX = 1\n" + good + "[Spare]\nA = 1\nA = 2\n");
  ChildProcess check(LAUNCHER_PATH, {"--modules", CALMNEST_MODULES_DIR, "--check-config"},
                     dir.Path().string());
  const std::optional<int> status = check.Wait(kE2eStopTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << check.Stdout();
  const std::string out = check.Stdout();
  EXPECT_NE(out.find("settings.ini:1: unknown section [Genral] (did you mean [General]?)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Spare] A again"), std::string::npos) << out;
  EXPECT_NE(out.find("settings.ini: 1 error(s), 2 warning(s)"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir.Path() / "logs")) << "the check started the logger";
}

// The settings the project ships (the run/ directory's and the package's) pass the check.
TEST(CheckConfigEndToEnd, TheShippedSettingsHaveNoProblem) {
  for (const char* shipped : {"scripts/settings.ini", "packaging/settings.ini"}) {
    TempDir dir;
    fs::copy_file(fs::path(CALMNEST_SOURCE_DIR) / shipped, dir.Path() / "settings.ini");
    ChildProcess check(LAUNCHER_PATH, {"--modules", CALMNEST_MODULES_DIR, "--check-config"},
                       dir.Path().string());
    const std::optional<int> status = check.Wait(kE2eStopTimeout);
    ASSERT_TRUE(status.has_value()) << shipped;
    EXPECT_EQ(*status, 0) << shipped << "\n" << check.Stdout();
    EXPECT_NE(check.Stdout().find("0 error(s), 0 warning(s)"), std::string::npos)
        << shipped << "\n" << check.Stdout();
  }
}

}  // namespace
}  // namespace calm_nest::test
