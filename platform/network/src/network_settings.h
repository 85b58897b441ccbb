#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "calm_nest/allowed_network.h"
#include "calm_nest/network/listener_role.h"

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
// Connections one source address may hold on one listener role before they authenticate: room
// for a NAT full of devices dialling back at once after a restart, not for a flood.
inline constexpr uint32_t kDefaultMaxUnauthenticatedPerSource = 64;
// HTTP connections one source address may hold on one HTTP role (a browser opens six).
inline constexpr uint32_t kDefaultMaxHttpPerSource = 32;
// How long a connection from a PROXY_PROTOCOL_FROM address may take to send its PROXY header.
inline constexpr uint32_t kDefaultProxyHeaderTimeoutMs = 5000;

// File descriptors the chosen budgets leave for what is not a connection: the log, the database,
// plug-ins being loaded, pipes, the io_context's own descriptors.
inline constexpr uint64_t kReservedDescriptors = 128;
// RLIMIT_NOFILE without a limit.
inline constexpr uint64_t kNoFileLimit = UINT64_MAX;
// How the chosen budgets divide the connections in force, by ListenerRole (parts of their sum):
// devices and clients most, TLS a quarter of that, Modbus, REST and the self-check little.
inline constexpr std::array<uint32_t, kBudgetedListenerRoles> kBudgetShares = {96, 96, 24, 24,
                                                                               8,  6,  2};

// Upper bounds that keep a mistyped value from disabling a cap or starving the machine.
inline constexpr uint32_t kMaxIoThreads = 64;

inline constexpr const char* kSettingsFile = "settings.ini";
inline constexpr const char* kSettingsSection = "Network";

// The network plug-in's settings. A plain value type: copied into every listener when it starts.
struct NetworkSettings {
  uint32_t io_threads = kDefaultIoThreads;
  std::string bind_address = kDefaultBindAddress;
  // Open connections of the whole plug-in (TCP, TLS and HTTP together, handshakes included): the
  // overall cap above the listener budgets. ReadNetworkSettings lowers it to what the file limit
  // leaves for connections.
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
  // Open connections each budgeted role may hold, indexed by ListenerRole; 0 leaves the role to
  // max_connections alone. ReadNetworkSettings fills in the ones the file does not give.
  std::array<uint32_t, kBudgetedListenerRoles> listener_budgets{};
  // Connections of one source address not yet authenticated, per TCP/TLS role.
  uint32_t max_unauthenticated_per_source = kDefaultMaxUnauthenticatedPerSource;
  // Connections of one source address per HTTP role (REST, self-check).
  uint32_t max_http_per_source = kDefaultMaxHttpPerSource;
  // Balancers whose connections to the device, client and Modbus listeners begin with a PROXY
  // header (v1 or v2), which is then required of them; nobody else's is believed. Empty: none.
  std::vector<AllowedNetwork> proxy_protocol_from;
  uint32_t proxy_header_timeout_ms = kDefaultProxyHeaderTimeoutMs;
};

// Whether listeners of `role` take PROXY headers from the PROXY_PROTOCOL_FROM addresses: the
// device, client and Modbus roles, where a balancer stands in front of a cluster.
bool TakesProxyHeaders(ListenerRole role);

// The settings key of a role's budget ("MAX_DEVICE_CONNECTIONS" ...); nullptr for kUnassigned.
const char* ListenerBudgetKey(ListenerRole role);

// What one listener role may hold: `budget` open connections, of which at most `per_source` from
// one address while not authenticated (0: no such cap).
struct ListenerLimits {
  uint32_t budget = 0;
  uint32_t per_source = 0;
};
ListenerLimits LimitsFor(const NetworkSettings& settings, ListenerRole role);

// The connections in force and each role's budget. Pure arithmetic.
struct ConnectionBudgetPlan {
  // The overall cap: max_connections, lowered to what the file limit leaves for connections.
  uint32_t overall = 0;
  std::array<uint32_t, kBudgetedListenerRoles> budgets{};
  // Which budgets were chosen rather than given.
  std::array<bool, kBudgetedListenerRoles> chosen{};
  uint64_t sum = 0;
};

// Descriptors that connections may use under a file limit of `file_limit`.
uint64_t UsableDescriptors(uint64_t file_limit);

// Keeps the budgets `given` (0: choose) and divides what the overall cap leaves after them among
// the others by kBudgetShares, at least 1 each; so the sum stays within the cap unless the given
// budgets alone exceed it.
ConnectionBudgetPlan PlanConnectionBudgets(
    uint32_t max_connections, const std::array<uint32_t, kBudgetedListenerRoles>& given,
    uint64_t file_limit);

// The outcome of reading the settings file: the values in force and the "KEY=value" text of every
// default that replaced a missing or unreadable key (empty when the file gave every key).
struct LoadedNetworkSettings {
  NetworkSettings settings;
  std::vector<std::string> defaults_in_force;
  std::string problem;        // why the file could not be read, empty when it was read
  ConnectionBudgetPlan plan;  // how max_connections and listener_budgets were settled
  uint64_t file_limit = kNoFileLimit;
};

// Reads the [Network] section of `path` and settles the budgets under `file_limit` (the process's
// RLIMIT_NOFILE). A budget key or a per-source key that is absent takes its chosen value without
// a word; one that is present and unreadable is named among the defaults in force. Pure apart
// from reading the file; never throws.
LoadedNetworkSettings ReadNetworkSettings(const std::string& path,
                                          uint64_t file_limit = kNoFileLimit);

// The soft RLIMIT_NOFILE of the process; kNoFileLimit when unlimited or unknown.
uint64_t ProcessFileLimit();

// Reads the settings file of the working directory under the process's file limit, logs one
// ERROR line naming the defaults in force when the file or some key could not be read, one INFO
// line with the file limit, the overall cap and the budgets chosen, and a WARNING when the budgets
// add up to more than the overall cap.
NetworkSettings LoadNetworkSettings();

}  // namespace calm_nest::network
