#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace calm_nest::nats_cluster {

// What a direct link tells of a node.
enum class LinkReach {
  Never,  // no link to the node was ever made here: the link tells nothing
  Up,     // a link is open, or a redial completed its handshake
  Down,   // the link is down and a redial failed
};

// The two ways of asking whether a node is still there. Both block (a NATS round trip, a redial):
// never on a network thread or under a lock others wait for.
struct GoneProbes {
  // NATS answered "no responders" on the node's kick subject: nobody listens there.
  std::function<bool(const std::string& node)> silent_on_bus;
  std::function<LinkReach(const std::string& node)> link_reach;
};

// Gone only when nobody listens on NATS and the link (where one was ever made) is down too: an
// outsider on the NATS network can make a node look silent there, but cannot take down a link
// between two holders of the cluster key, nor answer a redial for it.
bool GoneVerdict(bool silent_on_bus, LinkReach link);

// The verdicts on other nodes, each believed for `keep` and asked again on demand: one probe per
// node at a time however many devices of it move. Thread-safe; m_mutex is a leaf held for the
// table only, never while probing or calling back. Ask's probes run on a thread of this object,
// which Stop ends (callers still waiting hear "not gone", so nothing is let through unproved).
class GoneNodes {
 public:
  using Clock = std::chrono::steady_clock;

  GoneNodes(GoneProbes probes, Clock::duration keep);
  ~GoneNodes();
  GoneNodes(const GoneNodes&) = delete;
  GoneNodes& operator=(const GoneNodes&) = delete;

  // `done(gone)` at once when a fresh verdict is known, else on this object's thread after the
  // probe (shared with every other caller asking for `node` meanwhile).
  void Ask(const std::string& node, std::function<void(bool gone)> done);
  // The same, on the caller's thread (which must be allowed to block).
  bool IsGone(const std::string& node);
  // Something changed what is known of `node` (its link just closed): the next Ask probes afresh
  // instead of believing a verdict made before.
  void Forget(const std::string& node);
  void Stop();

 private:
  struct Verdict {
    bool gone = false;
    Clock::time_point at;
  };
  std::optional<bool> FreshLocked(const std::string& node) const;
  bool Probe(const std::string& node);
  void Run();

  const GoneProbes m_probes;
  const Clock::duration m_keep;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::map<std::string, Verdict> m_verdicts;                                // m_mutex
  std::map<std::string, std::vector<std::function<void(bool)>>> m_waiting;  // m_mutex
  std::deque<std::string> m_queue;  // guarded by m_mutex: nodes to probe, each once
  bool m_stopping = false;          // guarded by m_mutex
  std::thread m_thread;
};

}  // namespace calm_nest::nats_cluster
