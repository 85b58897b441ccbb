/*
 * Keeps the JetStream bucket of device claims present and notices when it has been replaced. Open
 * makes two contexts on one connection, looks up the bucket's stream, creates it if it is missing
 * and takes one handle from each context. Verify relies on a successful Open: it looks the stream
 * up again and compares its creation time with m_created, which both methods update. What they
 * know of the bucket comes from Inspect, that is from the server's answer and not from this node's
 * settings.
 */
#include "ownership_bucket.h"

#include <string>

#include "calm_nest/log.h"
#include "nats_link.h"

namespace calm_nest::nats_cluster {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Making a bucket with copies on several servers takes their agreement: it gets the library's
// usual wait, not the claims' short one.
constexpr int64_t kAdminWaitMs = 5000;
// NATS keeps a key-value bucket in a stream named with this prefix and the bucket's name; Inspect
// asks for that stream because its info holds the creation time.
constexpr const char* kStreamPrefix = "KV_";

const char* StorageName(jsStorageType storage) {
  return storage == js_MemoryStorage ? "memory" : "file";
}

jsStorageType StorageType(BucketStorage storage) {
  return storage == BucketStorage::File ? js_FileStorage : js_MemoryStorage;
}

}  // namespace

OwnershipBucket::OwnershipBucket(natsConnection* connection, const ClusterSettings& settings,
                                 int64_t claim_wait_ms)
    : m_connection(connection), m_settings(settings), m_claim_wait_ms(claim_wait_ms) {}

// The handles go before the contexts they were made from. Each pointer is checked because Open may
// have failed halfway.
OwnershipBucket::~OwnershipBucket() {
  if (m_bucket != nullptr) kvStore_Destroy(m_bucket);
  if (m_watch_bucket != nullptr) kvStore_Destroy(m_watch_bucket);
  if (m_claims != nullptr) jsCtx_Destroy(m_claims);
  if (m_admin != nullptr) jsCtx_Destroy(m_admin);
}

bool OwnershipBucket::Open(std::string& error) {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = m_claim_wait_ms;
  natsStatus status = natsConnection_JetStream(&m_claims, m_connection, &options);
  // Only the wait differs between the two contexts; a handle later works with the wait of the
  // context it came from.
  options.Wait = kAdminWaitMs;
  if (status == NATS_OK) status = natsConnection_JetStream(&m_admin, m_connection, &options);
  if (status != NATS_OK) {
    error = NatsErrorText(status);
    return false;
  }
  Seen seen;
  status = Inspect(seen, kAdminWaitMs, error);
  if (status == NATS_NOT_FOUND) {
    status = Create(error);
    // Inspected again after Create, since another node may have won the race: the creation time
    // and settings must be those of the bucket that exists.
    if (status == NATS_OK) status = Inspect(seen, kAdminWaitMs, error);
  }
  if (status != NATS_OK) return false;
  WarnOnOtherSettings(seen);
  status = js_KeyValue(&m_bucket, m_claims, kOwnershipBucket);
  if (status == NATS_OK) status = js_KeyValue(&m_watch_bucket, m_admin, kOwnershipBucket);
  if (status != NATS_OK) {
    error = NatsErrorText(status);
    return false;
  }
  m_created = seen.created;
  return true;
}

OwnershipBucket::Verdict OwnershipBucket::Verify(bool& made) {
  made = false;
  std::string error;
  Seen seen;
  // The short wait keeps a regular check from holding up its caller; only making the bucket again
  // takes the long one.
  natsStatus status = Inspect(seen, m_claim_wait_ms, error);
  if (status == NATS_NOT_FOUND) {
    status = Create(error);
    if (status != NATS_OK) {
      CALM_LOG(kLogError, std::string("Cluster: the JetStream bucket ") + kOwnershipBucket +
                              " is gone and cannot be made again: " + error);
      return Verdict::Unreachable;
    }
    made = true;
    // If this fails, m_created still holds the old time, so the next Verify that gets an answer
    // returns Renewed, with `made` false by then.
    status = Inspect(seen, kAdminWaitMs, error);
  }
  if (status != NATS_OK) return Verdict::Unreachable;
  // Tested for equality, not for a later time, so a new bucket is noticed even if the server's
  // clock went back.
  if (seen.created == m_created) return Verdict::Same;
  m_created = seen.created;
  if (!made) WarnOnOtherSettings(seen);
  return Verdict::Renewed;
}

natsStatus OwnershipBucket::Inspect(Seen& seen, int64_t wait_ms, std::string& error) {
  const std::string stream = std::string(kStreamPrefix) + kOwnershipBucket;
  jsOptions options;
  jsOptions_Init(&options);
  // This wait applies to the one call and replaces the default of m_admin.
  options.Wait = wait_ms;
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, m_admin, stream.c_str(), &options, &code);
  if (status == NATS_OK) {
    seen.created = info->Created;
    // Without a config the fields of `seen` keep the values they came with.
    if (info->Config != nullptr) {
      seen.replicas = info->Config->Replicas;
      seen.storage = info->Config->Storage;
      seen.max_age = info->Config->MaxAge;
    }
    jsStreamInfo_Destroy(info);
    return NATS_OK;
  }
  // The JetStream error code decides, so callers can test for NATS_NOT_FOUND alone. In that case
  // `error` stays untouched, as a missing bucket is no failure yet.
  if (code == JSStreamNotFoundErr) status = NATS_NOT_FOUND;
  if (status != NATS_NOT_FOUND) error = NatsErrorText(status);
  return status;
}

natsStatus OwnershipBucket::Create(std::string& error) {
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = kOwnershipBucket;
  config.History = 1;
  // Widened before multiplying, as nanoseconds outgrow 32 bits quickly: 30 s is 30000000000.
  config.TTL = static_cast<int64_t>(m_settings.ownership_ttl_sec) * kNanosecondsPerSecond;
  config.StorageType = StorageType(m_settings.bucket_storage);
  config.Replicas = static_cast<int>(m_settings.bucket_replicas);
  kvStore* made = nullptr;
  const natsStatus status = js_CreateKeyValue(&made, m_admin, &config);
  if (status == NATS_OK) {
    // This handle is not needed: Open takes its own from the two contexts, and after Verify the
    // existing ones go on by bucket name.
    kvStore_Destroy(made);
    return NATS_OK;
  }
  error = NatsErrorText(status);
  // Another node made it at the same moment, with other settings: it is there to be opened.
  if (error.find("already in use") != std::string::npos) return NATS_OK;
  if (m_settings.bucket_replicas > 1 && error.find("replicas") != std::string::npos) {
    error += " (Cluster.BUCKET_REPLICAS is " + std::to_string(m_settings.bucket_replicas) +
             ": copies need a NATS cluster of as many servers with JetStream)";
  }
  return status;
}

void OwnershipBucket::WarnOnOtherSettings(const Seen& config) const {
  // Compared in nanoseconds, the stream's own unit. The warning divides back to whole seconds, so
  // 1500000000 ns would read as 1 s.
  const int64_t ttl = static_cast<int64_t>(m_settings.ownership_ttl_sec) * kNanosecondsPerSecond;
  const jsStorageType storage = StorageType(m_settings.bucket_storage);
  if (config.replicas == static_cast<int64_t>(m_settings.bucket_replicas) &&
      config.storage == storage && config.max_age == ttl) {
    return;
  }
  CALM_LOG(kLogWarning,
           std::string("Cluster: the JetStream bucket ") + kOwnershipBucket + " keeps " +
               std::to_string(config.replicas) + " cop(ies) in " + StorageName(config.storage) +
               " with claims living " + std::to_string(config.max_age / kNanosecondsPerSecond) +
               " s, while this node is set for " + std::to_string(m_settings.bucket_replicas) +
               " in " + StorageName(storage) + " and " +
               std::to_string(m_settings.ownership_ttl_sec) +
               " s (Cluster.BUCKET_REPLICAS, BUCKET_STORAGE, OWNERSHIP_TTL_SEC): the bucket is "
               "used as it is; give every node the same settings");
}

}  // namespace calm_nest::nats_cluster
