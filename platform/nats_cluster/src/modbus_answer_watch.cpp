#include "modbus_answer_watch.h"

#include <cstdint>
#include <exception>

#include "calm_nest/log.h"
#include "calm_nest/one_shot_timer.h"

namespace calm_nest::nats_cluster {

namespace {

// How often a tract's waiting requests are looked at: an answer comes at most this much late.
constexpr uint64_t kCheckPeriodMs = 200;

void ScheduleCheck(std::weak_ptr<RemoteTract> tract, std::chrono::milliseconds timeout) {
  try {
    RunAfter(kCheckPeriodMs, [tract = std::move(tract), timeout] {
      const auto live = tract.lock();
      if (!live) return;
      live->ExpireWaiting(std::chrono::steady_clock::now(), timeout);
      ScheduleCheck(live, timeout);
    });
  } catch (const std::exception& error) {
    CALM_LOG(kLogError,
             std::string("Cluster: cannot watch a Modbus client's requests: ") + error.what());
  }
}

}  // namespace

void WatchModbusAnswers(const std::shared_ptr<RemoteTract>& tract,
                        std::chrono::milliseconds timeout) {
  ScheduleCheck(tract, timeout);
}

}  // namespace calm_nest::nats_cluster
