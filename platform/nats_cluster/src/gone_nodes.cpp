/*
 * Decides whether another node has gone by combining two blocking probes, and keeps each verdict
 * for a limited time. Ask parks its callback and queues the node for the worker thread, while
 * IsGone probes on the calling thread; both share the verdict table and Probe. The mutex covers
 * the tables only, so probes and callbacks run with it released. Once Stop has begun, new
 * questions are answered false.
 */
#include "gone_nodes.h"

#include <exception>

namespace calm_nest::nats_cluster {

bool GoneVerdict(bool silent_on_bus, LinkReach link) {
  return silent_on_bus && link != LinkReach::Up;
}

// m_thread is declared last, so the mutex, queue and tables that Run uses exist before the thread
// starts.
GoneNodes::GoneNodes(GoneProbes probes, Clock::duration keep)
    : m_probes(std::move(probes)), m_keep(keep), m_thread([this] { Run(); }) {}

GoneNodes::~GoneNodes() { Stop(); }

std::optional<bool> GoneNodes::FreshLocked(const std::string& node) const {
  const auto found = m_verdicts.find(node);
  if (found == m_verdicts.end() || Clock::now() - found->second.at > m_keep) return std::nullopt;
  return found->second.gone;
}

void GoneNodes::Forget(const std::string& node) {
  std::lock_guard lock(m_mutex);
  m_verdicts.erase(node);
}

bool GoneNodes::Probe(const std::string& node) {
  // The link is asked only of a node silent on NATS: a live node costs no redial.
  const bool silent = m_probes.silent_on_bus && m_probes.silent_on_bus(node);
  const LinkReach link =
      silent && m_probes.link_reach ? m_probes.link_reach(node) : LinkReach::Never;
  const bool gone = GoneVerdict(silent, link);
  std::lock_guard lock(m_mutex);
  m_verdicts[node] = Verdict{gone, Clock::now()};
  return gone;
}

void GoneNodes::Ask(const std::string& node, std::function<void(bool gone)> done) {
  std::optional<bool> known;
  {
    std::lock_guard lock(m_mutex);
    known = m_stopping ? std::optional<bool>(false) : FreshLocked(node);
    if (!known) {
      auto& waiting = m_waiting[node];
      // An empty list means no probe is pending for this node. A later caller finds the list
      // filled and just joins it, even while the probe is running.
      if (waiting.empty()) m_queue.push_back(node);
      waiting.push_back(std::move(done));
    }
  }
  if (known) {
    done(*known);
    return;
  }
  m_ready.notify_one();
}

bool GoneNodes::IsGone(const std::string& node) {
  {
    std::lock_guard lock(m_mutex);
    if (m_stopping) return false;
    if (const auto known = FreshLocked(node)) return *known;
  }
  return Probe(node);
}

void GoneNodes::Stop() {
  std::map<std::string, std::vector<std::function<void(bool)>>> waiting;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_queue.clear();
    // Taking the table under the lock gives each callback one owner: if a probe is still under
    // way, Run finds no entry afterwards, and its callers hear false below once the thread has
    // ended.
    waiting.swap(m_waiting);
  }
  m_ready.notify_all();
  if (m_thread.joinable()) m_thread.join();
  for (auto& [node, callers] : waiting) {
    for (auto& done : callers) done(false);
  }
}

void GoneNodes::Run() {
  while (true) {
    std::string node;
    {
      std::unique_lock lock(m_mutex);
      m_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
      if (m_stopping) return;
      node = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // When Probe throws, no verdict is stored, so the callers waiting now hear false and the next
    // Ask probes again.
    bool gone = false;
    try {
      gone = Probe(node);
    } catch (const std::exception&) {
      // Not known to be gone: its devices keep the pin check.
    }
    std::vector<std::function<void(bool)>> callers;
    {
      std::lock_guard lock(m_mutex);
      const auto found = m_waiting.find(node);
      if (found != m_waiting.end()) {
        callers.swap(found->second);
        m_waiting.erase(found);
      }
    }
    for (auto& done : callers) done(gone);
  }
}

}  // namespace calm_nest::nats_cluster
