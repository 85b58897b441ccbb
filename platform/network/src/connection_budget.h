#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "calm_nest/network/listener_role.h"
#include "network_settings.h"

namespace calm_nest::network {

class ConnectionSlot;

// The connections of one listener role: how many are open against the role's budget, how many of
// each source address have not authenticated yet against the per-source cap, and how many were
// refused. Every listener of the role draws on it; the plug-in's runtime keeps one per role for
// its whole life, so the counters survive listeners being restarted.
//
// Owned by shared_ptr by the runtime (or by a listener started with settings of its own) and by
// every slot it handed out. Every entry point runs on any thread; m_mutex guards everything below
// it and is a leaf lock: nothing is called and nothing is logged under it.
class ListenerBudget : public std::enable_shared_from_this<ListenerBudget> {
 public:
  ListenerBudget(ListenerRole role, ListenerLimits limits);

  ListenerRole Role() const { return m_role; }
  // Applies to connections admitted from now on; the open ones keep their slots.
  void SetLimits(ListenerLimits limits);
  ListenerLimits Limits() const;

  // A slot for a connection from `source`, or nothing with `refusal` set (counted).
  std::unique_ptr<ConnectionSlot> TryAdmit(const std::string& source, ConnectionRefusal& refusal);
  // Counts a connection this role admitted but something above it (the overall cap) refused.
  void CountRefusal(ConnectionRefusal refusal);

  ListenerCounters Counters() const;
  // Connections of `source` not yet authenticated.
  uint32_t Unauthenticated(const std::string& source) const;

 private:
  friend class ConnectionSlot;
  void Authenticate(const std::string& source);
  void Release(const std::string& source, bool authenticated);
  // Caller holds m_mutex.
  void DropUnauthenticated(const std::string& source);

  const ListenerRole m_role;
  mutable std::mutex m_mutex;
  ListenerLimits m_limits;                                      // guarded by m_mutex
  uint32_t m_open = 0;                                          // guarded by m_mutex
  std::unordered_map<std::string, uint32_t> m_unauthenticated;  // guarded by m_mutex; no zeros
  uint64_t m_refused[kConnectionRefusalKinds] = {};             // guarded by m_mutex
};

// One admitted connection's place in its role's budget; destroying it gives the place back.
// Held by the connection (ConnectionCore, or an HTTP session's owner) that it was admitted for.
// Not synchronised itself: its owner calls MarkAuthenticated and destroys it under its own lock
// or on one thread.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ListenerBudget> budget, std::string source);
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The peer was admitted: it no longer counts against its address's per-source cap.
  void MarkAuthenticated();

 private:
  const std::shared_ptr<ListenerBudget> m_budget;
  const std::string m_source;
  bool m_authenticated = false;
};

// The budget a listener of `role` draws on: the runtime's, unless the listener was made with
// settings of its own (`fixed`), which then give it a budget of its own.
std::shared_ptr<ListenerBudget> BudgetFor(const std::optional<NetworkSettings>& fixed,
                                          const NetworkSettings& settings, ListenerRole role);

}  // namespace calm_nest::network
