#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>
#include <mutex>
#include <set>
#include <sstream>

#include "calm_nest/console_output.h"
#include "calm_nest/core/core.h"
#include "calm_nest/core/lib_loader.h"
#include "calm_nest/logger/logger.h"

namespace calm_nest::core {

namespace fs = boost::filesystem;

namespace {

constexpr const char* kModuleDirectories[] = {"modules"};
constexpr const char* kLibCreateSymbol = "LibCreate";

// The match is case-sensitive and both extensions count on either platform. "a.SO" is refused, and
// so is "a.so.1", whose extension is ".1".
bool IsLibraryExtension(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".dll" || extension == ".so";
}

// Factories live until the process ends and are never deleted; they stay reachable from here so
// that leak checkers do not report them.
void KeepFactory(IFactory* factory) {
  static std::mutex mutex;
  // The vector itself is never destroyed, so the pointers in it stay reachable even after static
  // destructors have run.
  static std::vector<IFactory*>* kept = new std::vector<IFactory*>();
  std::lock_guard lock(mutex);
  kept->push_back(factory);
}

}  // namespace

// Has an effect only before Start, which is when GetLibsPath reads the value. An empty string
// selects the default list.
void Core::SetModulesDirectory(std::string directory) {
  m_modules_directory = std::move(directory);
}

std::vector<ModuleInfo> Core::GetLibsPath() {
  std::vector<fs::path> directories;
  if (m_modules_directory.empty()) {
    for (const char* entry : kModuleDirectories) directories.push_back(fs::current_path() / entry);
  } else {
    directories.push_back(fs::absolute(m_modules_directory));
  }

  std::vector<ModuleInfo> modules;
  for (const fs::path& directory : directories) {
    m_logger.Log(kLogTrace, "Search for modules in the directory " + directory.string());
    std::ostringstream quoted;
    quoted << directory;
    Print("Search for modules in the directory " + quoted.str());

    boost::system::error_code error;
    const fs::file_status status = fs::status(directory, error);
    if (error || !fs::exists(status)) {
      m_logger.Log(kLogError, "Directories " + directory.string() + " do not exist");
      Print("The directory doesn't exist");
      return {};
    }
    if (!fs::is_directory(status)) {
      m_logger.Log(kLogError, "Path " + directory.string() + " is not a directory");
      Print("The path is not a directory");
      return {};
    }

    try {
      for (const fs::directory_entry& file : fs::directory_iterator(directory)) {
        if (!fs::is_regular_file(file.status()) || !IsLibraryExtension(file.path())) continue;
        const std::string path = file.path().string();
        modules.push_back({file.path().stem().string(), path});
        LogAndPrint("Found a library at " + path);
      }
    } catch (...) {
      m_logger.Log(kLogError,
                   "Error in the process of retrieving the list of modules. Description: " +
                       boost::current_exception_diagnostic_information());
      Print("Error in the process of retrieving the list of modules");
    }
  }
  return modules;
}

// The loader has no core to report a gone standard output to; the core's next line does.
void LibLoader::PrintLine(std::string_view text) const {
  if (!m_quiet) g_standard_output.Write(std::string(text) + "\n");
}

std::map<std::string, ModuleLibrary> LibLoader::Load(logger::Logger& logger,
                                                     const std::vector<ModuleInfo>& modules) {
  std::map<std::string, ModuleLibrary> loaded;
  std::set<std::string> loaded_paths;
  for (const ModuleInfo& module : modules) {
    if (loaded_paths.count(module.path) != 0 || loaded.count(module.name) != 0) continue;

    logger.Log(kLogTrace, "Loading the module " + module.name);
    PrintLine("Loading the module " + module.name);
    try {
      auto library = std::make_shared<boost::dll::shared_library>(
          module.path, boost::dll::load_mode::default_mode);
      logger.Log(kLogTrace, module.name + ": Getting the factory interface");
      PrintLine("Getting the factory interface");
      LibCreateFunction* create = &library->get<LibCreateFunction>(kLibCreateSymbol);
      logger.Log(kLogTrace, "Module " + module.name + " loaded");
      PrintLine("Module " + module.name + " loaded");
      loaded_paths.insert(module.path);
      loaded.emplace(module.name, ModuleLibrary{std::move(library), module.name, create});
    } catch (...) {
      logger.Log(kLogError, "Error while loading the library " + module.name + ". Description: " +
                                boost::current_exception_diagnostic_information());
      PrintLine("Error while loading the library");
    }
  }
  return loaded;
}

void Core::LoadLibs() {
  LogAndPrint("Loading libraries");
  std::map<std::string, ModuleLibrary> loaded = LibLoader(m_quiet).Load(m_logger, GetLibsPath());

  for (const auto& [name, library] : loaded) {
    auto module = std::make_shared<ModuleFactory>(library);
    LogAndPrint("Loading " + name);
    m_logger.Log(kLogTrace, "LibCreate call");
    module->factory = module->create();
    if (module->factory) KeepFactory(module->factory);
    if (!module->factory) {
      LogAndPrint("Module " + name + " Failed to create a factory");
      continue;
    }

    m_logger.Log(kLogTrace, "Initialization of common functions");
    IFactory& factory = *module->factory;
    factory.SetLogFunction([this](int level, std::string_view text) { m_logger.Log(level, text); });
    factory.SetMinLogLevel(m_min_log_level);
    factory.SetCreateObjectFunction([this](const std::string& id) { return CreateObject(id); });
    factory.SetPostToMainThreadFunction([this](const Task& task) { PostToMainThread(task); });
    factory.SetMovePostToMainThreadFunction(
        [this](Task&& task) { MovePostToMainThread(std::move(task)); });
    factory.SetPostToThreadPoolFunction(
        [this](bool second_pool, const Task& task) { PostToThreadPool(second_pool, task); });
    factory.SetMovePostToThreadPoolFunction([this](bool second_pool, Task&& task) {
      MovePostToThreadPool(second_pool, std::move(task));
    });
    factory.SetCreateStrandFunction([this](bool second_pool) { return CreateStrand(second_pool); });
    factory.SetStartTimerFunction(
        [this](uint64_t period_ms, Task&& task) { return StartTimer(period_ms, std::move(task)); });
    factory.SetKillTimerFunction([this](uint64_t timer_id) { KillTimer(timer_id); });

    m_logger.Log(kLogTrace, "Getting the list of modules");
    const std::vector<IFactory::ObjectInfo> objects = factory.GetObjectsList();
    m_logger.Log(kLogTrace, "The library provides " + std::to_string(objects.size()) + " modules");
    for (const IFactory::ObjectInfo& object : objects) {
      m_logger.Log(kLogTrace, "module " + object.id);
      m_objects[object.id] = module;
    }
    m_libraries[name] = module;
    m_logger.Log(kLogTrace, "Module list received, library successfully loaded");
    Print("Successfully");
  }
}

void Core::UnloadLibs() {
  LogAndPrint("Unloading libraries");
  // Both maps share the module pointers, so a module still listed in m_objects outlives this first
  // clear.
  m_libraries.clear();
  m_objects.clear();
}

}  // namespace calm_nest::core
