// The direct links of the cluster: the owner's end of the remote clients that reach it over a
// link, and the lookup of an owner's link for the tracts of this node's clients.
#include <boost/asio/ip/address.hpp>

#include "calm_nest/log.h"
#include "nats_cluster.h"

namespace calm_nest::nats_cluster {

namespace {

// A link session's key among its device's sessions, beside the NATS inboxes.
std::string SessionKey(uint64_t link, uint64_t channel) {
  return "link:" + std::to_string(link) + ":" + std::to_string(channel);
}

// The address listened on: LINK_ADDRESS when it is an IP address, else every address.
std::string ListenHost(const std::string& address) {
  boost::system::error_code error;
  boost::asio::ip::make_address(address, error);
  return error ? std::string() : address;
}

}  // namespace

bool NatsCluster::StartLinks() {
  if (!m_settings.direct_links) {
    // Claims name no link, so other nodes send this node's clients' frames over NATS too.
    CALM_LOG(kLogInfo, "Cluster: no direct links (Cluster.DIRECT_LINKS = 0); frames go over NATS");
    return true;
  }
  std::weak_ptr<NatsCluster> weak = weak_from_this();
  LinkOwnerHandlers handlers;
  handlers.on_open = [weak](const LinkOwnerHandlers::Link& link, uint64_t channel, LinkOpen open) {
    if (auto self = weak.lock()) self->OnLinkOpen(link, channel, std::move(open));
  };
  handlers.on_frames = [weak](const LinkOwnerHandlers::Link& link, uint64_t channel,
                              const uint8_t* data, size_t size) {
    if (auto self = weak.lock()) self->OnLinkFrames(link, channel, data, size);
  };
  handlers.on_gone = [weak](const LinkOwnerHandlers::Link& link, uint64_t channel) {
    if (auto self = weak.lock()) self->OnLinkGone(link, channel);
  };
  handlers.on_closed = [weak](const LinkOwnerHandlers::Link& link) {
    if (auto self = weak.lock()) self->OnLinkClosed(link);
  };
  auto links =
      std::make_shared<NodeLinks>(m_settings.keys.links, m_settings.node_name, std::move(handlers));
  std::string error;
  const std::string host = ListenHost(m_settings.link_address);
  if (!links->Start(host, m_settings.link_port, error)) {
    CALM_LOG(kLogError, "Cluster: cannot listen for links on " +
                            (host.empty() ? std::string("*") : host) + ":" +
                            std::to_string(m_settings.link_port) +
                            " (Cluster.LINK_PORT, Cluster.LINK_ADDRESS): " + error);
    return false;
  }
  const bool v6 = m_settings.link_address.find(':') != std::string::npos;
  m_link_address = (v6 ? "[" + m_settings.link_address + "]" : m_settings.link_address) + ":" +
                   std::to_string(links->Port());
  m_links = std::move(links);
  CALM_LOG(kLogInfo, "Cluster: links to other nodes at " + m_link_address);
  return true;
}

void NatsCluster::StopLinks() {
  if (m_links) m_links->Stop();
  std::map<std::pair<uint64_t, uint64_t>, LinkSession> sessions;
  {
    std::lock_guard lock(m_mutex);
    sessions.swap(m_link_sessions);
  }
  for (auto& [key, entry] : sessions) entry.session->Drop();
}

std::optional<LinkTarget> NatsCluster::OwnerLink(const DeviceId& device) {
  std::lock_guard lock(m_mutex);
  const auto found = m_mirror.find(device);
  if (found == m_mirror.end() || found->second.record.link.empty() ||
      found->second.record.node == m_settings.node_name ||
      Clock::now() - found->second.seen > std::chrono::seconds(m_settings.ownership_ttl_sec)) {
    return std::nullopt;
  }
  return LinkTarget{found->second.record.node, found->second.record.link};
}

LinkReach NatsCluster::ReachByLink(const std::string& node) {
  if (!m_links) return LinkReach::Never;
  std::string address;
  {
    // Where the node's claims say it listens, for the redial of a link it dialled here.
    std::lock_guard lock(m_mutex);
    for (const auto& [device, mirrored] : m_mirror) {
      if (mirrored.record.node == node && !mirrored.record.link.empty()) {
        address = mirrored.record.link;
        break;
      }
    }
  }
  return m_links->Reach(node, address);
}

void NatsCluster::OwnerMoved(const DeviceId& device) {
  std::vector<std::shared_ptr<RemoteTract>> tracts;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [id, tract] : m_tracts) {
      if (tract->Device() == device) tracts.push_back(tract);
    }
  }
  for (const auto& tract : tracts) tract->OwnerMoved();
}

void NatsCluster::OnLinkOpen(const std::shared_ptr<LinkConnection>& link, uint64_t channel,
                             LinkOpen open) {
  const std::pair key{link->Id(), channel};
  std::shared_ptr<ClusterSession> session;
  ClusterHooks hooks;
  {
    std::lock_guard lock(m_mutex);
    const auto known = m_link_sessions.find(key);
    if (known != m_link_sessions.end()) {
      if (!known->second.session->Closed()) return;  // told twice: the session stands
      m_link_sessions.erase(known);
    }
    const auto owned = m_owned.find(open.device);
    if (owned != m_owned.end()) {
      session = std::make_shared<ClusterSession>(
          std::make_unique<LinkAnswerPath>(link, channel),
          open.ip_at_node.substr(0, open.ip_at_node.find('@')), open.ip_at_node);
      owned->second.sessions.emplace(SessionKey(key.first, key.second), session);
      m_link_sessions.emplace(key, LinkSession{open.device, session});
      hooks = m_hooks;
    }
  }
  if (!session) {
    // Let go of a moment ago: no answer comes from here.
    link->Send(LinkFrameType::kRelease, channel, nullptr, 0);
    return;
  }
  ClientConnectInfo info;
  info.protocol = open.protocol;
  info.connection = session;
  info.client_key = std::move(open.client_key);
  info.request_id = open.request_id;
  info.auth_word = open.auth_word;
  info.echo_word = open.echo_word;
  if (!hooks.attach_remote_client || !hooks.attach_remote_client(open.device, std::move(info))) {
    {
      std::lock_guard lock(m_mutex);
      const auto owned = m_owned.find(open.device);
      if (owned != m_owned.end()) owned->second.sessions.erase(SessionKey(key.first, key.second));
    }
    CALM_LOG(kLogInfo, "Cluster: client " + session->GetPeerInfo() + " of device " +
                           open.device.Label() + " not taken: the device is not served here");
    session->Close();
  }
}

void NatsCluster::OnLinkFrames(const std::shared_ptr<LinkConnection>& link, uint64_t channel,
                               const uint8_t* data, size_t size) {
  std::shared_ptr<ClusterSession> session;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_link_sessions.find({link->Id(), channel});
    if (found != m_link_sessions.end()) session = found->second.session;
  }
  if (!session || session->Closed()) {
    // Closed here or let go with the device while the remote node still sends: tell it again.
    const bool release = !session || session->Released();
    link->Send(release ? LinkFrameType::kRelease : LinkFrameType::kClose, channel, nullptr, 0);
    return;
  }
  if (size > 0) session->Feed(data, size);
}

void NatsCluster::OnLinkGone(const std::shared_ptr<LinkConnection>& link, uint64_t channel) {
  LinkSession entry;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_link_sessions.find({link->Id(), channel});
    if (found == m_link_sessions.end()) return;
    entry = std::move(found->second);
    m_link_sessions.erase(found);
    const auto owned = m_owned.find(entry.device);
    if (owned != m_owned.end()) owned->second.sessions.erase(SessionKey(link->Id(), channel));
  }
  entry.session->Drop();
}

void NatsCluster::OnLinkClosed(const std::shared_ptr<LinkConnection>& link) {
  // A node found alive a moment ago may be what closed the link: its devices moving here must not
  // be judged on that older verdict.
  if (m_gone) m_gone->Forget(link->PeerNode());
  std::vector<std::shared_ptr<ClusterSession>> dropped;
  {
    std::lock_guard lock(m_mutex);
    for (auto found = m_link_sessions.lower_bound({link->Id(), 0});
         found != m_link_sessions.end() && found->first.first == link->Id();) {
      const auto owned = m_owned.find(found->second.device);
      if (owned != m_owned.end()) {
        owned->second.sessions.erase(SessionKey(found->first.first, found->first.second));
      }
      dropped.push_back(std::move(found->second.session));
      found = m_link_sessions.erase(found);
    }
  }
  // The client's node refuses what its clients still wait for; their sessions here end without a
  // word to it, as for a node found silent on NATS.
  for (const auto& session : dropped) {
    CALM_LOG(kLogWarning, "Cluster: node " + link->PeerNode() + " is gone; its remote client " +
                              session->GetPeerInfo() + " here is let go (its link closed)");
    session->Drop();
  }
}

}  // namespace calm_nest::nats_cluster
