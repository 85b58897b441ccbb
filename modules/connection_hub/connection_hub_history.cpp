// The connection hub's link to the history store: loading at start and handing over changes.
#include <exception>
#include <string>
#include <utility>

#include "calm_nest/db_connection_interface.h"
#include "calm_nest/globals.h"
#include "calm_nest/log.h"
#include "connection_hub.h"
#include "history_settings.h"

namespace calm_nest::connection_hub {

void ConnectionHub::StartHistoryStore() {
  const HistorySettingsResult loaded = LoadHistorySettings(kSettingsFile);
  for (const std::string& error : loaded.errors) CALM_LOG(kLogError, error);
  if (!loaded.settings.keep_history) {
    CALM_LOG(kLogTrace, "The history is not kept in the database (Database.KEEP_HISTORY = 0)");
    return;
  }
  const bool first = !m_history_store;
  if (first) {
    HistoryStore::Options options;
    options.journal_keep_days = loaded.settings.journal_keep_days;
    m_history_store =
        std::make_shared<HistoryStore>(options, []() -> std::shared_ptr<CnDbConnectionInterface> {
          return std::dynamic_pointer_cast<CnDbConnectionInterface>(
              GlobalCreator::CreateObject(std::string(kDbConnectionId)));
        });
  }
  auto records = m_history_store->Start();
  std::lock_guard lock(m_mutex);
  if (records && first) m_history.Restore(std::move(*records));
  m_history.SetRecording(m_history_store->Enabled());
}

JournalPage ConnectionHub::ReadJournal(const JournalQuery& query) {
  // The store is made once, by the first Start, before the REST API starts, and kept for good.
  if (!m_history_store) return {};
  return m_history_store->ReadJournal(query);
}

void ConnectionHub::PublishHistory() {
  try {
    std::lock_guard order(m_publish_mutex);
    DeviceHistory::Changes& changes = m_publish_buffer;
    changes.records.clear();
    changes.journal.clear();
    {
      std::lock_guard lock(m_mutex);
      m_history.SwapChanges(changes);
    }
    PublishJournalToCluster(changes.journal);
    if (m_history_store) {
      m_history_store->Push(std::move(changes.records), std::move(changes.journal));
    }
    // Emptied (the queue took the events), they keep their capacity for the next hand-over.
    changes.records.clear();
    changes.journal.clear();
  } catch (const std::exception& error) {
    CALM_LOG(kLogError, std::string("History changes not handed to the database: ") + error.what());
  }
}

}  // namespace calm_nest::connection_hub
