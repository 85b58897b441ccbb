// calmnest-device: simulates Calmnest devices against the server's device port.

#include <fmt/core.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "calmnest_tool_lib/command_line.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/device_simulator.h"

namespace {

using namespace calm_nest::tools;

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitConnection = 3;
constexpr uint64_t kMaxDevices = 100000;
constexpr uint64_t kMaxMilliseconds = 3600 * 1000;
constexpr const char* kProgram = "calmnest-device";

constexpr const char* kSynopsis =
    "usage: calmnest-device --port PORT --id ID --password TEXT [options]\n"
    "\n"
    "Dials the server's device port as one or more Calmnest devices, sends each device's\n"
    "authentication frame, and answers the server's reads (37) and register items (35) with\n"
    "register data (33) from a map of 65536 registers per device. Dials again with back-off\n"
    "when a connection fails or ends.\n"
    "\n"
    "options:\n";

constexpr const char* kEpilog =
    "\n"
    "ID is 32 hex digits, byte 0 first; dashes and braces are ignored. Device k of --devices N\n"
    "uses ID + k (byte 15 least significant). The password travels as text (base64 is the\n"
    "normal form), at most 36 bytes.\n"
    "\n"
    "exit codes:\n"
    "  0  stopped by SIGINT or SIGTERM\n"
    "  2  usage error (also an unreadable --ca file)\n"
    "  3  with --no-reconnect: every device's connection failed or ended\n";

void DeclareOptions(CommandLine& options) {
  options.AddOption("host", "HOST", "server host name or address (default 127.0.0.1)");
  options.AddOption("port", "PORT", "server device port (required)");
  options.AddFlag("tls", "dial with TLS; the server certificate is not verified without --ca");
  options.AddOption("ca", "FILE", "with --tls: verify the server certificate against FILE (PEM)");
  options.AddOption("id", "ID", "device id, 32 hex digits (required, not all zero)");
  options.AddOption("password", "TEXT", "device password, at most 36 bytes (required)");
  options.AddOption("devices", "N", "number of devices, one connection each (default 1)");
  options.AddOption("init", "MODE",
                    "initial registers: address (i holds i, default), zero, VALUE, random[:SEED]");
  options.AddOption("delay-ms", "MS", "delay before each answer (default 0)");
  options.AddOption("connect-timeout-ms", "MS", "time allowed for one dial (default 5000)");
  options.AddFlag("no-reconnect", "stop a device when its connection fails or ends");
  options.AddFlag("verbose", "print every received frame: code, request id, ranges or items");
  options.AddFlag("help", "print this help");
}

int UsageError(const std::string& message) {
  fmt::print(stderr, "{}: {}\nTry '{} --help'.\n", kProgram, message, kProgram);
  return kExitUsage;
}

// The settings from the parsed options, or an error message.
std::optional<std::string> ReadSettings(const CommandLine& options,
                                        DeviceSimulatorSettings& settings) {
  if (auto host = options.Value("host")) settings.endpoint.host = *host;
  const auto port = ParseUnsigned(options.Value("port").value_or(""), UINT16_MAX);
  if (!port || *port == 0) return "--port PORT (1..65535) is required";
  settings.endpoint.port = static_cast<uint16_t>(*port);
  settings.endpoint.tls = options.Has("tls");
  if (auto ca = options.Value("ca")) {
    if (!settings.endpoint.tls) return "--ca needs --tls";
    settings.endpoint.ca_file = *ca;
  }

  const auto id = ParseDeviceId(options.Value("id").value_or(""));
  if (!id) return "--id needs 32 hex digits";
  if (id->IsZero()) return "--id must not be all zero: the server refuses it";
  settings.first_id = *id;

  const auto password = options.Value("password");
  if (!password) return "--password is required";
  const auto field = MakePasswordField(*password);
  if (!field) return "--password is longer than 36 bytes";
  settings.password = *field;

  if (auto devices = options.Value("devices")) {
    const auto count = ParseUnsigned(*devices, kMaxDevices);
    if (!count || *count == 0) return "--devices needs a number 1.." + std::to_string(kMaxDevices);
    settings.devices = *count;
    for (uint64_t k = 1; k < *count; ++k) {
      if (DeviceIdAt(*id, k).IsZero()) return "--id + --devices wraps around to the zero id";
    }
  }
  if (auto init = options.Value("init")) {
    const auto parsed = ParseRegisterInit(*init);
    if (!parsed) return "--init: unknown mode '" + *init + "'";
    settings.init = *parsed;
  }
  if (auto delay = options.Value("delay-ms")) {
    const auto ms = ParseUnsigned(*delay, kMaxMilliseconds);
    if (!ms) return "--delay-ms needs milliseconds";
    settings.answer_delay = std::chrono::milliseconds(*ms);
  }
  if (auto timeout = options.Value("connect-timeout-ms")) {
    const auto ms = ParseUnsigned(*timeout, kMaxMilliseconds);
    if (!ms || *ms == 0) return "--connect-timeout-ms needs milliseconds above 0";
    settings.connect_timeout = std::chrono::milliseconds(*ms);
  }
  settings.reconnect = !options.Has("no-reconnect");
  settings.report_frames = options.Has("verbose");
  return std::nullopt;
}

void PrintEvent(const DeviceEvent& event) {
  fmt::print("{}\n", event.text);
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
  DeviceSimulatorSettings settings;
  if (auto error = ReadSettings(options, settings)) return UsageError(*error);

  try {
    boost::asio::io_context signals_io;
    boost::asio::signal_set signals(signals_io, SIGINT, SIGTERM);
    bool by_signal = false;
    signals.async_wait([&](const boost::system::error_code& error, int) { by_signal = !error; });

    DeviceSimulator simulator(settings, PrintEvent);
    fmt::print("{}: {} device(s) from {} to {}\n", kProgram, settings.devices,
               FormatDeviceId(settings.first_id), settings.endpoint.Describe());
    std::fflush(stdout);
    simulator.Start([&] { boost::asio::post(signals_io, [&] { signals.cancel(); }); });
    signals_io.run();
    simulator.Stop();
    return by_signal ? kExitOk : kExitConnection;
  } catch (const std::exception& error) {
    return UsageError(error.what());
  }
}
