/*
 * Reads and writes device claims in a JetStream key-value bucket, turning each NATS status into
 * the store's own. Get hands out the revision that a later Update must name, so a claim changed in
 * between comes back as Conflict instead of being overwritten.
 */
#include "nats_claim_store.h"

#include <cstring>

namespace calm_nest::nats_cluster {

namespace {

// JetStream refuses a write whose expected revision is not the key's latest with this text
// (error code 10071); a create finds the key present the same way.
bool IsWrongRevision(natsStatus status) {
  if (status == NATS_OK) return false;
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  return text != nullptr && std::strstr(text, "wrong last sequence") != nullptr;
}

// Conflict means the key's state refused the write; Failed leaves the outcome open, since a write
// whose answer timed out may still have landed.
IClaimStore::Status Written(natsStatus status) {
  if (status == NATS_OK) return IClaimStore::Status::Ok;
  return IsWrongRevision(status) ? IClaimStore::Status::Conflict : IClaimStore::Status::Failed;
}

}  // namespace

IClaimStore::Status NatsClaimStore::Get(const std::string& key, Entry& entry) {
  kvEntry* found = nullptr;
  const natsStatus status = kvStore_Get(&found, m_bucket, key.c_str());
  if (status == NATS_NOT_FOUND) return Status::NotFound;
  if (status != NATS_OK) return Status::Failed;
  const char* data = static_cast<const char*>(kvEntry_Value(found));
  // Copied before the entry is destroyed, because the data belongs to it; a null value becomes an
  // empty string.
  entry.value.assign(data != nullptr ? data : "", static_cast<size_t>(kvEntry_ValueLen(found)));
  entry.revision = kvEntry_Revision(found);
  kvEntry_Destroy(found);
  return Status::Ok;
}

IClaimStore::Status NatsClaimStore::Create(const std::string& key, const std::string& value,
                                           uint64_t& revision) {
  return Written(kvStore_Create(&revision, m_bucket, key.c_str(), value.data(),
                                static_cast<int>(value.size())));
}

IClaimStore::Status NatsClaimStore::Update(const std::string& key, const std::string& value,
                                           uint64_t last, uint64_t& revision) {
  // With `last` 7 and the key already at 9, nothing is written and the result is Conflict.
  return Written(kvStore_Update(&revision, m_bucket, key.c_str(), value.data(),
                                static_cast<int>(value.size()), last));
}

}  // namespace calm_nest::nats_cluster
