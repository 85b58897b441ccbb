#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cluster_key.h"

namespace calm_nest::nats_cluster {

inline constexpr const char* kClusterSection = "Cluster";
inline constexpr uint32_t kDefaultOwnershipTtlSec = 15;
// A claim is refreshed three times per time to live, so one lost refresh does not expire it.
inline constexpr uint32_t kMinOwnershipTtlSec = 3;
inline constexpr uint32_t kMaxOwnershipTtlSec = 3600;
// Copies of the ownership bucket a NATS cluster keeps; JetStream allows at most five.
inline constexpr uint32_t kDefaultBucketReplicas = 1;
inline constexpr uint32_t kMaxBucketReplicas = 5;
inline constexpr uint16_t kDefaultLinkPort = 0;

// Where the NATS servers keep the ownership bucket.
enum class BucketStorage { Memory, File };

// The [Cluster] section. A plain value, read once at Start. `password` and `token` are secrets:
// they go to the NATS library and are never logged.
struct ClusterSettings {
  std::vector<std::string> nats_urls;  // empty: single node
  std::string node_name;               // a NATS subject token; the host name unless set
  // NATS credentials, one kind at most: user and password, a token, an nkey seed, a .creds file.
  std::string user;
  std::string password;        // NATS_PASSWORD or the contents of NATS_PASSWORD_FILE
  std::string token;           // NATS_TOKEN or the contents of NATS_TOKEN_FILE
  std::string nkey_seed_file;  // the library reads the seed again at every connection
  std::string nkey;            // the public key of that seed
  std::string creds_file;      // NATS credentials (JWT + seed)
  std::string ca_file;         // trusted CA for TLS to NATS; set means TLS is required
  std::string cert_file;       // the client's certificate chain, for servers that verify clients
  std::string cert_key_file;   // its private key
  // Plain nats:// and no credentials were allowed by ALLOW_INSECURE_NATS = 1.
  bool allow_insecure = false;
  // The shared secret every node proves its messages with (see cluster_key.h); never logged.
  std::string key_file;
  ClusterKeys keys;
  uint32_t ownership_ttl_sec = kDefaultOwnershipTtlSec;
  uint32_t bucket_replicas = kDefaultBucketReplicas;
  BucketStorage bucket_storage = BucketStorage::Memory;
  // The direct links between nodes: the port this node listens on (0: a free one, announced in
  // its claims) and the address other nodes dial it at (the host name unless set). An IP address
  // is also the address listened on; a name means every address.
  // Client frames between nodes over direct links (off: over NATS, as every message else).
  bool direct_links = true;
  uint16_t link_port = kDefaultLinkPort;
  std::string link_address;

  bool Enabled() const { return !nats_urls.empty(); }
};

// The settings in force and one message per key that could not be used. With a cluster
// configured, any error stops the start: a node that guessed would split the cluster's view.
struct ClusterSettingsResult {
  ClusterSettings settings;
  std::vector<std::string> errors;
  // What ALLOW_INSECURE_NATS lets pass; logged as WARNING lines at every start.
  std::vector<std::string> warnings;
};

// A NATS subject token of letters, digits, '-' and '_' from `text` (dots and other characters
// become '-'); "node" when nothing is left.
std::string SubjectToken(const std::string& text);

// Reads [Cluster] from `path`. A missing file or section is a single node, silently.
ClusterSettingsResult LoadClusterSettings(const std::string& path);

}  // namespace calm_nest::nats_cluster
