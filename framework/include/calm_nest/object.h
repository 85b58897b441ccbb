#pragma once

#include <ctime>
#include <memory>
#include <string>

namespace calm_nest {

// Root of every object a factory creates. Objects are held by std::shared_ptr only and reached
// through checked std::dynamic_pointer_cast to the interface the caller needs; the cast works
// across plug-in libraries because every library compiles in the same interface definitions.
class IObject {
 public:
  virtual ~IObject() = default;
};

// Base of every concrete plug-in object: derive from it first, then from the interfaces.
class BaseObject : public IObject {
 public:
  ~BaseObject() override = default;
};

// An object the core itself starts and stops (the start object). Start and Stop run on the
// launcher's main thread.
class IBootObject {
 public:
  virtual ~IBootObject() = default;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
};

// The self-check object the core runs once at start-up, on the launcher's main thread.
class ITester {
 public:
  virtual ~ITester() = default;
  virtual void Test() = 0;
};

// The console view the core starts after the start object.
class IGui {
 public:
  virtual ~IGui() = default;
  virtual void SetConnectionHub(std::shared_ptr<IObject> hub) = 0;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual std::string TimeToString(std::tm time) = 0;
  // Whether the last Start put the dashboard on the console. A view that started but draws
  // nothing (refreshing switched off, no terminal) leaves standard output to the log's readers,
  // so the core prints its console-only lines about the view only while this is true.
  virtual bool IsDrawing() = 0;
};

}  // namespace calm_nest
