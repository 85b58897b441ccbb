/*
 * Reads the cluster section of an ini file into a settings value, collecting errors and warnings
 * instead of stopping at the first problem. The NATS addresses are read first and decide the rest:
 * without a usable one, loading ends there. After them come the node name, the NATS credentials
 * and TLS files, the cluster key, and the ownership, bucket and link settings. Loading goes on
 * after an error, so the settings may be partly filled and the error list has to be consulted
 * before they are used.
 */
#include "cluster_settings.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <climits>
#include <filesystem>

#include "calm_nest/parse_number.h"
#include "cluster_text.h"
#include "nkey_seed.h"

namespace calm_nest::nats_cluster {

namespace {

using Tree = boost::property_tree::ptree;

constexpr std::string_view kTlsScheme = "tls://";

// The ranges are spelled out so that the locale has no say. The dot is left out because NATS
// splits subjects at it.
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string HostName() {
  // The array starts zeroed and its last byte is withheld from gethostname, so the name is
  // terminated even if it was cut short.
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

// A host name (letters, digits, '-', '_' and '.'), an IPv4 address, or an IPv6 address (hex digits,
// ':' and '.'), without a port: the port is LINK_PORT.
bool ValidLinkAddress(const std::string& address) {
  if (address.empty()) return false;
  // A single colon switches to the IPv6 character set, so "node1:4222" is refused at its 'n'. This
  // checks characters, not whether the address is well formed.
  const bool v6 = address.find(':') != std::string::npos;
  return std::all_of(address.begin(), address.end(), [v6](char c) {
    if (v6) return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
  });
}

// A missing key and a blank value both give an empty string, so callers treat them alike as not
// set.
std::string Text(const Tree& tree, const char* key) {
  const auto value = tree.get_optional<std::string>(std::string(kClusterSection) + "." + key);
  return value ? std::string(TrimSettingBlanks(*value)) : std::string();
}

std::string Key(const std::string& key) { return std::string(kClusterSection) + "." + key; }

constexpr const char* kCredentialsHelp =
    "Cluster.NATS_USER with Cluster.NATS_PASSWORD_FILE, Cluster.NATS_TOKEN_FILE, "
    "Cluster.NATS_NKEY_SEED_FILE or Cluster.NATS_CREDS_FILE";

// A secret given as `key` or in the file `key`_FILE (read now, owner-only); both is an error.
std::string SecretSetting(const Tree& tree, const std::string& key,
                          std::vector<std::string>& errors) {
  std::string value = Text(tree, key.c_str());
  const std::string file = Text(tree, (key + "_FILE").c_str());
  if (file.empty()) return value;
  if (!value.empty()) {
    // Neither value is used when both are given, so it never depends on a silent preference.
    errors.push_back(Key(key) + " and " + Key(key) + "_FILE exclude each other; set only one");
    return {};
  }
  SecretFileResult read = ReadSecretFile(Key(key) + "_FILE", file);
  if (!read.text) {
    errors.push_back(read.error);
    return {};
  }
  // The empty text is still returned; the recorded error is what marks the setting as bad.
  if (read.text->empty()) errors.push_back(Key(key) + "_FILE \"" + file + "\" is empty");
  return std::move(*read.text);
}

// The credentials and TLS keys. Without ALLOW_INSECURE_NATS = 1 a node connects only over TLS
// to servers its CA vouches for, and only with credentials: a bus anyone can reach and read is
// no place for the cluster's traffic.
void ReadNatsSecurity(const Tree& tree, ClusterSettingsResult& result) {
  ClusterSettings& s = result.settings;
  std::vector<std::string>& errors = result.errors;
  const std::string insecure = Text(tree, "ALLOW_INSECURE_NATS");
  if (insecure == "1") {
    s.allow_insecure = true;
  } else if (!insecure.empty() && insecure != "0") {
    errors.push_back("Cluster.ALLOW_INSECURE_NATS must be 0 or 1, not \"" + insecure + "\"");
  }

  s.user = Text(tree, "NATS_USER");
  // Asks whether a password key is present, not whether a password was obtained. If the file
  // cannot be read, s.password is empty too, and testing that would add a misleading second error
  // about a missing password.
  const bool password_given =
      !Text(tree, "NATS_PASSWORD").empty() || !Text(tree, "NATS_PASSWORD_FILE").empty();
  s.password = SecretSetting(tree, "NATS_PASSWORD", errors);
  s.token = SecretSetting(tree, "NATS_TOKEN", errors);
  s.nkey_seed_file = Text(tree, "NATS_NKEY_SEED_FILE");
  s.creds_file = Text(tree, "NATS_CREDS_FILE");
  s.ca_file = Text(tree, "NATS_CA_FILE");
  s.cert_file = Text(tree, "NATS_CERT_FILE");
  s.cert_key_file = Text(tree, "NATS_KEY_FILE");
  if (password_given && s.user.empty()) {
    errors.push_back("Cluster.NATS_PASSWORD is set without Cluster.NATS_USER");
  }
  if (!s.user.empty() && !password_given) {
    errors.push_back("Cluster.NATS_USER needs Cluster.NATS_PASSWORD or Cluster.NATS_PASSWORD_FILE");
  }

  std::vector<std::string> kinds;
  // A user and a password together make one kind of credentials. As with the token below, the keys
  // present are counted, so a secret file that failed to load still counts as a choice made.
  if (!s.user.empty() || password_given) kinds.push_back("Cluster.NATS_USER");
  if (!Text(tree, "NATS_TOKEN").empty() || !Text(tree, "NATS_TOKEN_FILE").empty()) {
    kinds.push_back("Cluster.NATS_TOKEN");
  }
  if (!s.nkey_seed_file.empty()) kinds.push_back("Cluster.NATS_NKEY_SEED_FILE");
  if (!s.creds_file.empty()) kinds.push_back("Cluster.NATS_CREDS_FILE");
  // A token file and a credentials file together are reported as "Cluster.NATS_TOKEN and
  // Cluster.NATS_CREDS_FILE". Having no credentials at all is a warning where insecure use is
  // allowed and an error otherwise.
  if (kinds.size() > 1) {
    std::string names;
    for (const std::string& kind : kinds) names += (names.empty() ? "" : " and ") + kind;
    errors.push_back("Cluster: " + names +
                     " exclude each other; set only one kind of NATS credentials");
  } else if (kinds.empty() && s.allow_insecure) {
    result.warnings.push_back(
        "Cluster.ALLOW_INSECURE_NATS = 1: this node connects to NATS without credentials, so the "
        "NATS servers let anyone in (set " +
        std::string(kCredentialsHelp) + ")");
  } else if (kinds.empty()) {
    errors.push_back("Cluster: NATS credentials are required with Cluster.NATS_URLS: set " +
                     std::string(kCredentialsHelp) +
                     " (or Cluster.ALLOW_INSECURE_NATS = 1 where nobody else reaches NATS)");
  }

  // The pairs hold pointers into the settings, so each path is tested where it is stored, under
  // the key its message should name.
  for (const auto& [key, file] :
       {std::pair<const char*, std::string*>{"NATS_CREDS_FILE", &s.creds_file},
        {"NATS_CA_FILE", &s.ca_file},
        {"NATS_CERT_FILE", &s.cert_file},
        {"NATS_KEY_FILE", &s.cert_key_file}}) {
    std::error_code error;
    // Passing an error_code makes a path that cannot be examined give false instead of throwing,
    // so it is reported like a missing file.
    if (!file->empty() && !std::filesystem::is_regular_file(*file, error)) {
      errors.push_back(Key(key) + " \"" + *file + "\" cannot be read");
    }
  }
  if (!s.nkey_seed_file.empty()) {
    // The seed is read just to compute its public key; the settings keep the file's path and that
    // key, not the seed.
    SecretFileResult seed = ReadSecretFile("Cluster.NATS_NKEY_SEED_FILE", s.nkey_seed_file);
    if (seed.text) {
      const auto public_key = NKeyPublicKey(TrimSettingBlanks(*seed.text));
      // The wipe has to follow NKeyPublicKey, which reads this text, and comes before the result
      // is tested so that both outcomes are covered.
      OPENSSL_cleanse(seed.text->data(), seed.text->size());
      if (public_key) {
        s.nkey = *public_key;
      } else {
        errors.push_back("Cluster.NATS_NKEY_SEED_FILE \"" + s.nkey_seed_file +
                         "\" holds no NATS user nkey seed (SU...)");
      }
    } else {
      errors.push_back(seed.error);
    }
  }

  // True when exactly one of the two is set.
  if (s.cert_file.empty() != s.cert_key_file.empty()) {
    errors.push_back("Cluster.NATS_CERT_FILE and Cluster.NATS_KEY_FILE go together; set both");
  }
  std::string plain;
  bool tls_urls = false;
  for (const std::string& url : s.nats_urls) {
    if (url.rfind(kTlsScheme, 0) == 0) {
      tls_urls = true;
    } else {
      plain += (plain.empty() ? "" : ", ") + url;
    }
  }
  // The order of the cases matters. TLS addresses or a client certificate without a CA are an
  // error even when insecure use is allowed. Next, plain addresses without a CA are a warning if
  // insecure use is allowed. What remains is an error: no CA, or a CA with some plain addresses,
  // in both cases without that permission. The last message can list plain, because without a CA
  // it is reached just when no address is TLS.
  if (s.ca_file.empty() && (tls_urls || !s.cert_file.empty())) {
    errors.push_back(
        "Cluster.NATS_CA_FILE is required with tls:// servers and Cluster.NATS_CERT_FILE: the "
        "CA that signed the NATS servers' certificates");
  } else if (s.ca_file.empty() && s.allow_insecure) {
    result.warnings.push_back(
        "Cluster.ALLOW_INSECURE_NATS = 1: the connection to NATS is in clear and its servers are "
        "not checked (" +
        plain + "; use tls:// with Cluster.NATS_CA_FILE)");
  } else if (s.ca_file.empty() || (!plain.empty() && !s.allow_insecure)) {
    errors.push_back("Cluster.NATS_URLS: " + plain +
                     " must be tls:// addresses checked against Cluster.NATS_CA_FILE (or "
                     "Cluster.ALLOW_INSECURE_NATS = 1 where nobody else reaches NATS)");
  }
}

}  // namespace

// Each byte outside the set becomes one '-', so "web.01" gives "web-01" and the length is kept.
// Empty text gives "node", so the token is never empty.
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
    // A file that is missing or cannot be parsed gives the initial settings with no error, the
    // same result as a file without a cluster section.
    return result;
  }
  std::vector<std::string> urls;
  const std::string url_text = Text(tree, "NATS_URLS");
  // Commas and spaces both separate, so "a, b" splits into "a", "" and "b"; the loop skips the
  // empty piece.
  boost::algorithm::split(urls, url_text, [](char c) { return c == ',' || c == ' '; });
  for (const std::string& url : urls) {
    if (url.empty()) continue;
    // Credentials in an address would bypass the credential keys and be logged with the address;
    // the address is not repeated here for the same reason.
    if (url.find('@') != std::string::npos) {
      result.errors.push_back(
          "Cluster.NATS_URLS: an address holds a user or password (before '@'); give them in "
          "Cluster.NATS_USER and Cluster.NATS_PASSWORD_FILE");
      continue;
    }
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
    // No addresses and no errors together mean a server that runs alone. If addresses were given
    // and all were refused, the errors tell that case apart.
    return result;
  }

  // Other nodes refuse a name longer than kMaxNodeName; a host name is never longer.
  const std::string node = Text(tree, "NODE_NAME");
  // A host name is rewritten to fit, a configured name is not: "web.01" becomes "web-01" as a host
  // name but is an error as NODE_NAME. Cutting at the limit cannot split a character, since the
  // token is plain ASCII by then.
  if (node.empty()) {
    s.node_name = SubjectToken(HostName()).substr(0, kMaxNodeName);
  } else if (SubjectToken(node) != node || !ValidNodeName(node)) {
    result.errors.push_back("Cluster.NODE_NAME \"" + Printable(node) +
                            "\" may hold only letters, digits, '-' and '_', at most " +
                            std::to_string(kMaxNodeName));
  } else {
    s.node_name = node;
  }

  // Must come after the address loop, because the TLS checks look at the schemes in s.nats_urls.
  ReadNatsSecurity(tree, result);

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
    // A value outside the limits is an error, not moved to the nearest limit, and the field keeps
    // its initial value. The replica count below follows the same rule.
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

  const std::string links = Text(tree, "DIRECT_LINKS");
  // Only "0" or "false", in any letter case, writes the field; "1", "true" and an unset key leave
  // its initial value.
  if (links == "0" || boost::algorithm::iequals(links, "false")) {
    s.direct_links = false;
  } else if (!links.empty() && links != "1" && !boost::algorithm::iequals(links, "true")) {
    result.errors.push_back("Cluster.DIRECT_LINKS must be 0 or 1, not \"" + links + "\"");
  }

  const std::string link_port = Text(tree, "LINK_PORT");
  if (!link_port.empty()) {
    // The upper bound comes from the 16-bit type, so no separate range test follows. Port 0 is
    // accepted.
    const auto value = ParseDecimal<uint16_t>(link_port);
    if (value) {
      s.link_port = *value;
    } else {
      result.errors.push_back("Cluster.LINK_PORT must be a port number from 0 to 65535");
    }
  }
  s.link_address = Text(tree, "LINK_ADDRESS");
  // The host name is used as it is, not passed through SubjectToken, because turning its dots into
  // '-' would make a different address. The check below covers this fallback too: if no host name
  // could be obtained, the empty text is refused.
  if (s.link_address.empty()) s.link_address = HostName();
  if (!ValidLinkAddress(s.link_address)) {
    result.errors.push_back("Cluster.LINK_ADDRESS \"" + s.link_address +
                            "\" is not a host name or IP address");
  }

  const std::string storage = Text(tree, "BUCKET_STORAGE");
  // An unset key or "memory" leaves the initial value, and letter case does not matter.
  if (boost::algorithm::iequals(storage, "file")) {
    s.bucket_storage = BucketStorage::File;
  } else if (!storage.empty() && !boost::algorithm::iequals(storage, "memory")) {
    result.errors.push_back("Cluster.BUCKET_STORAGE must be memory or file, not \"" + storage +
                            "\"");
  }
  return result;
}

}  // namespace calm_nest::nats_cluster
