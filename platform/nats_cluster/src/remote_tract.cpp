/*
 * Carries one client's frames to the node that owns its device and brings the answers back, over a
 * direct link or through NATS. Start subscribes and hooks the connection's callbacks; client bytes
 * then pass through m_requests, which calls Send for each batch. Answers come in by OnMessage or
 * OnLinkFrame and return to m_requests, which writes them to the client. A lost link, a moved
 * claim and an ended session all lead to RefuseWaiting, and OnGone takes the tract down once.
 */
#include "remote_tract.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "calm_nest/log.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr const char* kOwnerSuffix = "o";

std::string Hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0x0F]);
  }
  return text;
}

}  // namespace

std::string DeviceSubject(const DeviceId& device) {
  return "calmnest.device." + Hex(device.bytes.data(), device.bytes.size());
}

// Members are initialised in the order the header declares them, so m_info must stay ahead of
// m_modbus, m_headers and m_requests, which read it. No shared_ptr owns the object yet, so
// whatever needs weak_from_this waits for Start.
RemoteTract::RemoteTract(std::shared_ptr<NatsLink> link, const DeviceId& device,
                         ClientConnectInfo info, bool modbus_refusals, std::string client_ip,
                         std::string node, std::function<void()> on_gone, TractRoute route)
    : m_link(std::move(link)),
      m_device(device),
      m_info(std::move(info)),
      m_modbus(m_info.protocol == kModbusTcpProtocol),
      m_subject(DeviceSubject(device)),
      m_headers{{kOpHeader, kOpFrame},
                {kClientHeader, Hex(m_info.client_key.data(), m_info.client_key.size()) + ":" +
                                    std::to_string(m_info.request_id) + ":" +
                                    std::to_string(m_info.auth_word) + ":" +
                                    std::to_string(m_info.echo_word)},
                {kProtocolHeader, m_info.protocol},
                {kIpHeader, client_ip + "@" + node}},
      m_ip_at_node(client_ip + "@" + node),
      m_on_gone(std::move(on_gone)),
      m_route(std::move(route)),
      m_requests(m_modbus, modbus_refusals, device, m_info,
                 [this](uint64_t batch, const std::vector<uint8_t>& frames) {
                   // m_requests calls this with its own lock released, so Send is free to bind a
                   // link; a false result makes it refuse the batch.
                   return Send(batch, frames);
                 }) {}

bool RemoteTract::Send(uint64_t batch, const std::vector<uint8_t>& frames) {
  if (m_route.links && m_route.owner) {
    // Without NATS nobody can tell who owns the device now: refused, as on the NATS path.
    if (!m_link->Connected()) return false;
    // A known target commits the batch to the link: if binding or sending fails, the batch is
    // refused and not tried over NATS. Only when no target is known does it go on to the device's
    // subject.
    if (const auto target = m_route.owner()) {
      const auto link = Bind(*target);
      return link &&
             link->Send(LinkFrameType::kFrames, m_route.channel, frames.data(), frames.size());
    }
  }
  // The reply subject ends in the batch number, so when nobody listens, the notice for batch 42
  // arrives on "<inbox>.42" and names the batch to refuse.
  return m_link->PublishNow(m_subject, m_inbox + "." + std::to_string(batch), m_headers,
                            frames.data(), frames.size());
}

std::shared_ptr<LinkConnection> RemoteTract::Bind(const LinkTarget& target) {
  std::shared_ptr<LinkConnection> old;
  {
    std::lock_guard lock(m_mutex);
    if (m_gone) return nullptr;
    // A link is reused only while it is open and leads to the node the claim names now. Otherwise
    // it is taken off under the lock and detached after it, since m_mutex is not held while
    // calling out.
    if (m_bound && !m_bound->Closed() && m_bound_node == target.node) return m_bound;
    old = std::move(m_bound);
  }
  if (old) old->Detach(m_route.channel);
  auto link = m_route.links->To(target.node, target.address);
  if (!link) return nullptr;
  // Attached before anything is sent, so that an answer or the loss of the link finds this tract
  // on its channel.
  link->Attach(m_route.channel, weak_from_this());
  LinkOpen open{m_device,         m_info.protocol,  m_info.client_key, m_info.request_id,
                m_info.auth_word, m_info.echo_word, m_ip_at_node};
  const auto payload = EncodeLinkOpen(open);
  // The open frame introduces the client and must precede the first batch on the channel; Send
  // sends its frames only after Bind has returned.
  link->Send(LinkFrameType::kOpen, m_route.channel, payload.data(), payload.size());
  std::lock_guard lock(m_mutex);
  m_bound = link;
  m_bound_node = target.node;
  return link;
}

std::shared_ptr<LinkConnection> RemoteTract::Unbind() {
  std::shared_ptr<LinkConnection> link;
  {
    std::lock_guard lock(m_mutex);
    // Moving the pointer out under the lock lets one caller alone receive the link, so OwnerMoved
    // and OnGone cannot both send kGone for it.
    link = std::move(m_bound);
    m_bound_node.clear();
  }
  if (link) link->Detach(m_route.channel);
  return link;
}

void RemoteTract::OnLinkFrame(LinkFrameType type, const uint8_t* data, size_t size) {
  if (type == LinkFrameType::kAnswers) {
    if (size > 0) m_requests.OnOwnerAnswer(data, size);
  } else if (type == LinkFrameType::kClose || type == LinkFrameType::kRelease) {
    OwnerEnded(type == LinkFrameType::kClose);
  }
}

void RemoteTract::OnLinkDown(uint64_t link_id, bool established) {
  {
    std::lock_guard lock(m_mutex);
    // The id is compared because a late notice about a link already replaced must not unbind its
    // successor.
    if (m_bound && m_bound->Id() == link_id) {
      m_bound.reset();
      m_bound_node.clear();
    }
  }
  // Unmade, the link carried nothing: the requests hear that the device is away. Lost, it may
  // have carried them to the device: they hear that its owner failed them.
  LogRefused("the link to the node serving device " + m_device.Label() +
                 (established ? " was lost" : " could not be made"),
             m_requests.RefuseWaiting(std::chrono::steady_clock::now(), established));
}

// Callers pass RefuseWaiting's result as `refused`, so the requests are refused while the
// arguments are evaluated, before the line is logged. Removing such a call would remove the
// refusals with it.
void RemoteTract::LogRefused(const std::string& what, size_t refused) {
  CALM_LOG(kLogInfo, "Cluster: " + what + " (client " + m_info.connection->GetIp() + ")" +
                         (m_requests.RefusalsHeard()
                              ? "; requests answered as device away: "
                              : "; requests left unanswered (no gateway exceptions): ") +
                         std::to_string(refused));
}

void RemoteTract::OwnerMoved() {
  std::string bound_node;
  {
    std::lock_guard lock(m_mutex);
    // With no link bound there is nothing to move: batches sent over NATS go to the device's
    // subject, whichever node listens there.
    if (!m_bound) return;
    bound_node = m_bound_node;
  }
  // Asked outside the lock. An expired claim yields no target and counts as moved, just like a
  // claim naming another node.
  const auto target = m_route.owner ? m_route.owner() : std::nullopt;
  if (target && target->node == bound_node) return;
  const auto link = Unbind();
  // Another thread may have taken the link since the lock was released; the refusing is then left
  // to it.
  if (!link) return;
  link->Send(LinkFrameType::kGone, m_route.channel, nullptr, 0);
  LogRefused("device " + m_device.Label() + " is no longer claimed by node " + bound_node,
             m_requests.RefuseWaiting(std::chrono::steady_clock::now(), true));
}

bool RemoteTract::Start() {
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return false;
  // Copied into the string before the library's buffer is destroyed.
  m_inbox = inbox;
  natsInbox_Destroy(inbox);
  // Send reads m_inbox and m_headers without a lock, so both must be complete before the callbacks
  // are set.
  m_headers.emplace_back(kSessionHeader, m_inbox);
  std::weak_ptr<RemoteTract> weak = weak_from_this();
  m_subscription = Subscription::Open(*m_link, m_inbox + ".*", [weak](natsMsg* message) {
    if (auto self = weak.lock()) self->OnMessage(message);
  });
  // Subscribed before the connection's callbacks are set, so the first batch already has someone
  // listening for its answer.
  if (!m_subscription) return false;
  m_info.connection->SetCallbacks(
      [weak] {
        if (auto self = weak.lock()) self->OnReadable();
      },
      [weak] {
        if (auto self = weak.lock()) self->OnGone();
      },
      nullptr, nullptr, nullptr);
  // What the client sent right after its admission is already waiting.
  OnReadable();
  return true;
}

void RemoteTract::Close() {
  if (m_info.connection) m_info.connection->Close();
}

void RemoteTract::OnReadable() {
  // A call that finds nothing to read is harmless, as m_requests ignores empty input.
  m_requests.OnClientBytes(m_info.connection->ReadAll(), std::chrono::steady_clock::now());
}

void RemoteTract::OnGone() {
  {
    std::lock_guard lock(m_mutex);
    // Later calls end here, so m_on_gone runs once; the flag also keeps Bind from starting on a
    // new link.
    if (m_gone) return;
    m_gone = true;
  }
  // Stopped first, so that client bytes arriving late are ignored and RefuseWaiting finds nothing
  // to refuse.
  m_requests.Stop();
  if (const auto link = Unbind()) link->Send(LinkFrameType::kGone, m_route.channel, nullptr, 0);
  // Published whether or not a link was bound, since earlier batches may have gone over NATS; the
  // session header tells which session ended.
  m_link->Publish(m_subject, {}, {{kOpHeader, kOpClose}, {kSessionHeader, m_inbox}}, nullptr, 0);
  m_subscription.reset();
  if (m_on_gone) m_on_gone();
}

void RemoteTract::OnMessage(natsMsg* message) {
  const std::string subject = natsMsg_GetSubject(message);
  // The subscription matches one token after the inbox: "o" marks the owner's own messages, while
  // a number is the reply subject of that batch.
  const std::string suffix = subject.substr(subject.rfind('.') + 1);
  if (suffix == kOwnerSuffix) {
    const std::string op = HeaderValue(message, kOpHeader);
    if (op == kOpClose || op == kOpRelease) {
      OwnerEnded(op == kOpClose);
      return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(message));
    const int size = natsMsg_GetDataLength(message);
    // A message from the owner without a body holds no answer frames.
    if (data == nullptr || size <= 0) return;
    m_requests.OnOwnerAnswer(data, static_cast<size_t>(size));
    return;
  }
  // On a batch's reply subject only the NATS notice that nobody received it matters; other
  // messages there are ignored.
  if (!natsMsg_IsNoResponders(message)) return;
  m_requests.OnNoResponders(std::strtoull(suffix.c_str(), nullptr, 10));
}

void RemoteTract::OwnerEnded(bool close) {
  // The owner answers nothing more for this session: the requests on their way hear that the
  // device is away. A close then closes the client; after a release it stays, and its next
  // requests find the device's next owner, or nobody.
  LogRefused("the node serving device " + m_device.Label() + (close ? " closed" : " let go of") +
                 " the session",
             m_requests.RefuseWaiting(std::chrono::steady_clock::now()));
  // Closed only after RefuseWaiting has written its refusals, so they go out ahead of the close.
  if (close) m_info.connection->Close();
}

void RemoteTract::ExpireWaiting(std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::duration timeout) {
  m_requests.ExpireWaiting(now, timeout);
}

}  // namespace calm_nest::nats_cluster
