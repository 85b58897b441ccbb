#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace calm_nest::test {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded CI machine, short enough to catch a shutdown that hangs.
constexpr auto kStopTimeout = 20s;

class LauncherTest : public testing::Test {
 protected:
  // A server refuses to start without its settings file; a test that needs keys writes its own.
  LauncherTest() { m_dir.Write("settings.ini", ""); }

  // Copies each named library into "modules" under the test directory, so "throwing_hub" becomes
  // modules/throwing_hub.so. Call it before StartLauncher. copy_file without options throws if the
  // target exists, so a name may be given only once.
  void InstallPlugins(const std::vector<std::string>& targets) {
    fs::create_directories(m_dir.Path() / "modules");
    for (const auto& target : targets) {
      fs::copy_file(fs::path(CALMNEST_TEST_MODULES_DIR) / (target + ".so"),
                    m_dir.Path() / "modules" / (target + ".so"));
    }
  }

  // Passes no options, so the launcher has to find settings and plug-ins through the directory it
  // starts in.
  ChildProcess StartLauncher() { return ChildProcess(LAUNCHER_PATH, {}, m_dir.Path().string()); }

  // GoogleTest builds a new fixture for each test, so no logs or plug-ins carry over. It also
  // outlives the ChildProcess locals of the test body.
  TempDir m_dir;
};

struct SignalCase {
  int signal_number;
  const char* printed;
};

class LauncherSignalTest : public LauncherTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(LauncherSignalTest, StopsCleanlyOnSignal) {
  // TRACE is needed because the log is searched for a "[TRACE]" entry below.
  m_dir.Write("settings.ini", "[Logger]\nMIN_LOG_LEVEL=TRACE\nMAX_LOG_SIZE_MB=1\n");
  ChildProcess launcher = StartLauncher();
  // No plug-ins are installed, so this failure is expected and the launcher keeps running after
  // it. Waiting for it keeps the signal from cutting short the loading steps checked in the log.
  ASSERT_TRUE(launcher.WaitForOutput("Failed to create a startup module")) << launcher.Stdout();
  launcher.Signal(GetParam().signal_number);
  const auto status = launcher.Wait(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << "launcher did not stop:\n" << launcher.Stdout();
  EXPECT_EQ(*status, 0);

  const std::vector<std::string> lines = Lines(launcher.Stdout());
  // Guards the index below: with a single line, size() - 2 would wrap round to a huge unsigned
  // value.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Stopping the logger");
  EXPECT_EQ(lines.back(), "Stopped");
  const std::string out = launcher.Stdout();
  // The closing newline pins the whole number, so an expected "2" cannot match the start of a
  // longer one.
  const size_t caught = out.find(std::string("Перехвачен сигнал ") + GetParam().printed + "\n");
  ASSERT_NE(caught, std::string::npos) << out;
  EXPECT_LT(caught, out.find("Stopping the modules"));
  // rfind limited to position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(out.rfind("Loading the config", 0), 0u);

  const std::string log = m_dir.Read("logs/log.txt");
  for (const char* expected : {"[TRACE]", "Start of work streams", "Loading libraries", "[ERROR]",
                               "Failed to create a startup module", "Unloading libraries",
                               "Successfully completed.", "Stopping the logger."}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, LauncherSignalTest,
                         testing::Values(SignalCase{SIGINT, "2"}, SignalCase{SIGTERM, "15"}),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                           // Test name suffixes must be unique and free of spaces; SIGINT gives
                           // "Interrupt".
                           return std::string(info.param.signal_number == SIGINT ? "Interrupt"
                                                                                 : "Terminate");
                         });

// Plug-ins that leave timers running and a view nobody stops must not keep the process alive.
TEST_F(LauncherTest, StopsWithPluginsThatLeaveTimersRunning) {
  InstallPlugins({"probe_provider", "probe_consumer"});
  ChildProcess launcher = StartLauncher();
  ASSERT_TRUE(launcher.WaitForOutput("GUI Launched")) << launcher.Stdout();
  launcher.Signal(SIGINT);
  const auto status = launcher.Wait(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << "launcher did not stop:\n" << launcher.Stdout();
  EXPECT_EQ(*status, 0);
  const std::string out = launcher.Stdout();
  EXPECT_NE(out.find("Stopping the starter module\n"), std::string::npos);
  EXPECT_NE(out.find("Stopping the module probe_consumer\n"), std::string::npos);
  EXPECT_NE(out.find("Stopped\n"), std::string::npos);
}

// An exception from plug-in code reaches main's catch-all: reported without a newline, status 0.
TEST_F(LauncherTest, ExceptionFromAPluginIsReportedAndExitIsZero) {
  InstallPlugins({"throwing_hub"});
  ChildProcess launcher = StartLauncher();
  // No signal is sent here: the launcher has to end by itself.
  const auto status = launcher.Wait(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << launcher.Stdout();
  EXPECT_EQ(*status, 0);
  const std::string out = launcher.Stdout();
  const std::string marker = " Произошло неизвестное исключение (unknown exception) ";
  const size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  // The diagnostic text ends with its own line end; the launcher adds nothing after it.
  const std::string what = "std::exception::what: hub refused to start: boom\n";
  // Without this check a shorter output would make the subtraction wrap and substr throw
  // std::out_of_range.
  ASSERT_GE(out.size(), what.size());
  EXPECT_EQ(out.substr(out.size() - what.size()), what) << out;
}

struct OptionsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out;  // a fragment of standard output ("" for nothing at all)
  const char* err;  // a fragment of standard error ("" for nothing at all)
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const OptionsCase& param, std::ostream* out) { *out << param.name; }

class LauncherOptionsTest : public LauncherTest, public testing::WithParamInterface<OptionsCase> {};

// Options that print or are refused end the process before the core is built: nothing is loaded,
// no log is written.
TEST_P(LauncherOptionsTest, PrintsOrRefusesWithoutStarting) {
  const OptionsCase& param = GetParam();
  ChildProcess launcher(LAUNCHER_PATH, param.args, m_dir.Path().string());
  const auto status = launcher.Wait(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << launcher.Stdout();
  EXPECT_EQ(*status, param.status);
  const std::string out = launcher.Stdout();
  const std::string err = launcher.Stderr();
  // An empty fragment needs an exact comparison, since find("") succeeds at position 0 of any
  // text.
  if (*param.out == '\0') {
    EXPECT_EQ(out, "");
  } else {
    EXPECT_NE(out.find(param.out), std::string::npos) << out;
  }
  if (*param.err == '\0') {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_NE(err.find(param.err), std::string::npos) << err;
  }
  EXPECT_EQ(out.find("Loading the config"), std::string::npos);
  EXPECT_FALSE(fs::exists(m_dir.Path() / "logs"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherOptionsTest,
    testing::Values(
        OptionsCase{"Version", {"--version"}, 0, "calmnest 0.", ""},
        OptionsCase{"Help",
                    {"--help"},
                    0,
                    "Usage: launcher [--workdir DIR] [--modules DIR] [--check-config]\n",
                    ""},
        OptionsCase{
            "Unknown", {"--port", "503"}, 2, "", "launcher: unknown option --port\nUsage: "},
        OptionsCase{"Stray", {"run"}, 2, "", "unexpected argument run"},
        OptionsCase{"MissingWorkdir", {"--workdir", "no/such/dir"}, 1, "", "no/such/dir"}),
    [](const testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

// --workdir and --modules: settings, logs and plug-ins come from the directories named, whatever
// the directory the process was started in.
TEST_F(LauncherTest, WorkdirAndModulesOptionsReplaceTheCurrentDirectory) {
  // Settings, plug-ins and the starting directory are kept in three separate places, so the log's
  // location shows which one was used.
  TempDir work;
  TempDir plugins;
  work.Write("settings.ini", "[Logger]\nMIN_LOG_LEVEL=TRACE\nMAX_LOG_SIZE_MB=1\n");
  fs::copy_file(fs::path(CALMNEST_TEST_MODULES_DIR) / "probe_provider.so",
                plugins.Path() / "probe_provider.so");
  // Covers both spellings of an option: the value as a separate argument and joined with "=".
  ChildProcess launcher(LAUNCHER_PATH,
                        {"--workdir", work.Path().string(), "--modules=" + plugins.Path().string()},
                        m_dir.Path().string());
  ASSERT_TRUE(launcher.WaitForOutput("Failed to create a startup module")) << launcher.Stdout();
  launcher.Signal(SIGTERM);
  const auto status = launcher.Wait(kStopTimeout);
  ASSERT_TRUE(status.has_value()) << "launcher did not stop:\n" << launcher.Stdout();
  EXPECT_EQ(*status, 0);
  EXPECT_NE(launcher.Stdout().find("Search for modules in the directory \"" +
                                   plugins.Path().string() + "\"\n"),
            std::string::npos)
      << launcher.Stdout();
  EXPECT_NE(work.Read("logs/log.txt").find("Module probe_provider loaded"), std::string::npos);
  EXPECT_FALSE(fs::exists(m_dir.Path() / "logs"));
}

}  // namespace
}  // namespace calm_nest::test
