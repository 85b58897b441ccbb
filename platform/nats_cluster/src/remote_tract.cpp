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

RemoteTract::RemoteTract(std::shared_ptr<NatsLink> link, const DeviceId& device,
                         ClientConnectInfo info, bool modbus_refusals, std::string client_ip,
                         std::string node, std::function<void()> on_gone)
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
      m_on_gone(std::move(on_gone)),
      m_requests(m_modbus, modbus_refusals, device, m_info,
                 [this](uint64_t batch, const std::vector<uint8_t>& frames) {
                   return m_link->PublishNow(m_subject, m_inbox + "." + std::to_string(batch),
                                             m_headers, frames.data(), frames.size());
                 }) {}

bool RemoteTract::Start() {
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return false;
  m_inbox = inbox;
  natsInbox_Destroy(inbox);
  m_headers.emplace_back(kSessionHeader, m_inbox);
  std::weak_ptr<RemoteTract> weak = weak_from_this();
  m_subscription = Subscription::Open(*m_link, m_inbox + ".*", [weak](natsMsg* message) {
    if (auto self = weak.lock()) self->OnMessage(message);
  });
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
  m_requests.OnClientBytes(m_info.connection->ReadAll(), std::chrono::steady_clock::now());
}

void RemoteTract::OnGone() {
  {
    std::lock_guard lock(m_mutex);
    if (m_gone) return;
    m_gone = true;
  }
  m_requests.Stop();
  m_link->Publish(m_subject, {}, {{kOpHeader, kOpClose}, {kSessionHeader, m_inbox}}, nullptr, 0);
  m_subscription.reset();
  if (m_on_gone) m_on_gone();
}

void RemoteTract::OnMessage(natsMsg* message) {
  const std::string subject = natsMsg_GetSubject(message);
  const std::string suffix = subject.substr(subject.rfind('.') + 1);
  if (suffix == kOwnerSuffix) {
    const std::string op = HeaderValue(message, kOpHeader);
    if (op == kOpClose || op == kOpRelease) {
      // The owner answers nothing more for this session: the requests on their way hear that the
      // device is away. A close then closes the client; after a release it stays, and its next
      // requests find the device's next owner, or nobody.
      const size_t refused = m_requests.RefuseWaiting(std::chrono::steady_clock::now());
      CALM_LOG(kLogInfo, "Cluster: the node serving device " + m_device.Label() +
                             (op == kOpClose ? " closed" : " let go of") +
                             " the session of client " + m_info.connection->GetIp() +
                             (m_requests.RefusalsHeard()
                                  ? "; requests answered as device away: "
                                  : "; requests left unanswered (no gateway exceptions): ") +
                             std::to_string(refused));
      if (op == kOpClose) m_info.connection->Close();
      return;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(natsMsg_GetData(message));
    const int size = natsMsg_GetDataLength(message);
    if (data == nullptr || size <= 0) return;
    m_requests.OnOwnerAnswer(data, static_cast<size_t>(size));
    return;
  }
  if (!natsMsg_IsNoResponders(message)) return;
  m_requests.OnNoResponders(std::strtoull(suffix.c_str(), nullptr, 10));
}

void RemoteTract::ExpireWaiting(std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::duration timeout) {
  m_requests.ExpireWaiting(now, timeout);
}

}  // namespace calm_nest::nats_cluster
