/*
 * Turns the launcher's argument list into a LauncherOptions value and builds the usage text. The
 * parser walks the arguments once, left to right; a help or version request, or the first mistake,
 * ends the walk at once. Errors are returned as an action with a message, so printing and exit
 * codes stay with the caller.
 */
#include "launcher_options.h"

#include <string_view>

namespace calm_nest::launcher {

namespace {

constexpr std::string_view kWorkdir = "--workdir";
constexpr std::string_view kModules = "--modules";

// Starts from fresh options, so directories parsed before the mistake are not returned with the
// error.
LauncherOptions UsageError(std::string error) {
  LauncherOptions refused;
  refused.action = LauncherOptions::Action::kUsageError;
  refused.error = std::move(error);
  return refused;
}

}  // namespace

LauncherOptions ParseLauncherOptions(const std::vector<std::string>& args) {
  LauncherOptions options;
  bool workdir_given = false;
  bool modules_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      options.action = LauncherOptions::Action::kHelp;
      return options;
    }
    if (arg == "--version") {
      options.action = LauncherOptions::Action::kVersion;
      return options;
    }
    if (arg == "--check-config") {
      options.action = LauncherOptions::Action::kCheckConfig;
      continue;
    }

    std::string_view name = arg;
    std::optional<std::string> value;
    // Splits at the first '=' only: "--workdir=a=b" gives the name "--workdir" and the value
    // "a=b". "--help=x" becomes an unknown option, as the flags were compared whole above.
    if (const size_t equals = arg.find('=');
        arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      name = std::string_view(arg).substr(0, equals);
      value = arg.substr(equals + 1);
    }
    if (name != kWorkdir && name != kModules) {
      if (arg.rfind("-", 0) == 0) return UsageError("unknown option " + arg);
      return UsageError("unexpected argument " + arg);
    }
    if (!value) {
      if (i + 1 >= args.size()) return UsageError(std::string(name) + " needs a directory");
      // Takes the next argument whatever it looks like, so "--workdir --help" names a directory
      // called "--help".
      value = args[++i];
    }
    if (value->empty()) return UsageError(std::string(name) + " needs a directory");

    // Binds to the flag of the option at hand, so a repeat is refused even when both values are
    // equal.
    bool& given = name == kWorkdir ? workdir_given : modules_given;
    if (given) return UsageError(std::string(name) + " given twice");
    given = true;
    (name == kWorkdir ? options.workdir : options.modules) = *value;
  }
  return options;
}

std::string LauncherUsage(const std::string& program) {
  return "Usage: " + program +
         " [--workdir DIR] [--modules DIR] [--check-config]\n"
         "Runs the Calmnest connection server until SIGINT or SIGTERM.\n"
         "\n"
         "  --workdir DIR  working directory with settings.ini, logs/, database/ and tls/\n"
         "                 (default: the current directory)\n"
         "  --modules DIR  directory of the plug-in libraries (default: modules in the\n"
         "                 working directory)\n"
         "  --check-config read settings.ini with every plug-in's reader, print each\n"
         "                 problem with its line, and exit (1 when any is an error)\n"
         "  --version      print the version and exit\n"
         "  --help         print this text and exit\n";
}

}  // namespace calm_nest::launcher
