#include "pacing_lane.h"

#include <algorithm>
#include <utility>

namespace calm_nest::calmnest_protocol {

namespace {
constexpr auto kWarningInterval = std::chrono::seconds(1);
// A client takes a request from the largest share only when it holds at least this many fewer:
// between equal shares, taking would only swap who is refused.
constexpr size_t kShareMarginForTaking = 2;
}  // namespace

size_t PacingLane::WaitingOf(uint64_t client_id) const {
  const auto found = m_clients.find(client_id);
  return found == m_clients.end() ? 0 : found->second.requests.size();
}

std::unordered_map<uint64_t, PacingLane::ClientQueue>::iterator PacingLane::LargestShare() {
  auto largest = m_clients.end();
  for (uint64_t client_id : m_turns) {
    const auto queue = m_clients.find(client_id);
    if (largest == m_clients.end() ||
        queue->second.requests.size() > largest->second.requests.size()) {
      largest = queue;
    }
  }
  return largest;
}

PacingLane::Verdict PacingLane::Admit(uint64_t client_id, uint32_t register_total,
                                      Clock::time_point now) {
  const std::optional<Clock::duration> wait = m_bucket.TimeUntil(register_total, now);
  if (!wait) return Verdict::TooLarge;
  if (m_waiting == 0 && !m_draining && m_bucket.TryConsume(register_total, now)) {
    return Verdict::SendNow;
  }
  if (m_waiting < m_queue_max) return Verdict::Queue;
  const auto largest = LargestShare();
  if (largest == m_clients.end() ||
      largest->second.requests.size() < WaitingOf(client_id) + kShareMarginForTaking) {
    return Verdict::QueueFull;
  }
  return Verdict::Queue;
}

std::optional<PacedRequest> PacingLane::Push(PacedRequest request) {
  std::optional<PacedRequest> taken;
  if (m_waiting >= m_queue_max) {
    const auto largest = LargestShare();
    if (largest != m_clients.end()) {
      const uint64_t owner = largest->first;
      taken = std::move(largest->second.requests.back());
      largest->second.requests.pop_back();
      --m_waiting;
      if (largest->second.requests.empty()) Forget(owner);
    }
  }
  const uint64_t client_id = request.client.client_id;
  auto [queue, added] = m_clients.try_emplace(client_id);
  queue->second.requests.push_back(std::move(request));
  ++m_waiting;
  if (added) {
    m_turns.push_back(client_id);
    if (m_turns.size() == 1) BeginTurn();
  }
  return taken;
}

void PacingLane::BeginTurn() {
  if (m_turns.empty()) return;
  m_clients[m_turns.front()].allowance = static_cast<uint64_t>(m_bucket.Capacity());
}

void PacingLane::Forget(uint64_t client_id) {
  m_clients.erase(client_id);
  const auto turn = std::find(m_turns.begin(), m_turns.end(), client_id);
  if (turn == m_turns.end()) return;
  const bool had_turn = turn == m_turns.begin();
  m_turns.erase(turn);
  if (had_turn) BeginTurn();
}

std::vector<PacedRequest> PacingLane::TakeReady(Clock::time_point now) {
  std::vector<PacedRequest> ready;
  while (!m_turns.empty()) {
    const uint64_t client_id = m_turns.front();
    ClientQueue& queue = m_clients[client_id];
    const uint32_t cost = queue.requests.front().register_total;
    if (cost > queue.allowance) {
      // Its turn is used up; every waiting request fits a fresh allowance, so the next one pays.
      m_turns.pop_front();
      m_turns.push_back(client_id);
      BeginTurn();
      continue;
    }
    if (!m_bucket.TryConsume(cost, now)) break;
    queue.allowance -= cost;
    ready.push_back(std::move(queue.requests.front()));
    queue.requests.pop_front();
    --m_waiting;
    if (queue.requests.empty()) Forget(client_id);
  }
  m_draining = !ready.empty();
  return ready;
}

std::vector<PacedRequest> PacingLane::TakeAll() {
  std::vector<PacedRequest> all;
  all.reserve(m_waiting);
  for (uint64_t client_id : m_turns) {
    for (PacedRequest& request : m_clients[client_id].requests) all.push_back(std::move(request));
  }
  m_clients.clear();
  m_turns.clear();
  m_waiting = 0;
  m_draining = false;
  return all;
}

std::vector<PacedRequest> PacingLane::TakeClient(uint64_t client_id) {
  const auto found = m_clients.find(client_id);
  if (found == m_clients.end()) return {};
  std::vector<PacedRequest> taken(std::make_move_iterator(found->second.requests.begin()),
                                  std::make_move_iterator(found->second.requests.end()));
  m_waiting -= taken.size();
  Forget(client_id);
  return taken;
}

std::optional<PacedRequest> PacingLane::TakeRequest(uint64_t client_id, uint32_t id) {
  const auto found = m_clients.find(client_id);
  if (found == m_clients.end()) return std::nullopt;
  auto& requests = found->second.requests;
  const auto request = std::find_if(requests.begin(), requests.end(),
                                    [id](const PacedRequest& waiting) { return waiting.id == id; });
  if (request == requests.end()) return std::nullopt;
  PacedRequest taken = std::move(*request);
  requests.erase(request);
  --m_waiting;
  if (requests.empty()) Forget(client_id);
  return taken;
}

std::optional<PacingLane::Clock::duration> PacingLane::WaitForHead(Clock::time_point now) {
  if (m_turns.empty()) return std::nullopt;
  // After TakeReady the client with the turn can afford its head request, and every queued request
  // fits the bucket (Admit refuses the others), so this has a value.
  const PacedRequest& head = m_clients[m_turns.front()].requests.front();
  return m_bucket.TimeUntil(head.register_total, now).value_or(Clock::duration::zero());
}

// Five refusals within one second give one line reporting 0; the next line, a second later,
// reports the other 4.
bool PacingLane::ShouldWarn(Clock::time_point now, uint64_t& suppressed) {
  if (m_last_warning && now - *m_last_warning < kWarningInterval) {
    ++m_suppressed;
    return false;
  }
  m_last_warning = now;
  suppressed = std::exchange(m_suppressed, 0);
  return true;
}

}  // namespace calm_nest::calmnest_protocol
