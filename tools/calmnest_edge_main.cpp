// calmnest-edge: puts a Modbus TCP device that only listens onto the server's Modbus device port.

#include <fmt/core.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "calmnest_tool_lib/command_line.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/edge_bridge.h"
#include "calmnest_tool_lib/tool_main_support.h"

namespace {

using namespace calm_nest::tools;

constexpr const char* kProgram = "calmnest-edge";

constexpr const char* kSynopsis =
    "usage: calmnest-edge --port PORT --id ID --password TEXT [options]\n"
    "\n"
    "Dials the server's Modbus device port, registers with the Calmnest device authentication\n"
    "frame, then opens a connection to the local Modbus TCP device and copies bytes unchanged\n"
    "both ways. The device is dialled only after the registration; when it cannot be reached the\n"
    "server connection is closed again. When either side ends, the other is closed and both are\n"
    "dialled again after a back-off (0.5 s doubling to 10 s; a bridge that lasted 5 s starts\n"
    "from 0.5 s again).\n"
    "\n"
    "options:\n";

constexpr const char* kEpilog =
    "\n"
    "ID is 32 hex digits, byte 0 first; dashes and braces are ignored. The password travels as\n"
    "text, zero-padded to 36 bytes.\n"
    "\n"
    "exit codes:\n"
    "  0  stopped by SIGINT or SIGTERM\n"
    "  2  usage error (also an unreadable --ca file)\n"
    "  3  with --no-reconnect: a dial failed or the bridge ended\n";

void DeclareOptions(CommandLine& options) {
  AddServerOptions(options, "server Modbus device port (required)",
                   "dial the server with TLS; its certificate is not verified without --ca");
  AddDeviceLoginOptions(options);
  options.AddOption("device-host", "HOST", "Modbus TCP device host (default 127.0.0.1)");
  options.AddOption("device-port", "PORT", "Modbus TCP device port (default 502)");
  options.AddOption("connect-timeout-ms", "MS", "time allowed for one dial (default 5000)");
  options.AddFlag("no-reconnect", "exit when a dial fails or the bridge ends");
  options.AddFlag("verbose", "print the size of every relayed chunk");
  options.AddFlag("help", "print this help");
}

// The settings from the parsed options, or an error message.
std::optional<std::string> ReadSettings(const CommandLine& options, EdgeBridgeSettings& settings) {
  if (auto error = ReadServerEndpoint(options, settings.server)) return error;
  if (auto error = ReadDeviceLogin(options, settings.id, settings.password)) return error;

  if (auto host = options.Value("device-host")) settings.device.host = *host;
  if (auto text = options.Value("device-port")) {
    const auto device_port = ParsePort(*text);
    if (!device_port) return "--device-port needs a port 1..65535";
    settings.device.port = *device_port;
  }
  if (auto error =
          ReadPositiveMilliseconds(options, "connect-timeout-ms", settings.connect_timeout)) {
    return error;
  }
  settings.reconnect = !options.Has("no-reconnect");
  settings.report_bytes = options.Has("verbose");
  return std::nullopt;
}

void PrintEvent(const EdgeEvent& event) {
  fmt::print("{}: {}\n", kProgram, event.text);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  EdgeBridgeSettings settings;
  if (auto code = ReadArguments({kProgram, kSynopsis, kEpilog}, argc, argv, DeclareOptions,
                                ReadSettings, settings)) {
    return *code;
  }
  return RunUntilSignal(kProgram, [&] {
    auto bridge = std::make_unique<EdgeBridge>(settings, PrintEvent);
    fmt::print("{}: {} as {} to {}, device at {}\n", kProgram,
               settings.reconnect ? "bridging" : "bridging once", FormatDeviceId(settings.id),
               settings.server.Describe(), settings.device.Describe());
    std::fflush(stdout);
    return bridge;
  });
}
