#pragma once

#include <nats/nats.h>

#include <string>

#include "claim_record.h"

namespace calm_nest::nats_cluster {

// IClaimStore on a JetStream key-value bucket. Does not own the bucket handle; used on the
// cluster's own thread only (the NATS library's last-error text is per thread).
class NatsClaimStore : public IClaimStore {
 public:
  explicit NatsClaimStore(kvStore* bucket) : m_bucket(bucket) {}

  Status Get(const std::string& key, Entry& entry) override;
  Status Create(const std::string& key, const std::string& value, uint64_t& revision) override;
  Status Update(const std::string& key, const std::string& value, uint64_t last,
                uint64_t& revision) override;

 private:
  kvStore* m_bucket;
};

}  // namespace calm_nest::nats_cluster
