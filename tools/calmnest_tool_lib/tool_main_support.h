#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "calm_nest/device_id.h"
#include "calmnest_tool_lib/command_line.h"
#include "calmnest_tool_lib/stream_connection.h"
#include "calmnest_tool_lib/wire_frames.h"

namespace calm_nest::tools {

// What the command-line programs share around their own work: the exit codes every one of them
// gives the same meaning, the options that name the server and the device, and waiting for the
// signals that stop a program which runs until stopped. Every message stays the program's own by
// carrying its name.

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitConnection = 3;

// The longest time any option takes, in milliseconds: an hour.
constexpr uint64_t kMaxMilliseconds = 3600 * 1000;

// What a program prints about itself.
struct ToolText {
  const char* program;   // the name in front of every message on stderr
  const char* synopsis;  // --help: the text before the options
  const char* epilog;    // --help: the text after them
};

// Prints "program: message" and a pointer to --help on stderr; returns kExitUsage.
int UsageError(std::string_view program, std::string_view message);

// Parses the arguments into `options`, which declares "help". The exit code when the program ends
// here: kExitOk after printing the help, kExitUsage after a usage error.
std::optional<int> ParseArgumentsOrExit(const ToolText& text, CommandLine& options, int argc,
                                        const char* const* argv);

// A program's whole command line: `declare` adds its options, `read` turns the parsed options into
// `settings` or returns an error message. The exit code when the program ends here, as with
// ParseArgumentsOrExit.
template <typename Settings>
std::optional<int> ReadArguments(const ToolText& text, int argc, const char* const* argv,
                                 void (*declare)(CommandLine&),
                                 std::optional<std::string> (*read)(const CommandLine&, Settings&),
                                 Settings& settings) {
  CommandLine options;
  declare(options);
  if (auto code = ParseArgumentsOrExit(text, options, argc, argv)) return code;
  if (auto error = read(options, settings)) return UsageError(text.program, *error);
  return std::nullopt;
}

// --host, --port, --tls and --ca: the server endpoint a program dials. `port_help` says which of
// the server's ports.
void AddServerOptions(
    CommandLine& options, std::string port_help,
    std::string tls_help = "dial with TLS; the server certificate is not verified without --ca");
// The endpoint those options give, or an error message.
std::optional<std::string> ReadServerEndpoint(const CommandLine& options, Endpoint& endpoint);

// --password and --password-file: the password a program sends, as `whose` password.
void AddPasswordOptions(CommandLine& options, std::string whose);
// --id with the password options: the device a program registers as.
void AddDeviceLoginOptions(CommandLine& options);
// The id and password those options give, or an error message.
std::optional<std::string> ReadDeviceLogin(const CommandLine& options, DeviceId& id,
                                           PasswordField& password);
// The password --password or the first line of --password-file gives (one of them, not both), or
// an error message.
std::optional<std::string> ReadPassword(const CommandLine& options, PasswordField& password);

// The milliseconds option `name` gives, above 0 and at most kMaxMilliseconds; `value` is left as
// it is when the option is absent. An error message when the value does not fit.
std::optional<std::string> ReadPositiveMilliseconds(const CommandLine& options,
                                                    std::string_view name,
                                                    std::chrono::milliseconds& value);

// Catches SIGINT and SIGTERM from the moment it is made, for a program that runs until one of
// them comes or until its work has ended on its own.
//
// Threads: Wait is called by the program's main thread; Finish may be called from any thread.
class StopSignals {
 public:
  StopSignals();

  // Ends Wait as if the work had ended on its own; the handler a program's work calls when it
  // finishes.
  void Finish();
  // Blocks until a signal has come (true) or Finish was called (false).
  bool Wait();

 private:
  boost::asio::io_context m_io;
  boost::asio::signal_set m_signals;
  bool m_by_signal = false;  // written by the wait's handler, which runs inside Wait
};

// Runs a program's work until SIGINT or SIGTERM, or until the work has finished on its own (which
// it does only when told not to dial again). `make` builds the work once the signals are caught and
// hands it over by unique_ptr; the work has Start(on_finished) and Stop(). kExitOk after a signal,
// kExitConnection when the work finished; a std::exception on the way (an unreadable CA file) is a
// usage error.
template <typename Make>
int RunUntilSignal(std::string_view program, Make make) {
  try {
    StopSignals signals;
    const auto work = make();
    work->Start([&] { signals.Finish(); });
    const bool by_signal = signals.Wait();
    work->Stop();
    return by_signal ? kExitOk : kExitConnection;
  } catch (const std::exception& error) {
    return UsageError(program, error.what());
  }
}

}  // namespace calm_nest::tools
