#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calm_nest/task.h"

namespace calm_nest {

class IObject;
class SettingsReader;

// The factory a plug-in library hands the core through LibCreate. The core calls the setters once,
// in slot order, on its main thread before GetObjectsList; CreateObject may then be called from
// any thread at once, so factories keep no mutable state. Factories are never deleted.
// SetMinLogLevel was appended last to keep the slots of older libraries; the core calls it right
// after SetLogFunction.
class IFactory {
 public:
  struct ObjectInfo {
    std::string id;
  };

  virtual ~IFactory() = default;
  virtual void SetLogFunction(LogFunction function) = 0;
  virtual void SetCreateObjectFunction(CreateObjectFunction function) = 0;
  virtual void SetPostToMainThreadFunction(PostToMainThreadFunction function) = 0;
  virtual void SetMovePostToMainThreadFunction(MovePostToMainThreadFunction function) = 0;
  virtual void SetPostToThreadPoolFunction(PostToThreadPoolFunction function) = 0;
  virtual void SetMovePostToThreadPoolFunction(MovePostToThreadPoolFunction function) = 0;
  virtual void SetCreateStrandFunction(CreateStrandFunction function) = 0;
  virtual void SetStartTimerFunction(StartTimerFunction function) = 0;
  virtual void SetKillTimerFunction(KillTimerFunction function) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual std::vector<ObjectInfo> GetObjectsList() = 0;
  virtual std::shared_ptr<IObject> CreateObject(std::string_view id) = 0;
  // Reads this plug-in's sections of settings.ini through `reader`, which gathers every problem
  // (a bad value stops the start; the core names unknown keys). Called once, after the setters and
  // before Start, on the core's main thread; `launcher --check-config` calls it without Start.
  // The factory keeps what it read and hands it to the objects it creates.
  virtual void ReadSettings(SettingsReader& reader) { (void)reader; }
  // Messages below `level` are dropped by the log function; the library need not build them.
  virtual void SetMinLogLevel(int) {}
};

// Signature of the one symbol every plug-in exports.
using LibCreateFunction = IFactory*();

namespace base_factory {

// Stores the core's services in this library's holders (GlobalLogger, GlobalCreator,
// GlobalExecutor, GlobalTimer); Start and Stop do nothing unless a concrete factory overrides them.
class BaseFactory : public IFactory {
 public:
  void SetLogFunction(LogFunction function) override;
  void SetCreateObjectFunction(CreateObjectFunction function) override;
  void SetPostToMainThreadFunction(PostToMainThreadFunction function) override;
  void SetMovePostToMainThreadFunction(MovePostToMainThreadFunction function) override;
  void SetPostToThreadPoolFunction(PostToThreadPoolFunction function) override;
  void SetMovePostToThreadPoolFunction(MovePostToThreadPoolFunction function) override;
  void SetCreateStrandFunction(CreateStrandFunction function) override;
  void SetStartTimerFunction(StartTimerFunction function) override;
  void SetKillTimerFunction(KillTimerFunction function) override;
  void SetMinLogLevel(int level) override;
  void Start() override {}
  void Stop() override {}
};

}  // namespace base_factory

// Creates an object of type T in one allocation with its control block when `id` matches one of
// `offered` exactly; the building block of every concrete factory's CreateObject.
template <typename T>
std::shared_ptr<IObject> MakeObjectIf(std::string_view id, std::string_view offered) {
  if (id == offered) return std::make_shared<T>();
  return nullptr;
}

}  // namespace calm_nest

// Exported entry point of a plug-in library; define it once per plug-in in plugin.cpp.
#define CALM_NEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
