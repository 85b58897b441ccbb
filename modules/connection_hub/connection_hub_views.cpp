// The connection hub's views of its cluster: the journal's copy on the bus, the devices of every
// node and the owner of one device. All of it reads or queues into the cluster, never waiting on
// the network, and without the hub's lock.
#include <string>
#include <utility>
#include <vector>

#include "connection_hub.h"
#include "history_event.h"

namespace calm_nest::connection_hub {

void ConnectionHub::PublishJournalToCluster(const std::vector<JournalEvent>& journal) {
  if (journal.empty()) return;
  std::vector<ClusterJournalLine> lines;
  lines.reserve(journal.size());
  for (const JournalEvent& event : journal) {
    ClusterJournalLine& line = lines.emplace_back();
    line.time = event.time;
    line.device = event.device;
    line.kind = std::string(JournalKindName(ClassifyJournalText(event.text).kind));
    line.text = event.text;
  }
  m_cluster->PublishJournal(std::move(lines));
}

ClusterView ConnectionHub::GetClusterView(bool with_devices) {
  ClusterView view;
  if (!m_cluster) return view;
  view.enabled = true;
  view.node = m_cluster->NodeName();
  if (with_devices) view.devices = m_cluster->ClusterDevices();
  view.journal = m_cluster->JournalCounters();
  return view;
}

std::optional<std::string> ConnectionHub::GetOtherOwner(DeviceId device) {
  if (!m_cluster) return std::nullopt;
  auto owner = m_cluster->DeviceOwner(device);
  if (owner && *owner == m_cluster->NodeName()) return std::nullopt;
  return owner;
}

}  // namespace calm_nest::connection_hub
