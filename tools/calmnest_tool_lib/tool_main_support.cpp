/*
 * Gives the command-line tools their shared start and stop handling. The Add functions declare
 * options before ParseArgumentsOrExit runs, and the Read functions then convert and check the
 * values. A Read function returns nullopt for success and a message for failure, which suits
 * UsageError. StopSignals then blocks the main thread until a signal arrives or the work ends.
 */
#include "calmnest_tool_lib/tool_main_support.h"

#include <fmt/core.h>

#include <boost/asio/post.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "calmnest_tool_lib/device_credentials.h"

namespace calm_nest::tools {

int UsageError(std::string_view program, std::string_view message) {
  fmt::print(stderr, "{}: {}\nTry '{} --help'.\n", program, message, program);
  return kExitUsage;
}

// An empty result means carry on; a number is the exit code. A parse error wins over --help, and
// help goes to stdout while errors go to stderr.
std::optional<int> ParseArgumentsOrExit(const ToolText& text, CommandLine& options, int argc,
                                        const char* const* argv) {
  if (auto error = options.Parse(argc, argv)) return UsageError(text.program, *error);
  if (options.Has("help")) {
    fmt::print("{}{}{}", text.synopsis, options.OptionsHelp(), text.epilog);
    return kExitOk;
  }
  return std::nullopt;
}

void AddServerOptions(CommandLine& options, std::string port_help, std::string tls_help) {
  options.AddOption("host", "HOST", "server host name or address (default 127.0.0.1)");
  options.AddOption("port", "PORT", std::move(port_help));
  options.AddFlag("tls", std::move(tls_help));
  options.AddOption("ca", "FILE", "with --tls: verify the server certificate against FILE (PEM)");
}

// Fields are written as they are checked, so after an error the endpoint may be partly changed.
// Without --host it keeps the host it came with.
std::optional<std::string> ReadServerEndpoint(const CommandLine& options, Endpoint& endpoint) {
  if (auto host = options.Value("host")) endpoint.host = *host;
  const auto port = ParsePort(options.Value("port").value_or(""));
  if (!port) return "--port PORT (1..65535) is required";
  endpoint.port = *port;
  endpoint.tls = options.Has("tls");
  if (auto ca = options.Value("ca")) {
    // Refused because MakeTlsContext ignores the CA file of a plain endpoint, so the option would
    // have no effect.
    if (!endpoint.tls) return "--ca needs --tls";
    endpoint.ca_file = *ca;
  }
  return std::nullopt;
}

void AddPasswordOptions(CommandLine& options, std::string whose) {
  options.AddOption("password", "TEXT",
                    whose + " password, at most 36 bytes (this or --password-file required)");
  options.AddOption("password-file", "FILE",
                    "the password as the first line of FILE, kept out of the process list");
}

void AddDeviceLoginOptions(CommandLine& options) {
  options.AddOption("id", "ID", "device id, 32 hex digits (required, not all zero)");
  AddPasswordOptions(options, "device");
}

std::optional<std::string> ReadDeviceLogin(const CommandLine& options, DeviceId& id,
                                           PasswordField& password) {
  const auto parsed = ParseDeviceId(options.Value("id").value_or(""));
  if (!parsed) return "--id needs 32 hex digits";
  if (parsed->IsZero()) return "--id must not be all zero: the server refuses it";
  id = *parsed;
  return ReadPassword(options, password);
}

// The password is written only on success. Messages name the option or file it came from, not its
// text.
std::optional<std::string> ReadPassword(const CommandLine& options, PasswordField& password) {
  auto text = options.Value("password");
  const auto file = options.Value("password-file");
  if (text && file) return "--password and --password-file exclude each other";
  const std::string source = file ? "--password-file " + *file : "--password";
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return source + ": cannot read a line from it";
    // The stream is binary and getline removes just the newline, so a CRLF file would leave a
    // carriage return in the password. Stripping it before the empty check also rejects a first
    // line of "\r\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return source + ": its first line is empty";
    text = std::move(line);
  }
  if (!text) return "--password or --password-file is required";
  const auto field = MakePasswordField(*text);
  if (!field) return source + " gives a password longer than 36 bytes";
  password = *field;
  return std::nullopt;
}

// An absent option is no error and leaves the caller's default in value. Zero, malformed and too
// large numbers share one message.
std::optional<std::string> ReadPositiveMilliseconds(const CommandLine& options,
                                                    std::string_view name,
                                                    std::chrono::milliseconds& value) {
  const auto text = options.Value(name);
  if (!text) return std::nullopt;
  const auto ms = ParseUnsigned(*text, kMaxMilliseconds);
  if (!ms || *ms == 0) return "--" + std::string(name) + " needs milliseconds above 0";
  value = std::chrono::milliseconds(*ms);
  return std::nullopt;
}

// The signals are caught from construction on, but the handler runs only inside Wait, so one that
// arrives earlier is kept until then. Cancellation reaches the handler as an error and leaves
// m_by_signal false.
StopSignals::StopSignals() : m_signals(m_io, SIGINT, SIGTERM) {
  m_signals.async_wait(
      [this](const boost::system::error_code& error, int) { m_by_signal = !error; });
}

// Posting runs the cancel on the thread inside Wait, since a signal_set must not be used from two
// threads at once. If called before Wait, it stays queued.
void StopSignals::Finish() {
  boost::asio::post(m_io, [this] { m_signals.cancel(); });
}

// The run returns once the single pending wait has completed, by signal (true) or by Finish
// (false).
bool StopSignals::Wait() {
  m_io.run();
  return m_by_signal;
}

}  // namespace calm_nest::tools
