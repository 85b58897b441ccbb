#pragma once

#include <chrono>
#include <memory>

#include "remote_tract.h"

namespace calm_nest::nats_cluster {

// Answers, with 0x0B, every request of the Modbus client behind `tract` that has waited longer
// than `timeout`, checking a few times a second for as long as the tract lives. A request lost
// between the nodes (the owner killed, NATS gone) is then answered about when a gateway would
// answer it, not a whole claim time to live later.
//
// Threads: the checks run on the core's timer pool and hold the tract weakly; the chain of checks
// ends with the tract.
void WatchModbusAnswers(const std::shared_ptr<RemoteTract>& tract,
                        std::chrono::milliseconds timeout);

}  // namespace calm_nest::nats_cluster
