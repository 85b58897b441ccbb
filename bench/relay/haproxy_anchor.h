#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace calm_nest::bench {

// The layer-4 proxy the relay is compared with: Debian's HAProxy in TCP mode, started from a
// generated configuration on free loopback ports, with one path of one hop (client -> proxy ->
// device) and one of two hops (client -> proxy -> proxy -> device) in one process. Stopped by its
// pid on destruction.
//
// Threads: the owner's thread only.
class HaproxyAnchor {
 public:
  // The HAProxy program found on this machine, or nothing.
  static std::optional<std::string> FindProgram();

  // Throws std::runtime_error when HAProxy does not start or its ports do not open in time.
  HaproxyAnchor(const std::string& program, uint16_t device_port);
  ~HaproxyAnchor();

  HaproxyAnchor(const HaproxyAnchor&) = delete;
  HaproxyAnchor& operator=(const HaproxyAnchor&) = delete;

  uint16_t OneHopPort() const { return m_one_hop; }
  uint16_t TwoHopPort() const { return m_two_hops; }

 private:
  calm_nest::test::TempDir m_dir;
  uint16_t m_one_hop;
  uint16_t m_two_hops;
  uint16_t m_inner_hop;
  std::unique_ptr<calm_nest::test::ChildProcess> m_process;
};

}  // namespace calm_nest::bench
