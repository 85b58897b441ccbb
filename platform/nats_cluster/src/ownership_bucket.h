#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

#include "cluster_settings.h"

namespace calm_nest::nats_cluster {

inline constexpr const char* kOwnershipBucket = "calmnest_devices";

// The JetStream key-value bucket of device claims: made by the first node that starts (with this
// node's time to live, copies and storage), opened as it is by the others. NATS can lose it (a
// server with memory storage restarted, a new server, a stream with one copy on a server that
// died); Verify notices that by the stream's creation time and makes it again, so that every node
// can write its claims anew.
//
// Ownership: the cluster owns it; it does not own the connection. The kvStore handle stays valid
// for the same bucket name when the bucket is made again, so watchers and claim stores may keep
// using Handle(). Threads: Open and Verify on one thread at a time (the cluster's start, then its
// work thread); Handle from any.
class OwnershipBucket {
 public:
  enum class Verdict {
    Same,         // the bucket opened (or last seen) is still there
    Renewed,      // the bucket is a new one since last seen; `made` tells whether this node made it
    Unreachable,  // JetStream did not answer; nothing is known
  };

  // `claim_wait_ms` bounds each claim call made through Handle() and each check of Verify.
  OwnershipBucket(natsConnection* connection, const ClusterSettings& settings,
                  int64_t claim_wait_ms);
  ~OwnershipBucket();
  OwnershipBucket(const OwnershipBucket&) = delete;
  OwnershipBucket& operator=(const OwnershipBucket&) = delete;

  // Makes the bucket or opens the one present; false with `error` set (for an ERROR line).
  // A bucket present with other settings than this node's is used as it is, with a WARNING.
  bool Open(std::string& error);
  Verdict Verify(bool& made);
  // For claim calls, each bounded by the claims' wait.
  kvStore* Handle() const { return m_bucket; }
  // For watchers, whose making waits as long as the bucket's.
  kvStore* WatchHandle() const { return m_watch_bucket; }

 private:
  // What the bucket's stream says of itself.
  struct Seen {
    int64_t created = 0;  // ns since the epoch
    int64_t replicas = 0;
    jsStorageType storage = js_MemoryStorage;
    int64_t max_age = 0;  // ns
  };

  // The bucket's stream; NATS_NOT_FOUND when it is gone.
  natsStatus Inspect(Seen& seen, int64_t wait_ms, std::string& error);
  natsStatus Create(std::string& error);
  void WarnOnOtherSettings(const Seen& seen) const;

  natsConnection* const m_connection;
  const ClusterSettings m_settings;
  const int64_t m_claim_wait_ms;
  jsCtx* m_claims = nullptr;  // claim calls: a short wait
  jsCtx* m_admin = nullptr;   // making and inspecting the bucket
  kvStore* m_bucket = nullptr;
  kvStore* m_watch_bucket = nullptr;
  int64_t m_created = 0;  // the stream's creation time (ns since the epoch) when last seen
};

}  // namespace calm_nest::nats_cluster
