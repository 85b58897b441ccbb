#include "cluster_settings.h"

#include <unistd.h>

#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <climits>
#include <filesystem>

#include "calm_nest/parse_number.h"
#include "cluster_text.h"

namespace calm_nest::nats_cluster {

namespace {

using Tree = boost::property_tree::ptree;

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string HostName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

bool ValidUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return !url.empty() && url.find(' ') == std::string::npos;
  const std::string name = url.substr(0, scheme);
  return (name == "nats" || name == "tls") && url.size() > scheme + 3;
}

std::string Text(const Tree& tree, const char* key) {
  const auto value = tree.get_optional<std::string>(std::string(kClusterSection) + "." + key);
  return value ? std::string(TrimSettingBlanks(*value)) : std::string();
}

}  // namespace

std::string SubjectToken(const std::string& text) {
  std::string token;
  for (const char c : text) token.push_back(IsTokenChar(c) ? c : '-');
  return token.empty() ? "node" : token;
}

ClusterSettingsResult LoadClusterSettings(const std::string& path) {
  ClusterSettingsResult result;
  ClusterSettings& s = result.settings;
  Tree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    return result;
  }
  std::vector<std::string> urls;
  const std::string url_text = Text(tree, "NATS_URLS");
  boost::algorithm::split(urls, url_text, [](char c) { return c == ',' || c == ' '; });
  for (const std::string& url : urls) {
    if (url.empty()) continue;
    if (!ValidUrl(url)) {
      result.errors.push_back("Cluster.NATS_URLS: \"" + url +
                              "\" is not a NATS address (nats://host:port or tls://host:port)");
      continue;
    }
    s.nats_urls.push_back(url);
  }
  if (s.nats_urls.empty()) {
    // A single node reads nothing else: a half-written section must not stop a server that runs
    // on its own.
    if (!result.errors.empty()) result.errors.push_back("Cluster.NATS_URLS names no usable server");
    return result;
  }

  // Other nodes refuse a name longer than kMaxNodeName; a host name is never longer.
  const std::string node = Text(tree, "NODE_NAME");
  if (node.empty()) {
    s.node_name = SubjectToken(HostName()).substr(0, kMaxNodeName);
  } else if (SubjectToken(node) != node || !ValidNodeName(node)) {
    result.errors.push_back("Cluster.NODE_NAME \"" + Printable(node) +
                            "\" may hold only letters, digits, '-' and '_', at most " +
                            std::to_string(kMaxNodeName));
  } else {
    s.node_name = node;
  }

  s.user = Text(tree, "NATS_USER");
  s.password = Text(tree, "NATS_PASSWORD");
  s.creds_file = Text(tree, "NATS_CREDS_FILE");
  s.ca_file = Text(tree, "NATS_CA_FILE");
  if (s.password.size() > 0 && s.user.empty()) {
    result.errors.push_back("Cluster.NATS_PASSWORD is set without Cluster.NATS_USER");
  }
  if (!s.creds_file.empty() && !s.user.empty()) {
    result.errors.push_back(
        "Cluster.NATS_CREDS_FILE and Cluster.NATS_USER exclude each other; set only one");
  }
  for (const std::string* file : {&s.creds_file, &s.ca_file}) {
    std::error_code error;
    if (!file->empty() && !std::filesystem::is_regular_file(*file, error)) {
      result.errors.push_back("Cluster: file \"" + *file + "\" cannot be read");
    }
  }

  s.key_file = Text(tree, "CLUSTER_KEY_FILE");
  if (s.key_file.empty()) {
    result.errors.push_back(
        "Cluster.CLUSTER_KEY_FILE is required with Cluster.NATS_URLS: the same file of at least " +
        std::to_string(kMinClusterKeyBytes) +
        " random bytes on every node, readable by its owner only (head -c 32 /dev/urandom > "
        "cluster.key; chmod 600 cluster.key)");
  } else {
    ClusterKeyResult key = LoadClusterKey(s.key_file);
    if (key.keys) {
      s.keys = *key.keys;
    } else {
      result.errors.push_back(key.error);
    }
  }

  const std::string ttl = Text(tree, "OWNERSHIP_TTL_SEC");
  if (!ttl.empty()) {
    const auto value = ParseDecimal<uint32_t>(ttl);
    if (value && *value >= kMinOwnershipTtlSec && *value <= kMaxOwnershipTtlSec) {
      s.ownership_ttl_sec = *value;
    } else {
      result.errors.push_back("Cluster.OWNERSHIP_TTL_SEC must be a whole number of seconds from " +
                              std::to_string(kMinOwnershipTtlSec) + " to " +
                              std::to_string(kMaxOwnershipTtlSec));
    }
  }

  const std::string replicas = Text(tree, "BUCKET_REPLICAS");
  if (!replicas.empty()) {
    const auto value = ParseDecimal<uint32_t>(replicas);
    if (value && *value >= 1 && *value <= kMaxBucketReplicas) {
      s.bucket_replicas = *value;
    } else {
      result.errors.push_back("Cluster.BUCKET_REPLICAS must be a whole number from 1 to " +
                              std::to_string(kMaxBucketReplicas));
    }
  }

  const std::string storage = Text(tree, "BUCKET_STORAGE");
  if (boost::algorithm::iequals(storage, "file")) {
    s.bucket_storage = BucketStorage::File;
  } else if (!storage.empty() && !boost::algorithm::iequals(storage, "memory")) {
    result.errors.push_back("Cluster.BUCKET_STORAGE must be memory or file, not \"" + storage +
                            "\"");
  }
  return result;
}

}  // namespace calm_nest::nats_cluster
