#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "register_map.h"

namespace calm_nest::rest_api {

// Defaults of the [Mqtt] section of settings.ini.
inline constexpr const char* kMqttSection = "Mqtt";
inline constexpr uint16_t kDefaultMqttPort = 1883;
inline constexpr const char* kDefaultBaseTopic = "calmnest";
inline constexpr const char* kDefaultDiscoveryPrefix = "homeassistant";
inline constexpr const char* kDefaultRegisters = "0-21";
inline constexpr uint32_t kDefaultPublishPeriodMs = 5000;
// Devices read at once. A read blocks its thread for the device's pacing pause
// (MQTT_BLOCK_INTERVAL_MS per frame), so this bounds how many devices a period can publish.
inline constexpr uint32_t kDefaultMqttReaders = 8;
inline constexpr uint32_t kMaxMqttReaders = 256;

// Bounds that keep a mistyped value from flooding the broker or the devices.
inline constexpr uint32_t kMinPublishPeriodMs = 100;
inline constexpr uint32_t kMaxPublishPeriodMs = 24 * 3600 * 1000;
// As many registers as one REST read may ask for.
inline constexpr size_t kMaxPublishedRegisters = 700;

// The MQTT side's settings. A plain value, read once at Start. `password` is a secret: it is
// handed to the MQTT library and never written to a log or shown.
struct MqttSettings {
  std::string host;  // empty: MQTT off
  uint16_t port = kDefaultMqttPort;
  bool tls = false;
  std::string ca_file;  // empty: the system's trusted certificates
  std::string username;
  std::string password;
  std::string client_id;  // "calmnest-<hostname>" unless set
  std::string base_topic = kDefaultBaseTopic;
  bool discovery = true;
  std::string discovery_prefix = kDefaultDiscoveryPrefix;
  std::vector<uint16_t> registers;  // ascending and distinct
  uint32_t publish_period_ms = kDefaultPublishPeriodMs;
  uint32_t readers = kDefaultMqttReaders;
  // 0 makes the MQTT side read-only: `set` topics are neither subscribed nor obeyed.
  bool allow_set = true;
  std::string register_map_file;  // empty: every register a generic sensor
  RegisterMap register_map;       // read from register_map_file
  // The address Home Assistant links its devices to; empty: the REST API's status page when it
  // is served.
  std::string status_page_url;

  bool Enabled() const { return !host.empty(); }
};

// The outcome of reading the settings file: the values in force and the "KEY=value" text of every
// default that replaced an unreadable value (empty when every value given was good). Keys that are
// absent take their defaults silently: the whole section is optional.
struct LoadedMqttSettings {
  MqttSettings settings;
  std::vector<std::string> defaults_in_force;
  std::string problem;                  // why the file could not be read, empty when it was read
  std::vector<std::string> map_errors;  // the register map's refused lines, one ERROR each
};

// "0-21,100,200-205" as ascending, distinct addresses; nothing when a part is not an address or a
// range low-high of addresses 0-65535, or the list is empty or longer than `max_count`.
std::optional<std::vector<uint16_t>> ParseRegisterList(std::string_view text, size_t max_count);

// A topic level prefix usable for publishing and for subscription filters: not empty, no MQTT
// wildcard, no empty level, no NUL.
bool IsValidTopicPrefix(std::string_view text);

// This machine's name, empty when it has none.
std::string HostName();
// "calmnest-<hostname>".
std::string DefaultClientId();

// Reads the [Mqtt] section of `path`. Pure apart from reading the file; never throws.
LoadedMqttSettings ReadMqttSettings(const std::string& path);

// The one ERROR line for LoadedMqttSettings with defaults in force, empty when there is none.
std::string DescribeDefaultsInForce(const LoadedMqttSettings& loaded);

}  // namespace calm_nest::rest_api
