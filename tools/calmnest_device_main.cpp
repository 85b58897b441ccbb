// calmnest-device: simulates Calmnest devices against the server's device port.

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "calmnest_tool_lib/command_line.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"
#include "calmnest_tool_lib/tool_main_support.h"

namespace {

using namespace calm_nest::tools;

// Also bounds the loop in ReadSettings that computes one id per extra device, so that check takes
// at most 99999 steps.
constexpr uint64_t kMaxDevices = 100000;
constexpr const char* kProgram = "calmnest-device";

constexpr const char* kSynopsis =
    "usage: calmnest-device --port PORT --id ID --password TEXT [options]\n"
    "\n"
    "Dials the server's device port as one or more Calmnest devices, sends each device's\n"
    "authentication frame, and answers the server's reads (37) and register items (35) with\n"
    "register data (33) from a map of 65536 registers per device. Dials again with back-off\n"
    "when a connection fails or ends, unless --no-reconnect. A connection the server closes\n"
    "right after the authentication, before sending anything, is reported as \"wrong password\n"
    "or id refused by the server\" (a password other than the one the id is pinned to, or an\n"
    "id beyond the server's limits).\n"
    "\n"
    "options:\n";

constexpr const char* kEpilog =
    "\n"
    "ID is 32 hex digits, byte 0 first; dashes and braces are ignored. Device k of --devices N\n"
    "uses ID + k counted in bytes 12, 8, 4 and 0 (byte 12 least significant), the bytes the\n"
    "server's device label is made from. The password travels as text (base64 is the\n"
    "normal form), at most 36 bytes.\n"
    "\n"
    "exit codes:\n"
    "  0  stopped by SIGINT or SIGTERM\n"
    "  2  usage error (also an unreadable --ca file)\n"
    "  3  with --no-reconnect: every device's connection failed or ended\n";

// ReadSettings looks these options up by the same names, so a rename has to be made in both
// places. The defaults quoted here are help text only: an absent option leaves its field as
// DeviceSimulatorSettings initialised it.
void DeclareOptions(CommandLine& options) {
  AddServerOptions(options, "server device port (required)");
  AddDeviceLoginOptions(options);
  options.AddOption("devices", "N", "number of devices, one connection each (default 1)");
  options.AddOption("init", "MODE",
                    "initial registers: address (i holds i, default), zero, VALUE, random[:SEED]");
  options.AddOption("delay-ms", "MS", "delay before each answer (default 0)");
  options.AddOption("connect-timeout-ms", "MS", "time allowed for one dial (default 5000)");
  options.AddFlag("no-reconnect", "stop a device when its connection fails or ends");
  options.AddFlag("verbose", "print every received frame: code, request id, ranges or items");
  options.AddFlag("help", "print this help");
}

// The settings from the parsed options, or an error message.
std::optional<std::string> ReadSettings(const CommandLine& options,
                                        DeviceSimulatorSettings& settings) {
  // The login has to be read before --devices, because the id check below counts on from
  // settings.first_id.
  if (auto error = ReadServerEndpoint(options, settings.endpoint)) return error;
  if (auto error = ReadDeviceLogin(options, settings.first_id, settings.password)) return error;

  if (auto devices = options.Value("devices")) {
    const auto count = ParseUnsigned(*devices, kMaxDevices);
    if (!count || *count == 0) return "--devices needs a number 1.." + std::to_string(kMaxDevices);
    settings.devices = *count;
    // Starts at 1 because device 0 uses the first id itself. With --devices 3 it tests k = 1 and
    // 2. An id whose bytes 12, 8, 4 and 0 are all FF and whose other bytes are 00 is refused as
    // soon as a second device is asked for, since adding 1 gives zero.
    for (uint64_t k = 1; k < *count; ++k) {
      if (DeviceIdAt(settings.first_id, k).IsZero())
        return "--id + --devices wraps around to the zero id";
    }
  }
  if (auto init = options.Value("init")) {
    const auto parsed = ParseRegisterInit(*init);
    if (!parsed) return "--init: unknown mode '" + *init + "'";
    settings.init = *parsed;
  }
  // Zero is accepted here and means no delay, unlike the dial time-out below, which has to be
  // positive.
  if (auto delay = options.Value("delay-ms")) {
    const auto ms = ParseUnsigned(*delay, kMaxMilliseconds);
    if (!ms) return "--delay-ms needs milliseconds";
    settings.answer_delay = std::chrono::milliseconds(*ms);
  }
  if (auto error =
          ReadPositiveMilliseconds(options, "connect-timeout-ms", settings.connect_timeout)) {
    return error;
  }
  settings.reconnect = !options.Has("no-reconnect");
  settings.report_frames = options.Has("verbose");
  return std::nullopt;
}

// Flushes after each line because stdout is usually block-buffered when it goes to a pipe or file,
// where events would otherwise show up late.
void PrintEvent(const DeviceEvent& event) {
  fmt::print("{}\n", event.text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  DeviceSimulatorSettings settings;
  // A returned code ends the program before a simulator exists; without one, settings is filled
  // and checked.
  if (auto code = ReadArguments({kProgram, kSynopsis, kEpilog}, argc, argv, DeclareOptions,
                                ReadSettings, settings)) {
    return *code;
  }
  // The lambda refers to settings by reference, which works because main waits here until the run
  // is over. The start line is printed after construction, so it does not appear if the
  // constructor throws.
  return RunUntilSignal(kProgram, [&] {
    auto simulator = std::make_unique<DeviceSimulator>(settings, PrintEvent);
    fmt::print("{}: {} device(s) from {} to {}\n", kProgram, settings.devices,
               FormatDeviceId(settings.first_id), settings.endpoint.Describe());
    std::fflush(stdout);
    return simulator;
  });
}
