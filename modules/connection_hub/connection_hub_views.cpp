// The connection hub's views of its cluster: the journal's copy on the bus, the devices of every
// node and the owner of one device. All of it reads or queues into the cluster, never waiting on
// the network, and without the hub's lock.
#include <string>
#include <utility>
#include <vector>

#include "connection_hub.h"
#include "history_event.h"

namespace calm_nest::connection_hub {

std::shared_ptr<ICluster> ConnectionHub::ViewsCluster() {
  std::lock_guard lock(m_views_mutex);
  return m_views_cluster;
}

void ConnectionHub::SetViewsCluster(std::shared_ptr<ICluster> cluster) {
  std::lock_guard lock(m_views_mutex);
  m_views_cluster = std::move(cluster);
}

void ConnectionHub::PublishJournalToCluster(const std::vector<JournalEvent>& journal) {
  if (journal.empty()) return;
  const auto cluster = ViewsCluster();
  if (!cluster) return;
  std::vector<ClusterJournalLine> lines;
  lines.reserve(journal.size());
  for (const JournalEvent& event : journal) {
    ClusterJournalLine& line = lines.emplace_back();
    line.time = event.time;
    line.device = event.device;
    line.kind = std::string(JournalKindName(ClassifyJournalText(event.text).kind));
    line.text = event.text;
  }
  cluster->PublishJournal(std::move(lines));
}

ClusterView ConnectionHub::GetClusterView(bool with_devices) {
  ClusterView view;
  const auto cluster = ViewsCluster();
  if (!cluster) return view;
  view.enabled = true;
  view.node = cluster->NodeName();
  if (with_devices) view.devices = cluster->ClusterDevices();
  view.journal = cluster->JournalCounters();
  view.rejections = cluster->Rejections();
  return view;
}

std::optional<std::string> ConnectionHub::GetOtherOwner(DeviceId device) {
  const auto cluster = ViewsCluster();
  if (!cluster) return std::nullopt;
  auto owner = cluster->DeviceOwner(device);
  if (owner && *owner == cluster->NodeName()) return std::nullopt;
  return owner;
}

}  // namespace calm_nest::connection_hub
