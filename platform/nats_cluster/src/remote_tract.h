#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "calm_nest/device_id.h"
#include "calm_nest/device_relay.h"
#include "nats_link.h"
#include "tunnel_frames.h"

namespace calm_nest::nats_cluster {

// The subject the owner of `device` listens on: "calmnest.device.<32 upper-case hex digits>".
std::string DeviceSubject(const DeviceId& device);

// On the node a client was admitted on, the client of a device another node owns. Each whole
// frame the client sends goes to the device's subject with a reply subject of this tract's own;
// the owner's answers and its close come back there and go to the client. A frame nobody received
// (the owner is gone) is answered here with the device-away answer, so no request waits for
// nothing.
//
// Ownership: the cluster holds the tract until its client disconnects; the connection's callbacks
// and the subscription hold it weakly. Threads: OnReadable and OnGone on the network plug-in's
// threads, OnMessage on the NATS delivery thread. m_mutex guards the framer and the frames in
// flight; the connection is written to outside it.
class RemoteTract : public std::enable_shared_from_this<RemoteTract> {
 public:
  // Frames whose refusal is remembered; older ones have long had their answer or refusal.
  static constexpr size_t kMaxFramesInFlight = 1024;

  RemoteTract(std::shared_ptr<NatsLink> link, const DeviceId& device, ClientConnectInfo info,
              std::string client_ip, std::string node, std::function<void()> on_gone);
  // Subscribes and takes over the client's connection; false when NATS refused the subscription.
  bool Start();
  // Closes the client's connection (the cluster stops).
  void Close();
  // Answers every frame that has waited longer than `timeout` for its answer (NATS or the owner
  // lost it) with a refusal under the frame's own id: 102 for Calmnest, 0x0B for Modbus TCP.
  void ExpireWaiting(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::duration timeout);

 private:
  void OnReadable();
  void OnGone();
  void OnMessage(natsMsg* message);
  // The owner's answer `frame` arrived: its request no longer waits. Caller holds m_mutex.
  void AnsweredLocked(const uint8_t* frame, size_t size);
  // Frame `number` is answered here (refused): it no longer waits. Caller holds m_mutex.
  void ForgetFrameLocked(uint64_t number);

  struct Waiting {
    uint64_t number;  // the frame's number in m_sent
    uint32_t id;      // Calmnest request id or Modbus transaction id
    std::chrono::steady_clock::time_point sent;
  };

  const std::shared_ptr<NatsLink> m_link;
  const DeviceId m_device;
  const ClientConnectInfo m_info;
  const bool m_modbus;
  const std::string m_subject;
  std::string m_inbox;
  Headers m_headers;  // of every frame; complete once Start has the inbox
  std::function<void()> m_on_gone;
  std::unique_ptr<Subscription> m_subscription;
  std::mutex m_mutex;
  TunnelFramer m_framer;                                      // guarded by m_mutex
  uint64_t m_next_frame = 0;                                  // guarded by m_mutex
  std::unordered_map<uint64_t, std::vector<uint8_t>> m_sent;  // guarded by m_mutex
  std::deque<uint64_t> m_sent_order;                          // guarded by m_mutex
  std::deque<Waiting> m_waiting;                              // guarded by m_mutex, oldest first
  bool m_gone = false;                                        // guarded by m_mutex
};

}  // namespace calm_nest::nats_cluster
