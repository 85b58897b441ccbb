// The two programs as the end-to-end tests will run them: their exit codes and the lines they
// print, against the fake server and an in-process simulated device.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "calmnest_tool_lib/calmnest_client.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "child_process.h"
#include "fake_calmnest_server.h"
#include "in_process_core.h"
#include "temp_dir.h"
#include "tool_test_support.h"

namespace calm_nest::tools {
namespace {

using namespace std::chrono_literals;
using calm_nest::test::ChildProcess;
using calm_nest::test::TempDir;
using calm_nest::test::WaitUntil;
using test::ProgramRun;
using test::RunToEnd;

constexpr char kId[] = "0A0B0C0D-0E0F-1011-1213-141516171819";
// The "crlf" password file below spells this text out again, so the two have to change together.
constexpr char kPassword[] = "c2VjcmV0";
constexpr auto kWait = 20s;

// Each test gets its own fake server with one simulated device already connected, and runs the
// client program as a child process against it. GoogleTest builds a new fixture per test, so a
// changed pacing limit, swallowed requests or written registers do not carry over to the next one.
class ClientProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceSimulatorSettings settings;
    settings.endpoint.port = m_server.DevicePort();
    settings.first_id = *ParseDeviceId(kId);
    settings.password = *MakePasswordField(kPassword);
    m_simulator = std::make_unique<DeviceSimulator>(settings);
    m_simulator->Start();
    // The client must not run before the server has the device, because a request for an absent
    // device ends in 102 whatever the test wanted to see. A fatal failure here also skips the test
    // body.
    ASSERT_TRUE(WaitUntil([&] { return m_server.ConnectedDevices() == 1; }, kWait));
  }

  // The password always goes in, so cases that need another device, another port or no password on
  // the command line build their whole list themselves.
  std::vector<std::string> Args(std::vector<std::string> extra,
                                const std::string& password = kPassword) const {
    std::vector<std::string> args{
        "--port", std::to_string(m_server.ClientPort()), "--device", kId, "--password", password};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  test::FakeCalmnestServer m_server;
  // Declared after the server and so destroyed before it: the device goes away while the server it
  // is connected to still exists.
  std::unique_ptr<DeviceSimulator> m_simulator;
};

TEST_F(ClientProgram, ExitCodesNameTheOutcome) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The expected exit status: 0 when answered, 2 for arguments or files the program cannot use,
    // 3 when no connection comes about, and 101 or 102 when the server refuses.
    int status;
  };
  const std::string closed_port = std::to_string(calm_nest::test::FreeLoopbackPort());
  TempDir dir;
  const auto file_with = [&](const std::string& name, const std::string& content) {
    const std::string path = (dir.Path() / name).string();
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is handed out. Binary mode keeps CR LF exactly as given.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  // Args() does not fit here: it would add --password as well, and giving both is itself a usage
  // error, as a case below checks.
  const auto password_file_args = [&](const std::string& path) {
    return std::vector<std::string>{"--port",          std::to_string(m_server.ClientPort()),
                                    "--device",        kId,
                                    "--password-file", path,
                                    "--read",          "0:1"};
  };
  const std::vector<Case> cases{
      // The file's first line is the password; a CR LF line end is not part of it.
      {"password from a file", password_file_args(file_with("crlf", "c2VjcmV0\r\nignored\n")), 0},
      {"wrong password from a file", password_file_args(file_with("wrong", "d3Jvbmc=\n")), 101},
      {"empty password file", password_file_args(file_with("empty", "\n")), 2},
      {"missing password file", password_file_args((dir.Path() / "absent").string()), 2},
      {"password and password file",
       Args({"--password-file", file_with("both", "x"), "--read", "0:1"}), 2},
      {"no arguments", {}, 2},
      {"read of no registers", Args({"--read", "0:0"}), 2},
      {"nothing to do", Args({}), 2},
      {"password too long", Args({"--read", "0:1"}, std::string(37, 'A')), 2},
      {"unreadable CA file", Args({"--tls", "--ca", "/nonexistent/ca.pem", "--read", "0:1"}), 2},
      {"nobody listens",
       {"--port", closed_port, "--device", kId, "--password", kPassword, "--read", "0:1"},
       3},
      {"wrong password", Args({"--read", "0:1"}, "d3Jvbmc="), 101},
      {"unknown device",
       {"--port", std::to_string(m_server.ClientPort()), "--device",
        "ffffffffffffffffffffffffffffffff", "--password", kPassword, "--read", "0:1"},
       102},
      {"answered", Args({"--read", "0:1"}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunToEnd(CALMNEST_CLIENT_PATH, c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
  }
}

// A 102 names its cause as far as the server's answer tells it.
TEST_F(ClientProgram, AnAnswer102SaysWhy) {
  // A read of 10 registers exceeds this limit of 5 but stays far below the default of 700. The
  // client therefore cannot put the refusal down to the size of the read and has to print the
  // wider explanation. The other case asks for 701, just one above the default.
  constexpr size_t kSmallLimit = 5;
  struct Case {
    const char* name;
    size_t limit;  // of the fake server's pacing
    std::string read;
    std::string line;
  };
  const std::vector<Case> cases{
      {"beyond MAX_REGS_FOR_REQ", kDefaultMaxRegsForReq, "0:701",
       "read 0:701: answered 102, too many registers for one read (the server's limit is "
       "MAX_REGS_FOR_REQ, 700 by default)\n"},
      {"refused within it", kSmallLimit, "0:10",
       "read 0:10: answered 102, the server refused this request: its pacing is full or too many "
       "requests wait for the device (or the device left while the request waited)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_server.SetMaxRegistersPerRead(c.limit);
    const ProgramRun run = RunToEnd(CALMNEST_CLIENT_PATH, Args({"--read", c.read}));
    EXPECT_EQ(run.status, 102) << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out;
    // The device is connected during both cases, so the explanation must not say that it is away.
    EXPECT_EQ(run.out.find("away"), std::string::npos) << run.out;
  }
  // Without its device the server refuses the authentication itself.
  m_simulator->Stop();
  // Until the server has noticed the departure, it could still accept the authentication and
  // refuse only the read, which gives the other message.
  ASSERT_TRUE(WaitUntil([&] { return m_server.ConnectedDevices() == 0; }, kWait));
  // The same oversized read as in the first case, but the refusal now comes before any read is
  // sent, so the reason is expected on stderr and not in the read's line on stdout.
  const ProgramRun absent = RunToEnd(CALMNEST_CLIENT_PATH, Args({"--read", "0:701"}));
  EXPECT_EQ(absent.status, 102) << absent.out << absent.err;
  EXPECT_NE(absent.err.find(" not connected or not a Calmnest device\n"), std::string::npos)
      << absent.err;
}

TEST_F(ClientProgram, UnansweredRequestExitsWithTheTimeoutCode) {
  m_server.SetSwallowRequests(true);
  // The 200 ms time-out lies far below the 20 s limit of RunToEnd, which would report -1 for a
  // program that hangs.
  const ProgramRun run =
      RunToEnd(CALMNEST_CLIENT_PATH, Args({"--read", "0:1", "--timeout-ms", "200"}));
  EXPECT_EQ(run.status, 4) << run.out << run.err;
}

TEST_F(ClientProgram, PrintsWrittenAndReadRegistersAsATable) {
  // The read covers registers 10 to 12. Only 11 is written, and 0xBEEF is 48879; its neighbours
  // still hold their own addresses, which shows that the write touched nothing else.
  const ProgramRun run =
      RunToEnd(CALMNEST_CLIENT_PATH, Args({"--write", "11=0xBEEF", "--read", "10:3"}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto lines = calm_nest::test::Lines(run.out);
  // Compares whole lines, so the column widths and padding are checked too.
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("address  value     hex")) << run.out;
  EXPECT_TRUE(has("     10     10  0x000A")) << run.out;
  EXPECT_TRUE(has("     11  48879  0xBEEF")) << run.out;
  EXPECT_TRUE(has("     12     12  0x000C")) << run.out;
}

TEST_F(ClientProgram, LoadRunPrintsItsCounts) {
  const ProgramRun run =
      RunToEnd(CALMNEST_CLIENT_PATH, Args({"--read", "0:5", "--repeat", "30", "--inflight", "3"}));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("requests sent     30\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("answered          30\n"), std::string::npos) << run.out;
  // Latencies differ from run to run, so only the label is compared.
  EXPECT_NE(run.out.find("latency ms        p50 "), std::string::npos) << run.out;
}

TEST(DeviceProgram, ConnectsAndStopsCleanlyOnSignals) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    test::FakeCalmnestServer server;
    TempDir dir;
    ChildProcess device(CALMNEST_DEVICE_PATH,
                        {"--port", std::to_string(server.DevicePort()), "--id", kId, "--password",
                         kPassword, "--devices", "2"},
                        dir.Path().string());
    ASSERT_TRUE(device.WaitForOutput("device 1 ", kWait)) << device.Stdout() << device.Stderr();
    ASSERT_TRUE(device.WaitForOutput("authentication sent", kWait)) << device.Stdout();
    // Both connections must be up before the signal, so that the program has to end while its
    // devices are in use.
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectedDevices() == 2; }, kWait));
    device.Signal(signal_number);
    // Status 0 means the program handled the signal and left by itself instead of being killed by
    // it.
    EXPECT_EQ(device.Wait(kWait), 0) << device.Stdout() << device.Stderr();
  }
}

TEST(DeviceProgram, WithoutReconnectionALostConnectionEndsTheProgram) {
  test::FakeCalmnestServer server;
  TempDir dir;
  ChildProcess device(CALMNEST_DEVICE_PATH,
                      {"--port", std::to_string(server.DevicePort()), "--id", kId, "--password",
                       kPassword, "--no-reconnect"},
                      dir.Path().string());
  // Dropping earlier would find no connection to cut, and the program would simply go on to
  // connect.
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectedDevices() == 1; }, kWait));
  server.DropDevices();
  EXPECT_EQ(device.Wait(kWait), 3) << device.Stdout() << device.Stderr();
}

TEST(DeviceProgram, UsageErrors) {
  const std::vector<std::vector<std::string>> cases{
      {},
      {"--port", "1", "--id", "00000000-0000-0000-0000-000000000000", "--password", "x"},
      {"--port", "1", "--id", kId},
      {"--port", "1", "--id", kId, "--password", "x", "--devices", "0"},
      // Ids count up in the bytes the short label is made of (0, 4, 8, 12): the next id is zero.
      {"--port", "1", "--id", "ff000000ff000000ff000000ff000000", "--password", "x", "--devices",
       "2"},
      {"--port", "1", "--id", kId, "--password", "x", "--init", "sometimes"},
  };
  // Status 2 must come from checking the arguments alone: no case starts a server for the program
  // to reach.
  for (const auto& args : cases) {
    const ProgramRun run = RunToEnd(CALMNEST_DEVICE_PATH, args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
  }
}

}  // namespace
}  // namespace calm_nest::tools
