#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest::nats_cluster {

inline constexpr const char* kDefaultJournalStream = "calmnest_journal";
inline constexpr uint32_t kDefaultJournalMaxAgeDays = 7;
inline constexpr uint32_t kMaxJournalMaxAgeDays = 3650;
inline constexpr uint32_t kDefaultJournalMaxMb = 1024;
inline constexpr uint32_t kMaxJournalMaxMb = 1024 * 1024;
inline constexpr uint32_t kDefaultJournalQueue = 10000;
inline constexpr uint32_t kMaxJournalQueue = 1000000;

// The journal stream keys of [Cluster]. A plain value, read once at Start.
struct JournalStreamSettings {
  std::string stream = kDefaultJournalStream;  // empty: the journal is not sent to the bus
  uint32_t max_age_days = kDefaultJournalMaxAgeDays;
  uint32_t max_mb = kDefaultJournalMaxMb;
  uint32_t queue = kDefaultJournalQueue;  // lines waiting for the bus before the oldest go
  // Copies the NATS servers keep of a stream this node makes: Cluster.BUCKET_REPLICAS, not a
  // JOURNAL_* key, so that the journal outlives a NATS server exactly as the claims do.
  uint32_t replicas = 1;

  bool Enabled() const { return !stream.empty(); }
};

// The settings in force and one message per key that could not be used.
struct JournalStreamSettingsResult {
  JournalStreamSettings settings;
  std::vector<std::string> errors;
};

// Reads the JOURNAL_* keys of [Cluster] from `path`; a missing file or key keeps the default. An
// empty JOURNAL_STREAM turns the stream off.
JournalStreamSettingsResult LoadJournalStreamSettings(const std::string& path);

}  // namespace calm_nest::nats_cluster
