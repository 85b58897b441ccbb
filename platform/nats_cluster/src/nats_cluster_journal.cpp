// The cluster's views beyond ownership and routing: the journal stream, the devices of every
// node, the owner of one device, what was not believed from the bus.
#include <chrono>

#include "calm_nest/log.h"
#include "nats_cluster.h"
#include "nats_journal_sink.h"

namespace calm_nest::nats_cluster {

void NatsCluster::StartJournal() {
  if (!m_journal_settings.Enabled() || !m_link) return;
  JournalPublisher::Options options;
  options.capacity = m_journal_settings.queue;
  JournalStreamSettings stream = m_journal_settings;
  // The stream takes its replica count from the bucket's setting, on a copy, so m_journal_settings
  // stays as configured.
  stream.replicas = m_settings.bucket_replicas;
  auto journal = std::make_shared<JournalPublisher>(
      options, m_settings.node_name, std::make_unique<NatsJournalSink>(m_link, std::move(stream)));
  // Started before it is put into m_journal, so PublishJournal finds either no publisher or a
  // running one.
  journal->Start();
  std::lock_guard lock(m_mutex);
  m_journal = std::move(journal);
}

void NatsCluster::StopJournal() {
  std::shared_ptr<JournalPublisher> journal;
  {
    // Taking the pointer out first means later lines find no publisher and are dropped. Stop then
    // runs without m_mutex, as it still sends what is queued. A second call finds null and does
    // nothing.
    std::lock_guard lock(m_mutex);
    journal = std::move(m_journal);
  }
  if (journal) journal->Stop();
}

void NatsCluster::PublishJournal(std::vector<ClusterJournalLine> lines) {
  std::shared_ptr<JournalPublisher> journal;
  {
    // The copied pointer keeps the publisher alive through Push even if StopJournal takes it out
    // meanwhile.
    std::lock_guard lock(m_mutex);
    journal = m_journal;
  }
  if (journal) journal->Push(std::move(lines));
}

ClusterJournalCounters NatsCluster::JournalCounters() {
  std::shared_ptr<JournalPublisher> journal;
  {
    std::lock_guard lock(m_mutex);
    journal = m_journal;
  }
  return journal ? journal->Counters() : ClusterJournalCounters{};
}

std::vector<ClusterDevice> NatsCluster::ClusterDevices() {
  std::vector<ClusterDevice> devices;
  const auto now = Clock::now();
  const auto ttl = std::chrono::seconds(m_settings.ownership_ttl_sec);
  std::lock_guard lock(m_mutex);
  devices.reserve(m_mirror.size());
  for (const auto& [device, mirrored] : m_mirror) {
    // The mirror also holds expired and released records, which are no claims. With a time to live
    // of 30 seconds, a record seen 31 seconds ago is skipped and one seen exactly 30 seconds ago
    // is listed.
    if (now - mirrored.seen > ttl || mirrored.record.Released()) continue;
    devices.push_back(ClusterDevice{device, mirrored.record.node, mirrored.record.protocol,
                                    mirrored.record.epoch});
  }
  return devices;
}

std::optional<std::string> NatsCluster::DeviceOwner(const DeviceId& device) {
  std::lock_guard lock(m_mutex);
  // The owned table comes first: a device admitted here may not have its claim written yet, and
  // the mirror may still name its former node.
  if (m_owned.count(device) != 0) return m_settings.node_name;
  const auto found = m_mirror.find(device);
  if (found == m_mirror.end() || found->second.record.Released() ||
      Clock::now() - found->second.seen > std::chrono::seconds(m_settings.ownership_ttl_sec)) {
    return std::nullopt;
  }
  return found->second.record.node;
}

ClusterRejections NatsCluster::Rejections() {
  std::shared_ptr<NatsLink> link;
  {
    std::lock_guard lock(m_mutex);
    link = m_link;
  }
  if (!link) return {};
  const auto totals = link->Rejections();
  const auto count = [&](Rejection rejection) { return totals[static_cast<size_t>(rejection)]; };
  // Filled by position, so the counts must stay in the order of the fields of ClusterRejections.
  return ClusterRejections{true,
                           count(Rejection::kMac),
                           count(Rejection::kReplay),
                           count(Rejection::kStale),
                           count(Rejection::kText),
                           count(Rejection::kClaim)};
}

}  // namespace calm_nest::nats_cluster
