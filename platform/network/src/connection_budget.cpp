/*
 * Counts the open connections of a listener role and, for each source address, those not yet
 * authenticated. TryAdmit checks both limits and raises both counts under one lock, then returns a
 * ConnectionSlot that stands for the place. Marking the slot authenticated lowers the source's
 * count early, and destroying it frees the rest, so holders never adjust the counts themselves.
 */
#include "connection_budget.h"

#include "io_runtime.h"

namespace calm_nest::network {

ListenerBudget::ListenerBudget(ListenerRole role, ListenerLimits limits)
    : m_role(role), m_limits(limits) {}

// Applies to later admissions only. If the budget drops to 8 with 10 open, nothing is closed, and
// new connections are refused until 7 are left.
void ListenerBudget::SetLimits(ListenerLimits limits) {
  std::lock_guard lock(m_mutex);
  m_limits = limits;
}

ListenerLimits ListenerBudget::Limits() const {
  std::lock_guard lock(m_mutex);
  return m_limits;
}

std::unique_ptr<ConnectionSlot> ListenerBudget::TryAdmit(const std::string& source,
                                                         ConnectionRefusal& refusal) {
  {
    std::lock_guard lock(m_mutex);
    // Checked before the source limit, so a full role reports kBudget even when the source is over
    // its own limit too. A budget of 0 refuses everyone.
    if (m_open >= m_limits.budget) {
      refusal = ConnectionRefusal::kBudget;
      ++m_refused[static_cast<size_t>(refusal)];
      return nullptr;
    }
    const auto found = m_unauthenticated.find(source);
    const uint32_t waiting = found == m_unauthenticated.end() ? 0 : found->second;
    // Zero switches the source limit off. With a limit of 3, a fourth connection is refused while
    // three from that address still wait.
    if (m_limits.per_source != 0 && waiting >= m_limits.per_source) {
      refusal = ConnectionRefusal::kPerSource;
      ++m_refused[static_cast<size_t>(refusal)];
      return nullptr;
    }
    ++m_unauthenticated[source];
    ++m_open;
  }
  // The slot shares ownership of the budget, so the budget outlives every slot that must report
  // back to it.
  return std::make_unique<ConnectionSlot>(shared_from_this(), source);
}

void ListenerBudget::CountRefusal(ConnectionRefusal refusal) {
  std::lock_guard lock(m_mutex);
  ++m_refused[static_cast<size_t>(refusal)];
}

ListenerCounters ListenerBudget::Counters() const {
  std::lock_guard lock(m_mutex);
  ListenerCounters counters;
  counters.role = m_role;
  counters.budget = m_limits.budget;
  counters.open = m_open;
  for (size_t i = 0; i < kConnectionRefusalKinds; ++i) counters.refused[i] = m_refused[i];
  return counters;
}

uint32_t ListenerBudget::Unauthenticated(const std::string& source) const {
  std::lock_guard lock(m_mutex);
  const auto found = m_unauthenticated.find(source);
  return found == m_unauthenticated.end() ? 0 : found->second;
}

// The open count stays as it is, because an authenticated connection still uses a place of the
// role.
void ListenerBudget::Authenticate(const std::string& source) {
  std::lock_guard lock(m_mutex);
  DropUnauthenticated(source);
}

void ListenerBudget::Release(const std::string& source, bool authenticated) {
  std::lock_guard lock(m_mutex);
  if (m_open > 0) --m_open;
  // An authenticated connection has already left the source's count; lowering it again would take
  // away another connection's entry.
  if (!authenticated) DropUnauthenticated(source);
}

void ListenerBudget::DropUnauthenticated(const std::string& source) {
  const auto found = m_unauthenticated.find(source);
  if (found == m_unauthenticated.end()) return;
  // The entry goes with its last waiting connection, so the map does not grow with every address
  // ever seen.
  if (found->second <= 1) {
    m_unauthenticated.erase(found);
  } else {
    --found->second;
  }
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<ListenerBudget> budget, std::string source)
    : m_budget(std::move(budget)), m_source(std::move(source)) {}

ConnectionSlot::~ConnectionSlot() { m_budget->Release(m_source, m_authenticated); }

void ConnectionSlot::MarkAuthenticated() {
  // A repeated call must not count twice: with two waiting connections from one address, marking
  // one slot twice would leave 0 instead of 1.
  if (m_authenticated) return;
  m_authenticated = true;
  m_budget->Authenticate(m_source);
}

// Only the presence of `fixed` matters here: it gives the caller a separate budget with limits
// taken from `settings`. Otherwise the role's budget comes from IoRuntime.
std::shared_ptr<ListenerBudget> BudgetFor(const std::optional<NetworkSettings>& fixed,
                                          const NetworkSettings& settings, ListenerRole role) {
  if (fixed) return std::make_shared<ListenerBudget>(role, LimitsFor(settings, role));
  return IoRuntime::Instance().Budget(role);
}

}  // namespace calm_nest::network
