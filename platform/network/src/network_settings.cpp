/*
 * Turns the [Network] section of an INI file into a NetworkSettings value, keeping the built-in
 * default for each key that is missing or unusable. ReadNetworkSettings parses the file into a
 * property tree and hands it to SectionReader, or null if parsing failed. The reader overwrites a
 * field only with an acceptable value and otherwise records the default that stays.
 * LoadNetworkSettings runs this on the fixed settings file and turns the record into a single log
 * line.
 */
#include "network_settings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <exception>
#include <optional>

#include "calm_nest/log.h"
#include "calm_nest/parse_number.h"

namespace calm_nest::network {

namespace {

// A positive decimal number no larger than `max`, or nothing.
template <typename T>
std::optional<T> ParsePositive(std::string_view text, T max) {
  const std::optional<T> value = ParseDecimal<T>(TrimSettingBlanks(text));
  // Zero counts as invalid, so it cannot be used to mean "no limit". With `max` 64, "64" passes
  // while "0" and "65" yield nothing.
  if (!value || *value == 0 || *value > max) return std::nullopt;
  return value;
}

// Fields must already hold their defaults when passed in, because a rejected key leaves the field
// alone and reports its current value. Keeps a reference to the result, which must outlive the
// reader.
class SectionReader {
 public:
  SectionReader(const boost::property_tree::ptree* tree, LoadedNetworkSettings& out)
      : m_tree(tree), m_out(out) {}

  template <typename T>
  void Number(const char* key, T& field, T max) {
    const std::optional<std::string> text = Raw(key);
    std::optional<T> value;
    if (text) value = ParsePositive<T>(*text, max);
    if (value) {
      field = *value;
    } else {
      // `field` is still the default here, so a bad IO_THREADS is recorded as "IO_THREADS=2".
      m_out.defaults_in_force.push_back(std::string(key) + "=" + std::to_string(field));
    }
  }

  void Text(const char* key, std::string& field) {
    const std::optional<std::string> text = Raw(key);
    if (text && !TrimSettingBlanks(*text).empty()) {
      field = std::string(TrimSettingBlanks(*text));
    } else {
      m_out.defaults_in_force.push_back(std::string(key) + "=" + field);
    }
  }

 private:
  std::optional<std::string> Raw(const char* key) const {
    // A null tree makes every lookup fail, so an unreadable file lists all ten keys as defaults.
    if (m_tree == nullptr) return std::nullopt;
    const std::string path = std::string(kSettingsSection) + "." + key;
    const auto value = m_tree->get_optional<std::string>(path);
    if (!value) return std::nullopt;
    return *value;
  }

  const boost::property_tree::ptree* m_tree;
  LoadedNetworkSettings& m_out;
};

}  // namespace

LoadedNetworkSettings ReadNetworkSettings(const std::string& path) {
  LoadedNetworkSettings result;
  boost::property_tree::ptree tree;
  const boost::property_tree::ptree* source = nullptr;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
    // Set only after read_ini returns; a parse that throws leaves `source` null and the tree
    // unused.
    source = &tree;
  } catch (const std::exception& error) {
    result.problem = error.what();
  }
  SectionReader reader(source, result);
  NetworkSettings& s = result.settings;
  reader.Number<uint32_t>("IO_THREADS", s.io_threads, kMaxIoThreads);
  reader.Text("BIND_ADDRESS", s.bind_address);
  reader.Number<uint32_t>("MAX_CONNECTIONS", s.max_connections, UINT32_MAX);
  reader.Number<uint64_t>("MAX_UNREAD_BYTES", s.max_unread_bytes, UINT64_MAX);
  reader.Number<uint64_t>("MAX_UNSENT_BYTES", s.max_unsent_bytes, UINT64_MAX);
  reader.Number<uint32_t>("TLS_HANDSHAKE_TIMEOUT_MS", s.tls_handshake_timeout_ms, UINT32_MAX);
  reader.Text("TLS_CERT_FILE", s.tls_cert_file);
  reader.Text("TLS_KEY_FILE", s.tls_key_file);
  reader.Number<uint64_t>("HTTP_MAX_BODY_BYTES", s.http_max_body_bytes, UINT64_MAX);
  reader.Number<uint32_t>("HTTP_IDLE_TIMEOUT_MS", s.http_idle_timeout_ms, UINT32_MAX);
  return result;
}

NetworkSettings LoadNetworkSettings() {
  const LoadedNetworkSettings loaded = ReadNetworkSettings(kSettingsFile);
  // Checking the list is enough: a failed read sets `problem` and also records every key.
  if (!loaded.defaults_in_force.empty()) {
    std::string text = "[" + std::string(kSettingsSection) + "] ";
    text +=
        loaded.problem.empty() ? "keys missing or invalid" : "not read (" + loaded.problem + ")";
    text += "; defaults in force:";
    for (const std::string& entry : loaded.defaults_in_force) text += " " + entry;
    CALM_LOG(kLogError, text);
  }
  return loaded.settings;
}

}  // namespace calm_nest::network
