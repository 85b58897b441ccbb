#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "calm_nest/device_id.h"
#include "calm_nest/i_device_relay.h"
#include "nats_link.h"
#include "tract_requests.h"

namespace calm_nest::nats_cluster {

// The subject the owner of `device` listens on: "calmnest.device.<32 upper-case hex digits>".
std::string DeviceSubject(const DeviceId& device);

// On the node a client was admitted on, the client of a device another node owns. The whole
// frames of each read from the client go to the device's subject as one message (see
// TractRequests), with a reply subject of this tract's own; the owner's answers and its close come
// back there and go to the client. A frame nobody received (the owner is gone) is answered here
// with the device-away answer, so no request waits for nothing; m_requests sees that each request
// has one answer only.
//
// Ownership: the cluster holds the tract until its client disconnects; the connection's callbacks
// and the subscription hold it weakly. Threads: OnReadable and OnGone on the network plug-in's
// threads, OnMessage on the NATS delivery thread. m_requests keeps the frames in flight under a
// lock of its own; m_mutex guards m_gone and is never held while calling out.
class RemoteTract : public std::enable_shared_from_this<RemoteTract> {
 public:
  // `modbus_refusals`: whether a Modbus client hears 0x0A/0x0B from this node (GATEWAY_EXCEPTIONS).
  RemoteTract(std::shared_ptr<NatsLink> link, const DeviceId& device, ClientConnectInfo info,
              bool modbus_refusals, std::string client_ip, std::string node,
              std::function<void()> on_gone);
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

  const std::shared_ptr<NatsLink> m_link;
  const DeviceId m_device;
  const ClientConnectInfo m_info;
  const bool m_modbus;
  const std::string m_subject;
  std::string m_inbox;
  Headers m_headers;  // of every frame; complete once Start has the inbox
  std::function<void()> m_on_gone;
  std::unique_ptr<Subscription> m_subscription;
  TractRequests m_requests;
  std::mutex m_mutex;
  bool m_gone = false;  // guarded by m_mutex
};

}  // namespace calm_nest::nats_cluster
