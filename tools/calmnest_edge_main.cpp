// calmnest-edge: puts a Modbus TCP device that only listens onto the server's Modbus device port.

#include <fmt/core.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "calmnest_tool_lib/command_line.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/edge_bridge.h"

namespace {

using namespace calm_nest::tools;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitConnection = 3;
constexpr uint64_t kMaxMilliseconds = 3600 * 1000;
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
  options.AddOption("host", "HOST", "server host name or address (default 127.0.0.1)");
  options.AddOption("port", "PORT", "server Modbus device port (required)");
  options.AddFlag("tls", "dial the server with TLS; its certificate is not verified without --ca");
  options.AddOption("ca", "FILE", "with --tls: verify the server certificate against FILE (PEM)");
  options.AddOption("id", "ID", "device id, 32 hex digits (required, not all zero)");
  options.AddOption("password", "TEXT", "device password, at most 36 bytes (required)");
  options.AddOption("device-host", "HOST", "Modbus TCP device host (default 127.0.0.1)");
  options.AddOption("device-port", "PORT", "Modbus TCP device port (default 502)");
  options.AddOption("connect-timeout-ms", "MS", "time allowed for one dial (default 5000)");
  options.AddFlag("no-reconnect", "exit when a dial fails or the bridge ends");
  options.AddFlag("verbose", "print the size of every relayed chunk");
  options.AddFlag("help", "print this help");
}

int UsageError(const std::string& message) {
  fmt::print(stderr, "{}: {}\nTry '{} --help'.\n", kProgram, message, kProgram);
  return kExitUsage;
}

std::optional<uint16_t> ParsePort(const std::optional<std::string>& text) {
  const auto port = ParseUnsigned(text.value_or(""), UINT16_MAX);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// The settings from the parsed options, or an error message.
std::optional<std::string> ReadSettings(const CommandLine& options, EdgeBridgeSettings& settings) {
  if (auto host = options.Value("host")) settings.server.host = *host;
  const auto port = ParsePort(options.Value("port"));
  if (!port) return "--port PORT (1..65535) is required";
  settings.server.port = *port;
  settings.server.tls = options.Has("tls");
  if (auto ca = options.Value("ca")) {
    if (!settings.server.tls) return "--ca needs --tls";
    settings.server.ca_file = *ca;
  }

  const auto id = ParseDeviceId(options.Value("id").value_or(""));
  if (!id) return "--id needs 32 hex digits";
  if (id->IsZero()) return "--id must not be all zero: the server refuses it";
  settings.id = *id;

  const auto password = options.Value("password");
  if (!password) return "--password is required";
  const auto field = MakePasswordField(*password);
  if (!field) return "--password is longer than 36 bytes";
  settings.password = *field;

  if (auto host = options.Value("device-host")) settings.device.host = *host;
  if (options.Has("device-port")) {
    const auto device_port = ParsePort(options.Value("device-port"));
    if (!device_port) return "--device-port needs a port 1..65535";
    settings.device.port = *device_port;
  }
  if (auto timeout = options.Value("connect-timeout-ms")) {
    const auto ms = ParseUnsigned(*timeout, kMaxMilliseconds);
    if (!ms || *ms == 0) return "--connect-timeout-ms needs milliseconds above 0";
    settings.connect_timeout = std::chrono::milliseconds(*ms);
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
  CommandLine options;
  DeclareOptions(options);
  if (auto error = options.Parse(argc, argv)) return UsageError(*error);
  if (options.Has("help")) {
    fmt::print("{}{}{}", kSynopsis, options.OptionsHelp(), kEpilog);
    return kExitOk;
  }
  EdgeBridgeSettings settings;
  if (auto error = ReadSettings(options, settings)) return UsageError(*error);

  try {
    boost::asio::io_context signals_io;
    boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
    bool by_signal = false;
    signals.async_wait([&](const boost::system::error_code& error, int) { by_signal = !error; });

    EdgeBridge bridge(settings, PrintEvent);
    fmt::print("{}: {} as {} to {}, device at {}\n", kProgram,
               settings.reconnect ? "bridging" : "bridging once", FormatDeviceId(settings.id),
               settings.server.Describe(), settings.device.Describe());
    std::fflush(stdout);
    bridge.Start([&] { boost::asio::post(signals_io, [&] { signals.cancel(); }); });
    signals_io.run();
    bridge.Stop();
    return by_signal ? kExitOk : kExitConnection;
  } catch (const std::exception& error) {
    return UsageError(error.what());
  }
}
