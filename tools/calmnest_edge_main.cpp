// calmnest-edge: puts a Modbus TCP device that only listens, or Modbus RTU slaves on a serial
// line, onto the server's Modbus device port.

#include <fmt/core.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "calmnest_tool_lib/command_line.h"
#include "calmnest_tool_lib/device_credentials.h"
#include "calmnest_tool_lib/edge_bridge.h"
#include "calmnest_tool_lib/serial_edge.h"
#include "calmnest_tool_lib/tool_main_support.h"

namespace {

using namespace calm_nest::tools;

constexpr const char* kProgram = "calmnest-edge";

constexpr const char* kSynopsis =
    "usage: calmnest-edge --port PORT --id ID {--password TEXT | --password-file FILE} [options]\n"
    "       calmnest-edge --port PORT --id ID {--password TEXT | --password-file FILE}\n"
    "                     --serial PATH [serial options]\n"
    "\n"
    "Dials the server's Modbus device port, registers with the Calmnest device authentication\n"
    "frame, then opens a connection to the local Modbus TCP device and copies bytes unchanged\n"
    "both ways. The device is dialled only after the registration; when it cannot be reached the\n"
    "server connection is closed again. When either side ends, the other is closed and both are\n"
    "dialled again after a back-off (0.5 s doubling to 10 s; a bridge that lasted 5 s starts\n"
    "from 0.5 s again).\n"
    "\n"
    "With --serial the edge is a Modbus RTU gateway instead: it opens the serial port (an RS-485\n"
    "adapter), registers, and puts every request of the server onto the line as an RTU frame\n"
    "(unit id = slave address), one at a time in arrival order; the answer goes back under the\n"
    "request's transaction id. No answer within --response-timeout-ms, or a faulty one (CRC,\n"
    "address, function code), gives exception 0x0B; a full queue gives 0x06. Unit 0 is a\n"
    "broadcast: it gets no answer. When the port fails, the server connection is closed and the\n"
    "port is opened again with the same back-off.\n"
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
    "  3  with --no-reconnect: a dial or the serial port failed, or the bridge ended\n";

// Both modes share this one option table. Whether an option fits the chosen mode is decided later,
// by ReadSettings for the TCP bridge and ReadSerialSettings for the gateway.
void DeclareOptions(CommandLine& options) {
  AddServerOptions(options, "server Modbus device port (required)",
                   "dial the server with TLS; its certificate is not verified without --ca");
  AddDeviceLoginOptions(options);
  options.AddOption("device-host", "HOST", "Modbus TCP device host (default 127.0.0.1)");
  options.AddOption("device-port", "PORT", "Modbus TCP device port (default 502)");
  options.AddOption("serial", "PATH", "Modbus RTU on this serial port instead of a TCP device");
  options.AddOption("baud", "RATE", "with --serial: bits per second (default 9600)");
  options.AddOption("parity", "N|E|O", "with --serial: parity (default E)");
  options.AddOption("stop-bits", "1|2", "with --serial: stop bits (default 1)");
  options.AddOption("data-bits", "8", "with --serial: data bits; RTU needs 8");
  options.AddOption("response-timeout-ms", "MS",
                    "with --serial: how long a slave may take to answer (default 1000)");
  options.AddOption("queue", "N",
                    "with --serial: requests that may wait for the line (default 32, 1..4096)");
  options.AddOption("connect-timeout-ms", "MS", "time allowed for one dial (default 5000)");
  options.AddFlag("no-reconnect", "exit when a dial fails or the bridge ends");
  options.AddFlag("verbose", "print the size of every relayed chunk (with --serial: every frame)");
  options.AddFlag("help", "print this help");
}

// Options that ReadSettings refuses in TCP mode. The names must match DeclareOptions, and a new
// serial option belongs here too, or the TCP bridge would accept it and silently ignore it.
constexpr const char* kSerialOnly[] = {
    "baud", "parity", "stop-bits", "data-bits", "response-timeout-ms", "queue"};
// The same limit is written out as 4096 in the --queue help text and error message, so all three
// have to change together.
constexpr uint64_t kMaxQueue = 4096;

// The settings both kinds of edge share, or an error message.
std::optional<std::string> ReadCommonSettings(const CommandLine& options, Endpoint& server,
                                              calm_nest::DeviceId& id, PasswordField& password,
                                              std::chrono::milliseconds& connect_timeout) {
  // The first error wins and later fields stay unread, so after an error the caller must not use
  // the partly filled settings.
  if (auto error = ReadServerEndpoint(options, server)) return error;
  if (auto error = ReadDeviceLogin(options, id, password)) return error;
  return ReadPositiveMilliseconds(options, "connect-timeout-ms", connect_timeout);
}

// The settings from the parsed options, or an error message.
std::optional<std::string> ReadSettings(const CommandLine& options, EdgeBridgeSettings& settings) {
  // Runs before the common settings, so a misplaced serial option is reported even when the port
  // or id is wrong as well. For example, --baud 9600 without --serial gives "--baud needs
  // --serial".
  for (const char* name : kSerialOnly) {
    if (options.Has(name)) return std::string("--") + name + " needs --serial";
  }
  if (auto error = ReadCommonSettings(options, settings.server, settings.id, settings.password,
                                      settings.connect_timeout)) {
    return error;
  }
  // Without --device-host or --device-port the values already in settings.device stay in force.
  // The host text is taken as given, while the port has to parse.
  if (auto host = options.Value("device-host")) settings.device.host = *host;
  if (auto text = options.Value("device-port")) {
    const auto device_port = ParsePort(*text);
    if (!device_port) return "--device-port needs a port 1..65535";
    settings.device.port = *device_port;
  }
  settings.reconnect = !options.Has("no-reconnect");
  settings.report_bytes = options.Has("verbose");
  return std::nullopt;
}

// Serial counterpart of ReadSettings: an empty result means success, a text is the usage error to
// show. It checks values only and does not open the port.
std::optional<std::string> ReadSerialSettings(const CommandLine& options,
                                              SerialEdgeSettings& settings) {
  // Refused rather than ignored, because the gateway has no TCP device to dial and the user would
  // not notice that the address had no effect.
  if (options.Has("device-host") || options.Has("device-port")) {
    return "--serial cannot be combined with --device-host or --device-port";
  }
  if (auto error = ReadCommonSettings(options, settings.server, settings.id, settings.password,
                                      settings.connect_timeout)) {
    return error;
  }
  auto& line = settings.line;
  // An absent value becomes an empty path, so both cases end in the one error below.
  line.path = options.Value("serial").value_or("");
  if (line.path.empty()) return "--serial needs the path of the serial port";
  if (auto text = options.Value("baud")) {
    // The UINT32_MAX bound keeps the casts below lossless. Without it 4294976896, which is 2^32 +
    // 9600, would be cut down to 9600 and pass as a supported rate.
    const auto baud = ParseUnsigned(*text, UINT32_MAX);
    if (!baud || !IsSupportedBaud(static_cast<uint32_t>(*baud))) {
      // This list repeats what IsSupportedBaud decides, so a change to the supported rates has to
      // be made here as well.
      return "--baud needs one of 600 1200 2400 4800 9600 19200 38400 57600 115200 230400 "
             "460800 921600";
    }
    line.baud = static_cast<uint32_t>(*baud);
  }
  // Either letter case is accepted. Without the option line.parity keeps its initial value.
  if (auto text = options.Value("parity")) {
    if (*text == "N" || *text == "n") {
      line.parity = Parity::None;
    } else if (*text == "E" || *text == "e") {
      line.parity = Parity::Even;
    } else if (*text == "O" || *text == "o") {
      line.parity = Parity::Odd;
    } else {
      return "--parity needs N, E or O";
    }
  }
  if (auto text = options.Value("stop-bits")) {
    if (*text != "1" && *text != "2") return "--stop-bits needs 1 or 2";
    // The check above leaves only "1" and "2", so everything that is not "2" is one stop bit.
    line.stop_bits = static_cast<uint8_t>(*text == "2" ? 2 : 1);
  }
  // Nothing is stored: the option only lets a command line spell out the one value RTU allows, and
  // 7 is refused instead of being ignored.
  if (auto text = options.Value("data-bits")) {
    if (*text != "8") return "--data-bits: Modbus RTU needs 8 data bits";
  }
  if (auto error =
          ReadPositiveMilliseconds(options, "response-timeout-ms", settings.response_timeout)) {
    return error;
  }
  if (auto text = options.Value("queue")) {
    const auto queue = ParseUnsigned(*text, kMaxQueue);
    // Zero is refused separately because it parses as a valid number.
    if (!queue || *queue == 0) return "--queue needs a number 1..4096";
    settings.queue_limit = static_cast<size_t>(*queue);
  }
  settings.reconnect = !options.Has("no-reconnect");
  settings.report_frames = options.Has("verbose");
  return std::nullopt;
}

// Puts the program name before each event, like the start line, and flushes so that piped output
// appears at once.
void PrintEvent(const EdgeEvent& event) {
  fmt::print("{}: {}\n", kProgram, event.text);
  std::fflush(stdout);
}

// A usage error returns before SerialEdge is constructed. The settings live in this frame for the
// whole run, which the lambda's reference capture depends on.
int RunSerialEdge(const CommandLine& options) {
  SerialEdgeSettings settings;
  if (auto error = ReadSerialSettings(options, settings)) return UsageError(kProgram, *error);
  return RunUntilSignal(kProgram, [&] {
    auto edge = std::make_unique<SerialEdge>(settings, PrintEvent);
    // With --no-reconnect the line says "gateway once", so the output shows which way the edge was
    // started.
    fmt::print("{}: {} as {} to {}, Modbus RTU on {} at {}\n", kProgram,
               settings.reconnect ? "gateway" : "gateway once", FormatDeviceId(settings.id),
               settings.server.Describe(), settings.line.path, settings.line.Describe());
    std::fflush(stdout);
    return edge;
  });
}

// Same sequence as RunSerialEdge, with the TCP settings and EdgeBridge: read and check, construct,
// print the start line, then wait inside RunUntilSignal.
int RunTcpBridge(const CommandLine& options) {
  EdgeBridgeSettings settings;
  if (auto error = ReadSettings(options, settings)) return UsageError(kProgram, *error);
  return RunUntilSignal(kProgram, [&] {
    auto bridge = std::make_unique<EdgeBridge>(settings, PrintEvent);
    fmt::print("{}: {} as {} to {}, device at {}\n", kProgram,
               settings.reconnect ? "bridging" : "bridging once", FormatDeviceId(settings.id),
               settings.server.Describe(), settings.device.Describe());
    std::fflush(stdout);
    return bridge;
  });
}

}  // namespace

// Parses first and reads settings afterwards, because the settings type depends on the mode and
// the mode is known only once the options are parsed.
int main(int argc, char** argv) {
  CommandLine options;
  DeclareOptions(options);
  if (auto code = ParseArgumentsOrExit({kProgram, kSynopsis, kEpilog}, options, argc, argv)) {
    return *code;
  }
  // The presence of --serial alone picks the mode, so --serial with an unusable value ends in a
  // serial usage error and does not fall back to the TCP bridge.
  return options.Has("serial") ? RunSerialEdge(options) : RunTcpBridge(options);
}
