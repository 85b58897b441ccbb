#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

// The server as an integrator installs it: `cmake --install` of this build tree into a staging
// root (DESTDIR, prefix /usr), then the installed launcher started from elsewhere with --workdir
// and --modules, and a read relayed through the installed tools.
namespace calm_nest::test {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;
constexpr auto kStopTimeout = 20s;
constexpr const char* kDeviceId = "00112233445566778899AABBCCDDEEFF";
constexpr const char* kPassword = "c2VjcmV0";
constexpr int kClientRefused = 102;  // calmnest-client: the device is not connected (yet)

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command, its output going to `output`; the exit status.
int RunShell(const std::string& command, const fs::path& output) {
  const int status = std::system((command + " >" + output.string() + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One staging install shared by the tests of this binary's process.
class InstalledTree : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_stage = new TempDir();
    const fs::path log = s_stage->Path() / "install.log";
    s_install_status =
        RunShell("DESTDIR=" + (s_stage->Path() / "root").string() + " " + CMAKE_COMMAND_PATH +
                     " --install " + CALMNEST_BINARY_DIR + " --prefix /usr --strip",
                 log);
    s_install_log = ReadFile(log);
  }
  static void TearDownTestSuite() {
    delete s_stage;
    s_stage = nullptr;
  }

  void SetUp() override { ASSERT_EQ(s_install_status, 0) << s_install_log; }

  static fs::path Usr() { return s_stage->Path() / "root" / "usr"; }

  // The libraries directly in `dir`.
  static std::set<std::string> FileNames(const fs::path& dir) {
    std::set<std::string> names;
    if (!fs::is_directory(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (fs::is_regular_file(entry.status()) && entry.path().extension() == ".so") {
        names.insert(entry.path().filename().string());
      }
    }
    return names;
  }

  static TempDir* s_stage;
  static int s_install_status;
  static std::string s_install_log;
};

TempDir* InstalledTree::s_stage = nullptr;
int InstalledTree::s_install_status = -1;
std::string InstalledTree::s_install_log;

TEST_F(InstalledTree, LaysOutProgramsLibrariesPluginsDataAndTheUnit) {
  for (const char* file :
       {"bin/launcher", "bin/calmnest-device", "bin/calmnest-client", "bin/calmnest-edge",
        "lib/calmnest/libcore.so.0", "lib/calmnest/liblogger.so.0",
        "lib/calmnest/connection_hub.so", "lib/calmnest/device_relay.so",
        "lib/calmnest/calmnest_protocol_handler.so", "lib/calmnest/client_adapter.so",
        "lib/calmnest/modbus_bridge.so", "lib/calmnest/network.so", "lib/calmnest/data_store.so",
        "lib/calmnest/sqlite.so", "lib/calmnest/console_view.so", "lib/calmnest/self_check.so",
        "share/calmnest/create_db.sql", "share/calmnest/settings.ini",
        "share/calmnest/web/index.html", "share/calmnest/web/status.js",
        "share/calmnest/web/status.css", "share/calmnest/web/favicon.svg",
        "lib/systemd/system/calmnest.service"}) {
    EXPECT_TRUE(fs::exists(Usr() / file)) << file;
  }
  for (const char* program : {"bin/launcher", "bin/calmnest-client"}) {
    EXPECT_NE(fs::status(Usr() / program).permissions() & fs::owner_exe, 0) << program;
  }

  // Every product plug-in of the build is installed, so plug-ins added later need no install
  // rule of their own; the test-only ones are not.
  const std::set<std::string> installed = FileNames(Usr() / "lib/calmnest");
  for (const std::string& plugin : FileNames(fs::path(CALMNEST_MODULES_DIR))) {
    EXPECT_EQ(installed.count(plugin), 1u) << plugin << " is not installed";
  }
  for (const std::string& test_plugin : FileNames(fs::path(CALMNEST_TEST_MODULES_DIR))) {
    EXPECT_EQ(installed.count(test_plugin), 0u) << test_plugin << " must not be installed";
  }
  // The launcher loads every "*.so" of its plug-in directory; the core and the logger must not
  // look like plug-ins there, and nothing is installed for building against them.
  for (const char* not_there : {"libcore.so", "liblogger.so"}) {
    EXPECT_EQ(installed.count(not_there), 0u) << not_there;
  }
  EXPECT_FALSE(fs::exists(Usr() / "include"));

  const std::string unit = ReadFile(Usr() / "lib/systemd/system/calmnest.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/launcher --workdir /var/lib/calmnest --modules "
                      "/usr/lib/calmnest\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(ReadFile(Usr() / "share/calmnest/create_db.sql"),
            ReadFile(fs::path(CALMNEST_SOURCE_DIR) / "database/create_db.sql"));
  EXPECT_EQ(ReadFile(Usr() / "share/calmnest/web/status.js"),
            ReadFile(fs::path(CALMNEST_SOURCE_DIR) / "platform/rest_api/web/status.js"));
}

// systemd accepts the installed unit: every key known, the hardening valid, the program there. The
// unit names /usr, so the copy checked here points into the staging root instead.
TEST_F(InstalledTree, SystemdAcceptsTheUnit) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd is absent here (no systemd-analyze); the unit is not verified";
  }
  std::string unit = ReadFile(Usr() / "lib/systemd/system/calmnest.service");
  const std::string program = "ExecStart=/usr/bin/launcher ";
  const size_t at = unit.find(program);
  ASSERT_NE(at, std::string::npos) << unit;
  unit.replace(at, program.size(), "ExecStart=" + (Usr() / "bin/launcher").string() + " ");
  TempDir check;
  check.Write("calmnest.service", unit);
  const fs::path out = check.Path() / "verify.txt";
  const int status =
      RunShell("systemd-analyze verify " + (check.Path() / "calmnest.service").string(), out);
  const std::string said = ReadFile(out);
  EXPECT_EQ(status, 0) << said;
  // Unknown keys and bad values are only warnings, named after the unit.
  EXPECT_EQ(said.find("calmnest.service"), std::string::npos) << said;
}

// The installed launcher and core find their libraries next to themselves, not in the build tree.
TEST_F(InstalledTree, InstalledProgramsFindTheInstalledLibraries) {
  const fs::path out = s_stage->Path() / "ldd.txt";
  ASSERT_EQ(RunShell("env -u LD_LIBRARY_PATH ldd " + (Usr() / "bin/launcher").string(), out), 0);
  const std::string ldd = ReadFile(out);
  // Lines read "libcore.so.0 => /path/to/libcore.so.0 (0x...)".
  for (const char* library : {"libcore.so.0", "liblogger.so.0"}) {
    const size_t line = ldd.find(std::string(library) + " => ");
    ASSERT_NE(line, std::string::npos) << library << "\n" << ldd;
    const size_t path = ldd.find("=> ", line) + 3;
    const fs::path found = ldd.substr(path, ldd.find(" (", path) - path);
    EXPECT_EQ(fs::canonical(found), fs::canonical(Usr() / "lib/calmnest" / library)) << ldd;
  }
  EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;
  EXPECT_EQ(ldd.find(CALMNEST_BINARY_DIR), std::string::npos) << ldd;

  TempDir elsewhere;
  ChildProcess version((Usr() / "bin/launcher").string(), {"--version"}, elsewhere.Path().string());
  const auto status = version.Wait(kWait);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << version.Stderr();
  EXPECT_EQ(version.Stdout(), std::string("calmnest ") + CALMNEST_VERSION + "\n");
}

TEST_F(InstalledTree, InstalledServerRelaysAReadBetweenTheInstalledTools) {
  TempDir work;
  const unsigned device_port = FreeLoopbackPort();
  const unsigned client_port = FreeLoopbackPort();
  const unsigned device_tls_port = FreeLoopbackPort();
  const unsigned client_tls_port = FreeLoopbackPort();
  work.Write("settings.ini", "[General]\nDEVICE_PORT=" + std::to_string(device_port) +
                                 "\nCLIENT_PORT=" + std::to_string(client_port) +
                                 "\nDEVICE_SSL_PORT=" + std::to_string(device_tls_port) +
                                 "\nCLIENT_SSL_PORT=" + std::to_string(client_tls_port) +
                                 "\nAUTH_TIMEOUT_SEC=10\nGUI_UPDATE_PERIOD=1\n"
                                 "[SelfCheck]\nHTTP_PORT=0\n"
                                 "[Logger]\nMIN_LOG_LEVEL=TRACE\nMAX_LOG_SIZE_MB=10\n"
                                 "[Network]\nBIND_ADDRESS=127.0.0.1\n");
  fs::create_directories(work.Path() / "database");
  fs::copy_file(Usr() / "share/calmnest/create_db.sql", work.Path() / "database/create_db.sql");

  // Started from a directory of its own that holds nothing of the server.
  TempDir elsewhere;
  ChildProcess launcher(
      (Usr() / "bin/launcher").string(),
      {"--workdir", work.Path().string(), "--modules", (Usr() / "lib/calmnest").string()},
      elsewhere.Path().string());
  const std::string ready = "Запущен сервер на порту " + std::to_string(client_tls_port);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (work.Read("logs/log.txt").find(ready) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && launcher.Running()) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(work.Read("logs/log.txt").find(ready), std::string::npos)
      << launcher.Stdout() << launcher.Stderr();

  // Each child keeps its output files in its own working directory.
  TempDir device_dir;
  ChildProcess device(
      (Usr() / "bin/calmnest-device").string(),
      {"--port", std::to_string(device_port), "--id", kDeviceId, "--password", kPassword},
      device_dir.Path().string());

  // The client is refused until the device has been admitted; then it reads registers 100..102,
  // which the simulator fills with their own addresses.
  std::string answer;
  int client_status = kClientRefused;
  while (client_status == kClientRefused && std::chrono::steady_clock::now() < deadline + kWait) {
    const fs::path out = elsewhere.Path() / "client.txt";
    client_status = RunShell((Usr() / "bin/calmnest-client").string() + " --port " +
                                 std::to_string(client_port) + " --device " + kDeviceId +
                                 " --password " + kPassword + " --read 100:3",
                             out);
    answer = ReadFile(out);
    if (client_status == kClientRefused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(client_status, 0) << answer;
  for (const char* row :
       {"    100    100  0x0064", "    101    101  0x0065", "    102    102  0x0066"}) {
    EXPECT_NE(answer.find(row), std::string::npos) << row << "\n" << answer;
  }

  device.Signal(SIGINT);
  EXPECT_TRUE(device.Wait(kStopTimeout).has_value());
  launcher.Signal(SIGINT);
  const auto status = launcher.Wait(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << "launcher did not stop:\n" << launcher.Stdout();
  EXPECT_EQ(*status, 0);

  const std::string out = launcher.Stdout();
  EXPECT_NE(
      out.find("Search for modules in the directory \"" + (Usr() / "lib/calmnest").string() + "\""),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Module connection_hub loaded\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error while loading the library"), std::string::npos) << out;
  // Standard output is a file here, so the dashboard stays off although a period is set.
  EXPECT_EQ(out.find("v0.6_w"), std::string::npos) << out;
  EXPECT_NE(work.Read("logs/log.txt").find("GUI_WITHOUT_TERMINAL"), std::string::npos);
  EXPECT_TRUE(fs::exists(work.Path() / "database/app_db.db"));
  EXPECT_FALSE(fs::exists(elsewhere.Path() / "logs"));
}

}  // namespace
}  // namespace calm_nest::test
