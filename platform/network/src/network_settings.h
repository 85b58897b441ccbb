#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest::network {

// Defaults of the [Network] section of settings.ini.
inline constexpr uint32_t kDefaultIoThreads = 2;
inline constexpr const char* kDefaultBindAddress = "0.0.0.0";
inline constexpr uint32_t kDefaultMaxConnections = 4096;
inline constexpr uint64_t kDefaultMaxUnreadBytes = 1024 * 1024;
inline constexpr uint64_t kDefaultMaxUnsentBytes = 4 * 1024 * 1024;
inline constexpr uint32_t kDefaultTlsHandshakeTimeoutMs = 10000;
inline constexpr const char* kDefaultTlsCertFile = "tls/server.crt";
inline constexpr const char* kDefaultTlsKeyFile = "tls/server.key";
inline constexpr uint64_t kDefaultHttpMaxBodyBytes = 1024 * 1024;
inline constexpr uint32_t kDefaultHttpIdleTimeoutMs = 30000;

// Upper bounds that keep a mistyped value from disabling a cap or starving the machine.
inline constexpr uint32_t kMaxIoThreads = 64;

inline constexpr const char* kSettingsFile = "settings.ini";
inline constexpr const char* kSettingsSection = "Network";

// The network plug-in's settings. A plain value type: copied into every listener when it starts.
struct NetworkSettings {
  uint32_t io_threads = kDefaultIoThreads;
  std::string bind_address = kDefaultBindAddress;
  // Open connections of the whole plug-in (TCP, TLS and HTTP together, handshakes included).
  uint32_t max_connections = kDefaultMaxConnections;
  // Received bytes a connection keeps before ReadAll; reading pauses at this mark.
  uint64_t max_unread_bytes = kDefaultMaxUnreadBytes;
  // Bytes accepted by Write and not yet sent; a Write beyond it disconnects the peer.
  uint64_t max_unsent_bytes = kDefaultMaxUnsentBytes;
  uint32_t tls_handshake_timeout_ms = kDefaultTlsHandshakeTimeoutMs;
  std::string tls_cert_file = kDefaultTlsCertFile;
  std::string tls_key_file = kDefaultTlsKeyFile;
  uint64_t http_max_body_bytes = kDefaultHttpMaxBodyBytes;
  uint32_t http_idle_timeout_ms = kDefaultHttpIdleTimeoutMs;
};

// The outcome of reading the settings file: the values in force and the "KEY=value" text of every
// default that replaced a missing or unreadable key (empty when the file gave every key).
struct LoadedNetworkSettings {
  NetworkSettings settings;
  std::vector<std::string> defaults_in_force;
  std::string problem;  // why the file could not be read, empty when it was read
};

// Reads the [Network] section of `path`. Pure apart from reading the file; never throws.
LoadedNetworkSettings ReadNetworkSettings(const std::string& path);

// Reads the settings file of the working directory and logs one ERROR line naming the defaults in
// force when the file or some key could not be read.
NetworkSettings LoadNetworkSettings();

}  // namespace calm_nest::network
