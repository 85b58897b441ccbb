#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calm_nest/factory.h"

namespace calm_nest::test {

// Loads a built plug-in from the modules directory as the core does and returns its factory. The
// library stays loaded for the rest of the process, so objects created from it may outlive the
// test; like the core, the factory is never deleted and is kept reachable for the leak checker.
inline IFactory* LoadPluginFactory(const std::string& name) {
  const std::string path = std::string(CALMNEST_MODULES_DIR) + "/" + name + ".so";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    ADD_FAILURE() << dlerror();
    return nullptr;
  }
  auto* create = reinterpret_cast<LibCreateFunction*>(dlsym(library, "LibCreate"));
  if (create == nullptr) {
    ADD_FAILURE() << "no LibCreate in " << path;
    return nullptr;
  }
  static auto* kept = new std::vector<IFactory*>();
  kept->push_back(create());
  return kept->back();
}

// The identifiers a factory offers, in its order.
inline std::vector<std::string> ObjectIds(IFactory& factory) {
  std::vector<std::string> ids;
  for (const auto& info : factory.GetObjectsList()) ids.push_back(info.id);
  return ids;
}

}  // namespace calm_nest::test
