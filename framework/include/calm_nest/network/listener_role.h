#pragma once

#include <cstddef>
#include <cstdint>

namespace calm_nest {

// Which of the system's entrances a listener of the network plug-in is. Each role has a
// connection budget of its own, so that connections crowding one entrance never keep peers out of
// another. Listeners of the same role share that role's budget (every Modbus port shares one).
enum class ListenerRole : uint8_t {
  kDevice = 0,     // plain device port
  kClient = 1,     // plain client port
  kDeviceTls = 2,  // TLS device port
  kClientTls = 3,  // TLS client port
  kModbus = 4,     // every Modbus TCP port, devices and clients
  kRest = 5,       // the REST API's HTTP server
  kSelfCheck = 6,  // the self-check's HTTP and echo servers
  // A listener whose user named no role: only the plug-in's overall cap applies.
  kUnassigned = 7,
};

// The roles with a budget of their own (every role but kUnassigned).
inline constexpr size_t kBudgetedListenerRoles = 7;

// The role's name in settings, log lines and metric labels.
constexpr const char* ListenerRoleName(ListenerRole role) {
  switch (role) {
    case ListenerRole::kDevice:
      return "device";
    case ListenerRole::kClient:
      return "client";
    case ListenerRole::kDeviceTls:
      return "device_tls";
    case ListenerRole::kClientTls:
      return "client_tls";
    case ListenerRole::kModbus:
      return "modbus";
    case ListenerRole::kRest:
      return "rest";
    case ListenerRole::kSelfCheck:
      return "self_check";
    case ListenerRole::kUnassigned:
      break;
  }
  return "unassigned";
}

// Why an accepted connection was closed at once.
enum class ConnectionRefusal : uint8_t {
  kBudget = 0,     // its listener's budget was full
  kPerSource = 1,  // its address had too many connections not yet authenticated
  kOverall = 2,    // the plug-in's overall cap ([Network] MAX_CONNECTIONS) was reached
};
inline constexpr size_t kConnectionRefusalKinds = 3;

constexpr const char* ConnectionRefusalName(ConnectionRefusal refusal) {
  switch (refusal) {
    case ConnectionRefusal::kBudget:
      return "budget";
    case ConnectionRefusal::kPerSource:
      return "per_source";
    case ConnectionRefusal::kOverall:
      break;
  }
  return "overall";
}

// One role's connections as the network plug-in counts them, for monitoring.
struct ListenerCounters {
  ListenerRole role = ListenerRole::kUnassigned;
  uint32_t budget = 0;                             // open connections the role may hold
  uint32_t open = 0;                               // open now
  uint64_t refused[kConnectionRefusalKinds] = {};  // closed at once since start, by refusal
};

}  // namespace calm_nest
