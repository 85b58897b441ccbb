#pragma once

#include <boost/dll/shared_library.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/factory.h"

namespace calm_nest::logger {
class Logger;
}

namespace calm_nest::core {

// One library file found in a modules directory.
struct ModuleInfo {
  std::string name;  // file name without its last extension
  std::string path;  // full path, UTF-8
};

// One loaded library; it stays loaded while any copy of `library` exists.
struct ModuleLibrary {
  std::shared_ptr<boost::dll::shared_library> library;
  std::string name;
  LibCreateFunction* create = nullptr;
};

// A loaded library with its factory. Destroying it releases the library reference; the factory is
// never deleted (it lives until the process ends).
struct ModuleFactory {
  explicit ModuleFactory(const ModuleLibrary& module)
      : library(module.library), name(module.name), create(module.create) {}

  std::shared_ptr<boost::dll::shared_library> library;
  std::string name;
  LibCreateFunction* create = nullptr;
  IFactory* factory = nullptr;
};

// Loads the listed libraries and looks up their LibCreate, reporting every failure through the
// logger and on standard output and skipping that library. A quiet loader prints nothing.
class LibLoader {
 public:
  explicit LibLoader(bool quiet = false) : m_quiet(quiet) {}
  std::map<std::string, ModuleLibrary> Load(logger::Logger& logger,
                                            const std::vector<ModuleInfo>& modules);

 private:
  void PrintLine(std::string_view text) const;

  bool m_quiet;
};

}  // namespace calm_nest::core
