#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "calm_nest/device_id.h"
#include "calm_nest/i_device_relay.h"
#include "nats_link.h"
#include "node_links.h"
#include "tract_requests.h"

namespace calm_nest::nats_cluster {

// The subject the owner of `device` listens on: "calmnest.device.<32 upper-case hex digits>".
std::string DeviceSubject(const DeviceId& device);

// How a remote tract reaches owners over links: the links of this node (null: NATS only), the
// tract's channel on them, and the owner's link as this node's copy of the bucket has it (nothing:
// none known).
struct TractRoute {
  std::shared_ptr<NodeLinks> links;
  uint64_t channel = 0;
  std::function<std::optional<LinkTarget>()> owner;
};

// On the node a client was admitted on, the client of a device another node owns. The whole
// frames of each read from the client go to the owner as one batch (see TractRequests): over the
// direct link to the owner named by its claim, on the tract's own channel, or, when the claim
// names no link (or none is in this node's copy of the bucket yet), to the device's subject with a
// reply subject of this tract's own. The owner's answers and its close come back the same way and
// go to the client. A frame nobody received (the owner is gone) is answered here
// with the device-away answer, so no request waits for nothing; a link that cannot be made refuses
// its batches the same way, and a link lost (or the claim gone to another node) with requests on
// it answers them at once as lost with the owner (102, Modbus 0x0B); m_requests sees that each
// request has one answer only.
//
// Ownership: the cluster holds the tract until its client disconnects; the connection's callbacks
// and the subscription hold it weakly, the link its channel weakly. Threads: OnReadable and OnGone
// on the network plug-in's threads, OnMessage on the NATS delivery thread, OnLinkFrame and
// OnLinkDown on the links' thread, OwnerMoved on the cluster's watch and work threads. m_requests
// keeps the frames in flight under a lock of its own; m_mutex guards m_gone and the bound link and
// is never held while calling out.
class RemoteTract : public ILinkTract, public std::enable_shared_from_this<RemoteTract> {
 public:
  // `modbus_refusals`: whether a Modbus client hears 0x0A/0x0B from this node (GATEWAY_EXCEPTIONS).
  RemoteTract(std::shared_ptr<NatsLink> link, const DeviceId& device, ClientConnectInfo info,
              bool modbus_refusals, std::string client_ip, std::string node,
              std::function<void()> on_gone, TractRoute route = {});
  // Subscribes and takes over the client's connection; false when NATS refused the subscription.
  bool Start();
  // Closes the client's connection (the cluster stops).
  void Close();
  // Answers every frame that has waited longer than `timeout` for its answer (NATS or the owner
  // lost it) with a refusal under the frame's own id: 102 for Calmnest, 0x0B for Modbus TCP.
  void ExpireWaiting(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::duration timeout);
  // The claim of the device went to another node or expired in this node's copy of the bucket
  // (not released: an owner that lets go says so on the link): requests on a link to another node
  // than the claim's now are lost with that owner.
  void OwnerMoved();
  const DeviceId& Device() const { return m_device; }

  void OnLinkFrame(LinkFrameType type, const uint8_t* data, size_t size) override;
  void OnLinkDown(uint64_t link_id, bool established) override;

 private:
  void OnReadable();
  void OnGone();
  void OnMessage(natsMsg* message);
  // The owner closed the session (`close`) or let go of it.
  void OwnerEnded(bool close);
  // Logs `refused` requests refused because `what`.
  void LogRefused(const std::string& what, size_t refused);
  // Sends one batch; false when it could not be sent.
  bool Send(uint64_t batch, const std::vector<uint8_t>& frames);
  // The link to `target`, bound to this tract's channel and told of the client; null when none.
  std::shared_ptr<LinkConnection> Bind(const LinkTarget& target);
  // Takes the bound link off the tract; null when none was bound.
  std::shared_ptr<LinkConnection> Unbind();

  const std::shared_ptr<NatsLink> m_link;
  const DeviceId m_device;
  const ClientConnectInfo m_info;
  const bool m_modbus;
  const std::string m_subject;
  std::string m_inbox;
  Headers m_headers;  // of every frame; complete once Start has the inbox
  const std::string m_ip_at_node;
  std::function<void()> m_on_gone;
  const TractRoute m_route;
  std::unique_ptr<Subscription> m_subscription;
  TractRequests m_requests;
  std::mutex m_mutex;
  bool m_gone = false;                      // guarded by m_mutex
  std::shared_ptr<LinkConnection> m_bound;  // guarded by m_mutex
  std::string m_bound_node;                 // guarded by m_mutex
};

}  // namespace calm_nest::nats_cluster
