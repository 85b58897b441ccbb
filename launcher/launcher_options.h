#pragma once

#include <optional>
#include <string>
#include <vector>

namespace calm_nest::launcher {

// What the command line asks the launcher to do.
struct LauncherOptions {
  enum class Action { kRun, kCheckConfig, kHelp, kVersion, kUsageError };

  Action action = Action::kRun;
  // Directory to change into before the core starts; empty keeps the current one.
  std::string workdir;
  // Directory the core loads plug-ins from; empty means "modules" under the working directory.
  std::string modules;
  // Why the arguments were refused (kUsageError only).
  std::string error;
};

// Reads the launcher's arguments (argv without the program name). Options are long only, given as
// "--name VALUE" or "--name=VALUE"; --help and --version win over everything after them, and no
// positional argument is taken. Pure: touches neither the file system nor the process state.
LauncherOptions ParseLauncherOptions(const std::vector<std::string>& args);

// The usage text for `program`, ending with a newline.
std::string LauncherUsage(const std::string& program);

}  // namespace calm_nest::launcher
