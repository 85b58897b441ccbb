#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "calm_nest/core/core.h"
#include "temp_dir.h"

namespace calm_nest::core {
namespace {

namespace fs = boost::filesystem;

struct CoreRun {
  std::string out;  // standard output of Start and Finish
  std::string log;  // the log file once the logger has stopped
  // Default modules directory of the run, kept so that tests can build the messages that contain
  // its path.
  fs::path modules;

  bool OutHas(const std::string& text) const { return out.find(text) != std::string::npos; }
  bool LogHas(const std::string& text) const { return log.find(text) != std::string::npos; }
};

// Copies test plug-ins (by target name, optionally under another file name) into a fresh modules
// directory, then runs a whole Start/Finish cycle of a real core there.
class ModuleLoadingTest : public testing::Test {
 protected:
  struct Plugin {
    std::string target;
    // The default initialiser lets a test write just {"name"} for the usual case.
    std::string file_name = {};  // defaults to "<target>.so"
  };

  CoreRun StartAndFinish(const std::vector<Plugin>& plugins,
                         const std::function<void(const fs::path&)>& prepare = {}) {
    const fs::path modules = m_dir.Path() / "modules";
    fs::create_directories(modules);
    for (const Plugin& plugin : plugins) {
      const std::string name = plugin.file_name.empty() ? plugin.target + ".so" : plugin.file_name;
      fs::copy_file(fs::path(CALMNEST_TEST_MODULES_DIR) / (plugin.target + ".so"), modules / name,
                    fs::copy_options::overwrite_existing);
    }
    if (prepare) prepare(modules);
    // A server refuses to start without its settings file; these runs need none of its keys.
    if (!fs::exists(m_dir.Path() / "settings.ini")) m_dir.Write("settings.ini", "");
    CoreRun run;
    run.modules = modules;
    test::ScopedWorkingDir cwd(m_dir.Path());
    testing::internal::CaptureStdout();
    {
      Core core;
      if (!m_modules_setting.empty()) core.SetModulesDirectory(m_modules_setting);
      core.Start();
      core.Finish();
    }
    run.out = testing::internal::GetCapturedStdout();
    run.log = m_dir.Read("logs/log.txt");
    return run;
  }

  // A fixture is built anew for each test, so tests do not share files, but several runs within
  // one test do.
  test::TempDir m_dir;
  std::string m_modules_setting;  // handed to SetModulesDirectory when not empty
};

TEST_F(ModuleLoadingTest, CrossLibraryCastAndCreationThroughTheCore) {
  const CoreRun run = StartAndFinish({{"probe_provider"}, {"probe_consumer"}});
  EXPECT_TRUE(run.LogHas("probe_consumer cast ok origin=probe_provider")) << run.log;
  EXPECT_TRUE(run.LogHas("probe_consumer foreign cast empty"));
  EXPECT_TRUE(run.LogHas("probe_consumer distinct instances"));
  EXPECT_TRUE(run.LogHas("probe_consumer case differs: empty"));
  EXPECT_TRUE(run.LogHas("probe_consumer gui got the hub"));
  EXPECT_TRUE(run.OutHas("Launched\n"));
  EXPECT_TRUE(run.OutHas("GUI Launched\n"));
  // The number is the length of the factory's object list, not the number of libraries.
  EXPECT_TRUE(run.LogHas("The library provides 2 modules"));
  EXPECT_TRUE(run.LogHas("module ConnectionHub_{950557A7-6C58-4E93-9B78-C3EB0A2B32D5}"));
  // Factories start after every library is bound, and stop in name order after the start object.
  EXPECT_LT(run.log.find("Module list received"), run.log.find("probe_consumer factory started"));
  EXPECT_LT(run.log.find("probe_consumer hub stopped"),
            run.log.find("probe_consumer factory stopped"));
  // The view and the timers nobody killed are gone before the pools stop.
  EXPECT_TRUE(run.LogHas("probe_consumer gui stopped"));
  // Timers still in the core's map when Finish reaches ReleaseViewAndTimers are counted there
  // before being stopped.
  EXPECT_TRUE(run.LogHas("Killing the remaining timers: 2"));
  EXPECT_TRUE(run.OutHas("Stopping the logger\nStopped\n"));
}

TEST_F(ModuleLoadingTest, TheLibraryThatSortsLastWinsASharedId) {
  // The winner is listed first on purpose of order: registration follows the sorted module names,
  // so "zz_duplicate" comes after "probe_provider" and takes over the shared id.
  const CoreRun run = StartAndFinish({{"zz_duplicate"}, {"probe_provider"}, {"probe_consumer"}});
  EXPECT_TRUE(run.LogHas("probe_consumer shared origin=zz_duplicate")) << run.log;
  EXPECT_TRUE(run.LogHas("probe_consumer cast ok origin=zz_duplicate"));
}

TEST_F(ModuleLoadingTest, BrokenLibrariesAreReportedAndSkipped) {
  // Three ways to be unusable or empty sit beside two working plug-ins, which must still load and
  // cooperate.
  const CoreRun run = StartAndFinish({{"no_lib_create"},
                                      {"null_factory"},
                                      {"empty_list"},
                                      {"probe_provider"},
                                      {"probe_consumer"}});
  // Only the fixed start of the message is checked, because the rest is diagnostic text from the
  // exception.
  EXPECT_TRUE(run.LogHas("Error while loading the library no_lib_create. Description: "));
  EXPECT_TRUE(run.OutHas("Error while loading the library\n"));
  EXPECT_TRUE(run.LogHas("Module null_factory Failed to create a factory"));
  EXPECT_TRUE(run.OutHas("Module null_factory Failed to create a factory\n"));
  // A null factory is never entered in m_libraries, which is the map Start walks to launch
  // modules.
  EXPECT_FALSE(run.OutHas("Launching module null_factory"));
  // A library that offers nothing is still started and stopped.
  EXPECT_TRUE(run.LogHas("The library provides 0 modules"));
  EXPECT_TRUE(run.OutHas("Launching module empty_list\n"));
  EXPECT_TRUE(run.LogHas("empty_list factory started"));
  EXPECT_TRUE(run.OutHas("Stopping the module empty_list\n"));
  EXPECT_TRUE(run.LogHas("empty_list factory stopped"));
  EXPECT_TRUE(run.LogHas("probe_consumer cast ok origin=probe_provider"));
}

TEST_F(ModuleLoadingTest, OnlyExactExtensionsAtTheTopLevelAreLoaded) {
  // One library is copied under three names, so only the name can decide whether it loads.
  // "upper.SO" fails on case and "plain.so.1" on its last extension, ".1".
  const CoreRun run = StartAndFinish(
      {{"empty_list", "upper.SO"}, {"empty_list", "windows.dll"}, {"empty_list", "plain.so.1"}},
      [](const fs::path& modules) {
        // A directory with a matching extension is rejected as not being a regular file, and the
        // library inside "nested" is out of reach because the search stays at the top level.
        fs::create_directories(modules / "folder.so");
        fs::create_directories(modules / "nested");
        fs::copy_file(fs::path(CALMNEST_TEST_MODULES_DIR) / "empty_list.so",
                      modules / "nested" / "inner.so");
      });
  EXPECT_TRUE(run.OutHas("Loading the module windows\n"));
  // Every accepted file is announced with its path, so the absence of the name shows it was passed
  // over during the search.
  EXPECT_FALSE(run.OutHas("upper")) << run.out;
  EXPECT_FALSE(run.OutHas("folder"));
  EXPECT_FALSE(run.OutHas("inner"));
  EXPECT_FALSE(run.OutHas("plain"));
}

TEST_F(ModuleLoadingTest, SameNameWithTwoExtensionsLoadsOnce) {
  // Both files have the stem "twin", so the search finds two entries with one module name. The
  // loader skips the second before printing its loading line.
  const CoreRun run = StartAndFinish({{"empty_list", "twin.so"}, {"empty_list", "twin.dll"}});
  size_t loads = 0;
  // Resuming one character after each hit finds the next occurrence and ends the loop when none is
  // left.
  for (size_t at = run.out.find("Loading the module twin\n"); at != std::string::npos;
       at = run.out.find("Loading the module twin\n", at + 1)) {
    ++loads;
  }
  EXPECT_EQ(loads, 1u);
  EXPECT_TRUE(run.OutHas("Launching module twin\n"));
}

TEST_F(ModuleLoadingTest, EmptyModulesDirectoryStillRunsTheWholeStop) {
  const CoreRun run = StartAndFinish({});
  EXPECT_TRUE(run.LogHas("Search for modules in the directory " + run.modules.string()));
  // Streaming a path puts it in quotes, while the log line above uses the plain string.
  EXPECT_TRUE(run.OutHas("Search for modules in the directory \"" + run.modules.string() + "\"\n"));
  // With nothing registered the start object cannot be created, yet the core still counts as
  // started, so Finish goes through its full sequence.
  EXPECT_TRUE(run.OutHas("Failed to create a startup module\n"));
  EXPECT_FALSE(run.OutHas("GUI Launched"));
  // Matched as one block, so a line about stopping a module or the start object in between would
  // fail the test.
  EXPECT_TRUE(
      run.OutHas("Stopping the modules\nStopping work flows\nUnloading libraries\n"
                 "Stopping the logger\nStopped\n"));
  EXPECT_TRUE(run.LogHas("Successfully completed."));
  EXPECT_TRUE(run.LogHas("Stopping the logger."));
}

TEST_F(ModuleLoadingTest, MissingOrFileModulesPathIsReported) {
  {
    // The helper has already created the directory, so it is removed again before the core looks
    // for it.
    const CoreRun run =
        StartAndFinish({}, [](const fs::path& modules) { fs::remove_all(modules); });
    EXPECT_TRUE(run.LogHas("Directories " + run.modules.string() + " do not exist"));
    EXPECT_TRUE(run.OutHas("The directory doesn't exist\n"));
  }
  {
    const CoreRun run = StartAndFinish({}, [](const fs::path& modules) {
      fs::remove_all(modules);
      // The temporary stream closes at the end of this statement, leaving a regular file where the
      // directory was.
      std::ofstream(modules.string()) << "not a directory";
    });
    EXPECT_TRUE(run.LogHas("Path " + run.modules.string() + " is not a directory"));
    EXPECT_TRUE(run.OutHas("The path is not a directory\n"));
  }
}

// A modules directory given to the core replaces "modules" under the working directory; a relative
// one is taken from the working directory.
TEST_F(ModuleLoadingTest, AGivenModulesDirectoryReplacesTheDefault) {
  const fs::path plugins = m_dir.Path() / "elsewhere" / "plugins";
  // The relative and the absolute form name the same place, so both passes expect the same output.
  for (const std::string& setting : {std::string("elsewhere/plugins"), plugins.string()}) {
    SCOPED_TRACE(setting);
    m_modules_setting = setting;
    const CoreRun run = StartAndFinish({{"probe_provider"}}, [&](const fs::path& modules) {
      // Clears what the previous pass left behind, since a directory cannot be renamed onto one
      // that is not empty.
      fs::remove_all(plugins);
      fs::create_directories(plugins.parent_path());
      fs::rename(modules, plugins);
      // The default directory exists again but is empty, so loading probe_provider proves that the
      // given one was searched.
      fs::create_directories(modules);
    });
    EXPECT_TRUE(run.OutHas("Search for modules in the directory \"" + plugins.string() + "\"\n"))
        << run.out;
    EXPECT_TRUE(run.OutHas("Module probe_provider loaded\n"));
    EXPECT_TRUE(run.LogHas("The library provides 2 modules"));
    EXPECT_FALSE(run.OutHas("Search for modules in the directory \"" + run.modules.string()));
  }
}

}  // namespace
}  // namespace calm_nest::core
