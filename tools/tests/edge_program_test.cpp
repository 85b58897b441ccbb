// calmnest-edge as people run it: its exit codes and the lines it prints, against a scripted
// server device port and a scripted Modbus TCP device.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/wire_frames.h"
#include "child_process.h"
#include "scripted_listener.h"
#include "temp_dir.h"
#include "tool_test_support.h"

namespace calm_nest::tools {
namespace {

using namespace std::chrono_literals;
using calm_nest::test::ChildProcess;
using calm_nest::test::TempDir;
using test::ProgramRun;
using test::RunToEnd;
using test::ScriptedListener;

// Sixteen different byte values, 0x0A up to 0x19, so an id read from the wrong offset in the
// registration frame cannot compare equal to it.
constexpr char kId[] = "0A0B0C0D-0E0F-1011-1213-141516171819";
constexpr char kPassword[] = "bW9kYnVz";
// An upper limit for each wait on a socket, an output line or the process, not a fixed delay.
constexpr auto kWait = 20s;

// Builds a command line that is complete for the Modbus TCP mode. The extras go at the end, so a
// case can add a single wrong or conflicting option to an otherwise usable set.
std::vector<std::string> Args(uint16_t server_port, uint16_t device_port,
                              std::vector<std::string> extra = {}) {
  std::vector<std::string> args{
      "--port",        std::to_string(server_port), "--id", kId, "--password", kPassword,
      "--device-port", std::to_string(device_port)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(EdgeProgram, UsageErrorsExitWithTwo) {
  const uint16_t port = calm_nest::test::FreeLoopbackPort();
  // The checks below look only at the exit code and the message prefix, not at which error was
  // reported, so a case should hold a single mistake or it can pass for another reason. Lists are
  // written out where Args() cannot express them: 65536 does not fit its uint16_t parameter, and
  // an option cannot be left out.
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no arguments", {}},
      {"unknown option", Args(port, port, {"--speed", "9600"})},
      {"port zero", Args(0, port)},
      {"device port out of range",
       {"--port", "1502", "--id", kId, "--password", kPassword, "--device-port", "65536"}},
      {"id too short", {"--port", "1502", "--id", "0011", "--password", kPassword}},
      {"zero id", {"--port", "1502", "--id", std::string(32, '0'), "--password", kPassword}},
      {"no password", {"--port", "1502", "--id", kId}},
      {"password too long", {"--port", "1502", "--id", kId, "--password", std::string(37, 'p')}},
      {"password file missing",
       {"--port", "1502", "--id", kId, "--password-file", "/nonexistent/password"}},
      {"password and password file", Args(port, port, {"--password-file", "/etc/hostname"})},
      {"CA without TLS", Args(port, port, {"--ca", "ca.pem"})},
      {"unreadable CA file", Args(port, port, {"--tls", "--ca", "/nonexistent/ca.pem"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunToEnd(CALMNEST_EDGE_PATH, c.args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    // Usage errors are expected on stderr, unlike the connection failure further down, which is
    // looked for on stdout.
    EXPECT_NE(run.err.find("calmnest-edge: "), std::string::npos) << run.err;
  }
}

// Each bad serial option is named in the error, before any port is opened or server dialled.
TEST(EdgeProgram, SerialUsageErrorsNameTheOption) {
  const uint16_t port = calm_nest::test::FreeLoopbackPort();
  // Args() is not used here because it adds --device-port, which conflicts with --serial and would
  // hide the error a case is after.
  const auto serial = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--port", std::to_string(port), "--id",
                                  kId,      "--password",         kPassword};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // The message is matched as a substring, so "--baud needs one of" holds whatever list of rates
  // follows it. Both 9601, a number that is not accepted, and "fast", not a number at all, must
  // give it. The queue cases sit just outside the range at each end: 0 and 4097 for 1..4096.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {serial({"--serial", "/dev/ttyUSB9", "--device-port", "502"}),
       "--serial cannot be combined with --device-host or --device-port"},
      {serial({"--baud", "9600"}), "--baud needs --serial"},
      {serial({"--parity", "E"}), "--parity needs --serial"},
      {serial({"--serial", ""}), "--serial needs the path"},
      {serial({"--serial", "/dev/ttyUSB9", "--baud", "9601"}), "--baud needs one of"},
      {serial({"--serial", "/dev/ttyUSB9", "--baud", "fast"}), "--baud needs one of"},
      {serial({"--serial", "/dev/ttyUSB9", "--parity", "M"}), "--parity needs N, E or O"},
      {serial({"--serial", "/dev/ttyUSB9", "--stop-bits", "3"}), "--stop-bits needs 1 or 2"},
      {serial({"--serial", "/dev/ttyUSB9", "--data-bits", "7"}),
       "--data-bits: Modbus RTU needs 8 data bits"},
      {serial({"--serial", "/dev/ttyUSB9", "--response-timeout-ms", "0"}),
       "--response-timeout-ms needs milliseconds above 0"},
      {serial({"--serial", "/dev/ttyUSB9", "--queue", "0"}), "--queue needs a number 1..4096"},
      {serial({"--serial", "/dev/ttyUSB9", "--queue", "4097"}), "--queue needs a number 1..4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ProgramRun run = RunToEnd(CALMNEST_EDGE_PATH, c.args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    // Joining prefix and message requires the text to follow the prefix directly, so an error
    // about a different option fails the case although the exit code is 2 as well.
    EXPECT_NE(run.err.find(std::string("calmnest-edge: ") + c.message), std::string::npos)
        << run.err;
  }
}

TEST(EdgeProgram, HelpNamesEveryOptionAndExitCode) {
  const ProgramRun run = RunToEnd(CALMNEST_EDGE_PATH, {"--help"});
  EXPECT_EQ(run.status, 0);
  // A handwritten list: a new option is checked only once it is added here.
  for (const char* text : {"--device-host", "--device-port", "--tls", "--ca", "--no-reconnect",
                           "--verbose", "--serial", "--baud", "--parity", "--stop-bits",
                           "--data-bits", "--response-timeout-ms", "--queue", "exit codes"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

TEST(EdgeProgram, WithoutReconnectionAnUnreachableServerExitsWithThree) {
  // The test depends on nothing listening on this port, so that the first connection attempt
  // fails.
  const uint16_t nobody = calm_nest::test::FreeLoopbackPort();
  const ProgramRun run = RunToEnd(CALMNEST_EDGE_PATH, Args(nobody, nobody, {"--no-reconnect"}));
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("cannot connect to the server"), std::string::npos) << run.out;
}

TEST(EdgeProgram, SignalWhileBridgingExitsWithZero) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // Both listeners must exist before the process starts, because their ports go into its
    // arguments. All of this is built anew for each signal, and the process, declared last, is
    // destroyed first.
    ScriptedListener server;
    ScriptedListener device;
    TempDir dir;
    ChildProcess process(CALMNEST_EDGE_PATH, Args(server.Port(), device.Port(), {"--verbose"}),
                         dir.Path().string());
    auto server_side = server.Accept(kWait);
    // A failed ASSERT leaves the whole test, so a failure in the SIGINT round also skips the
    // SIGTERM round.
    ASSERT_TRUE(server_side) << process.Stdout() << process.Stderr();
    const auto registration = server_side->Read(kDeviceAuthFrameSize, kWait);
    ASSERT_TRUE(registration);
    // The id given as text on the command line must arrive in binary form in the registration
    // frame.
    EXPECT_EQ(DeviceId::FromBytes(registration->data() + calmnest_protocol::kDeviceIdOffset),
              *ParseDeviceId(kId));
    auto device_side = device.Accept(kWait);
    ASSERT_TRUE(device_side);
    ASSERT_TRUE(process.WaitForOutput("calmnest-edge: bridging", kWait)) << process.Stdout();

    // A Modbus TCP frame whose length field is 2, for the unit and function bytes. With the six
    // bytes before them that makes the 8 bytes expected at the device and in the log line.
    ASSERT_TRUE(server_side->Write({0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x01, 0x2B}, kWait));
    EXPECT_TRUE(device_side->Read(8, kWait));
    EXPECT_TRUE(process.WaitForOutput("server -> device: 8 bytes", kWait)) << process.Stdout();

    // The signal goes out only after a frame has crossed, so it meets a working bridge. Exit code
    // 0 alone is not enough: both peers must also see their connections closed.
    process.Signal(signal_number);
    EXPECT_EQ(process.Wait(kWait), 0) << process.Stdout() << process.Stderr();
    EXPECT_TRUE(server_side->WaitClosed(kWait));
    EXPECT_TRUE(device_side->WaitClosed(kWait));
  }
}

}  // namespace
}  // namespace calm_nest::tools
