#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calm_nest::rest_api {

// Defaults of the [RestApi] section of settings.ini.
inline constexpr uint32_t kDefaultPort = 8480;
inline constexpr const char* kDefaultBindAddress = "127.0.0.1";
inline constexpr const char* kDefaultApiKeysFile = "api_keys";
inline constexpr uint64_t kDefaultMaxBodyBytes = 64 * 1024;
inline constexpr uint32_t kDefaultWorkers = 4;
inline constexpr uint32_t kDefaultMaxQueuedCalls = 64;
inline constexpr uint32_t kDefaultCallTimeoutMs = 10000;
inline constexpr const char* kDefaultWebDir = "web";

inline constexpr uint32_t kMaxPort = 65535;
inline constexpr uint32_t kMaxWorkers = 64;

inline constexpr const char* kSettingsFile = "settings.ini";
inline constexpr const char* kSettingsSection = "RestApi";

// The REST API's settings. A plain value, read once at Start.
struct RestSettings {
  uint32_t port = kDefaultPort;  // 0: no REST server
  std::string bind_address = kDefaultBindAddress;
  bool tls = false;
  std::string api_keys_file = kDefaultApiKeysFile;
  // Request bodies beyond this are answered 413 by the HTTP server.
  uint64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Threads that make the blocking register calls.
  uint32_t workers = kDefaultWorkers;
  // Register calls waiting for a worker; more are answered 503.
  uint32_t max_queued_calls = kDefaultMaxQueuedCalls;
  // A register call not finished by then (waiting included) is answered 504.
  uint32_t call_timeout_ms = kDefaultCallTimeoutMs;
  // The status page's files, relative to the working directory unless absolute.
  std::string web_dir = kDefaultWebDir;
};

// The outcome of reading the settings file: the values in force and the "KEY=value" text of every
// default that replaced a missing or bad key.
struct LoadedRestSettings {
  RestSettings settings;
  std::vector<std::string> defaults_in_force;
  std::string problem;  // why the file could not be read, empty when it was read
};

// Reads the [RestApi] section of `path`. A missing section is not a problem: the defaults apply
// silently. Never throws.
LoadedRestSettings ReadRestSettings(const std::string& path);

// The ERROR line naming the defaults in force, empty when every present key was good.
std::string DescribeDefaults(const LoadedRestSettings& loaded);

// True for an address only this machine can reach (127.0.0.0/8, ::1).
bool IsLoopbackAddress(const std::string& address);

// The status page's address ("http://<address>:<port>/"; the machine's name when the server binds
// every address, `host_name`), empty without a REST server.
std::string StatusPageUrl(const RestSettings& settings, const std::string& host_name);

}  // namespace calm_nest::rest_api
