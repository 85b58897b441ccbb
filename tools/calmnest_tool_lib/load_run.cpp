#include "calmnest_tool_lib/load_run.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace calm_nest::tools {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPercentScale = 100.0;

// The replies of one run. m_mutex guards everything; the client's I/O thread records, the
// sending thread waits.
class ReplyTally {
 public:
  void Record(const Reply& reply) {
    std::lock_guard lock(m_mutex);
    switch (reply.status) {
      case ReplyStatus::Answered:
        ++m_report.answered;
        m_report.latencies.push_back(reply.latency);
        break;
      case ReplyStatus::DeviceAway:
        ++(reply.names_request ? m_report.refused : m_report.device_away);
        break;
      case ReplyStatus::TimedOut:
        ++m_report.timed_out;
        break;
      case ReplyStatus::ConnectionLost:
        ++m_report.lost;
        break;
    }
    --m_waiting;
    m_changed.notify_all();
  }

  // Waits for room for one more request; false once the connection is known to be lost.
  bool AcquireSlot(size_t inflight) {
    std::unique_lock lock(m_mutex);
    // A lost connection ends the wait even while all slots are taken.
    m_changed.wait(lock, [&] { return m_waiting < inflight || m_report.lost != 0; });
    if (m_report.lost != 0) return false;
    // Taken before the request is sent, so a fast reply cannot lower the count below zero.
    ++m_waiting;
    ++m_report.sent;
    return true;
  }

  LoadReport WaitForAll() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_waiting == 0; });
    return m_report;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_waiting = 0;  // guarded by m_mutex
  LoadReport m_report;   // guarded by m_mutex
};

}  // namespace

double LoadReport::AnsweredPerSecond() const {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(answered) / seconds : 0.0;
}

std::chrono::nanoseconds LoadReport::Percentile(double percent) const {
  if (latencies.empty()) return std::chrono::nanoseconds{0};
  // Nearest rank: with 10 latencies, 95 percent gives 9.5, rounded up to rank 10 and index 9. Zero
  // percent is raised to rank 1, the smallest latency.
  const double rank = std::ceil(percent / kPercentScale * static_cast<double>(latencies.size()));
  const size_t index = std::clamp<size_t>(static_cast<size_t>(rank), 1, latencies.size()) - 1;
  return latencies[index];
}

LoadReport RunLoad(CalmnestClient& client, const std::vector<Frame>& requests,
                   const LoadSettings& settings) {
  // Shared with the callbacks, because the last one may still be leaving Record when WaitForAll
  // has returned.
  auto tally = std::make_shared<ReplyTally>();
  // With a cap of zero AcquireSlot would never find room.
  const size_t inflight = std::max<size_t>(settings.inflight, 1);
  const auto start = Clock::now();
  uint64_t index = 0;
  bool connected = true;
  for (uint64_t round = 0; round < settings.repeat && connected; ++round) {
    for (const Frame& request : requests) {
      if (settings.rate > 0) {
        // Due times count from the start, not from the previous send, so delays do not add up: at
        // a rate of 50, index 10 is due after 200 ms.
        const std::chrono::duration<double> offset(static_cast<double>(index) / settings.rate);
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(offset));
      }
      if (!tally->AcquireSlot(inflight)) {
        connected = false;
        break;
      }
      client.SendRequest(request, settings.timeout,
                         [tally](Reply&& reply) { tally->Record(reply); });
      ++index;
    }
  }
  LoadReport report = tally->WaitForAll();
  report.elapsed = Clock::now() - start;
  std::sort(report.latencies.begin(), report.latencies.end());
  return report;
}

}  // namespace calm_nest::tools
