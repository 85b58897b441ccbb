/*
 * Reads one section of an INI file into MqttSettings, falling back key by key to defaults instead
 * of failing. ReadMqttSettings first puts the computed defaults in place, then a SectionReader
 * goes through the keys and overwrites a field when its text passes that key's check. A refused
 * value leaves the field alone and adds a KEY=value entry to defaults_in_force, which
 * DescribeDefaultsInForce joins into one line. That entry shows what the field holds at that
 * moment, so defaults must be set before the reader runs.
 */
#include "mqtt_settings.h"

#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <climits>
#include <exception>
#include <set>

#include "calm_nest/parse_number.h"

namespace calm_nest::rest_api {

namespace {

std::optional<uint16_t> ParseAddress(std::string_view text) {
  return ParseDecimal<uint16_t>(TrimSettingBlanks(text));
}

// Reads keys of one section; a present but unreadable value leaves the field as it is and records
// the default in force.
class SectionReader {
 public:
  SectionReader(const boost::property_tree::ptree* tree, LoadedMqttSettings& out)
      : m_tree(tree), m_out(out) {}

  // Takes any text, so nothing is recorded for these keys, which also keeps PASSWORD out of the
  // line built from defaults_in_force.
  void Text(const char* key, std::string& field) {
    if (const auto text = Raw(key)) field = std::string(TrimSettingBlanks(*text));
  }

  // A text that may be left empty, but not set to something unusable.
  void Checked(const char* key, std::string& field, bool (*valid)(std::string_view)) {
    const auto text = Raw(key);
    if (!text) return;
    const std::string_view value = TrimSettingBlanks(*text);
    if (valid(value)) {
      field = std::string(value);
    } else {
      Default(key, field);
    }
  }

  void Flag(const char* key, bool& field) {
    const auto text = Raw(key);
    if (!text) return;
    const std::string_view value = TrimSettingBlanks(*text);
    if (value == "0" || value == "1") {
      field = value == "1";
    } else {
      Default(key, field ? "1" : "0");
    }
  }

  // Both bounds are inclusive. Callers name T themselves, because literal bounds such as 1 are int
  // and would clash with the field's type in deduction. PORT=0 is below 1, so the field keeps 1883
  // and PORT=1883 is recorded.
  template <typename T>
  void Number(const char* key, T& field, T min, T max) {
    const auto text = Raw(key);
    if (!text) return;
    const std::optional<T> value = ParseDecimal<T>(TrimSettingBlanks(*text));
    if (value && *value >= min && *value <= max) {
      field = *value;
    } else {
      Default(key, std::to_string(field));
    }
  }

  void Registers(const char* key, std::vector<uint16_t>& field) {
    const auto text = Raw(key);
    if (!text) return;
    if (auto parsed = ParseRegisterList(*text, kMaxPublishedRegisters)) {
      field = std::move(*parsed);
    } else {
      // Records the constant's text rather than the vector; the two agree because ReadMqttSettings
      // fills the field from the same constant beforehand.
      Default(key, kDefaultRegisters);
    }
  }

  void Default(const char* key, const std::string& value) {
    m_out.defaults_in_force.push_back(std::string(key) + "=" + value);
  }

 private:
  std::optional<std::string> Raw(const char* key) const {
    if (m_tree == nullptr) return std::nullopt;
    const auto value = m_tree->get_optional<std::string>(std::string(kMqttSection) + "." + key);
    if (!value) return std::nullopt;
    return *value;
  }

  const boost::property_tree::ptree* m_tree;
  LoadedMqttSettings& m_out;
};

// An empty host passes, which is how MQTT is switched off; the slash check turns down a host given
// with a scheme or path.
bool IsValidHost(std::string_view host) {
  return std::none_of(host.begin(), host.end(),
                      [](char c) { return c == ' ' || c == '\t' || c == '/' || c == '\0'; });
}

bool IsValidClientId(std::string_view id) {
  return !id.empty() && id.find('\0') == std::string_view::npos;
}

bool IsValidUrl(std::string_view url) {
  return (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) &&
         std::none_of(url.begin(), url.end(), [](char c) {
           // The cast matters where char is signed: bytes from 0x80 up would be negative there and
           // count as blanks or control characters.
           return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == 0x7F;
         });
}

}  // namespace

std::optional<std::vector<uint16_t>> ParseRegisterList(std::string_view text, size_t max_count) {
  std::set<uint16_t> addresses;
  size_t start = 0;
  // The bound includes text.size() so that an empty part after a trailing comma, or an empty text,
  // is still examined instead of skipped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view part = TrimSettingBlanks(text.substr(start, comma - start));
    const size_t dash = part.find('-');
    std::optional<uint16_t> low;
    std::optional<uint16_t> high;
    if (dash == std::string_view::npos) {
      low = high = ParseAddress(part);
    } else {
      low = ParseAddress(part.substr(0, dash));
      high = ParseAddress(part.substr(dash + 1));
    }
    if (!low || !high || *low > *high) return std::nullopt;
    // Checked before the loop so a huge range costs nothing: 0-65535 spans 65536 addresses and is
    // refused against a limit of 700 without one insert.
    if (static_cast<size_t>(*high - *low) + 1 > max_count) return std::nullopt;
    // The counter is wider than an address: a 16-bit one would wrap from 65535 to 0 and never pass
    // a high end of 65535.
    for (uint32_t address = *low; address <= *high; ++address) {
      addresses.insert(static_cast<uint16_t>(address));
    }
    // Counts distinct addresses over the parts so far, so 0-21,5 stays at 22.
    if (addresses.size() > max_count) return std::nullopt;
    start = comma + 1;
  }
  if (addresses.empty()) return std::nullopt;
  return std::vector<uint16_t>(addresses.begin(), addresses.end());
}

bool IsValidTopicPrefix(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  if (text.find("//") != std::string_view::npos) return false;
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '+' || c == '#' || c == '\0'; });
}

std::string HostName() {
  // The array is zeroed and gethostname gets one byte less than its size, so the name ends in NUL
  // even if it was cut to fit.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return name;
}

std::string DefaultClientId() {
  const std::string name = HostName();
  return name.empty() ? std::string("calmnest") : "calmnest-" + name;
}

LoadedMqttSettings ReadMqttSettings(const std::string& path) {
  LoadedMqttSettings result;
  MqttSettings& s = result.settings;
  s.client_id = DefaultClientId();
  // Dereferenced unchecked: kDefaultRegisters, 0-21, makes 22 addresses, well under the limit. A
  // changed default must still parse.
  s.registers = *ParseRegisterList(kDefaultRegisters, kMaxPublishedRegisters);

  boost::property_tree::ptree tree;
  const boost::property_tree::ptree* source = nullptr;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
    source = &tree;
  } catch (const std::exception& error) {
    result.problem = error.what();
    // The host is still empty here, so Enabled() is false; the other fields hold their defaults.
    result.defaults_in_force.push_back("HOST= (MQTT off)");
    return result;
  }

  SectionReader reader(source, result);
  reader.Checked("HOST", s.host, IsValidHost);
  reader.Number<uint16_t>("PORT", s.port, 1, UINT16_MAX);
  reader.Flag("TLS", s.tls);
  reader.Text("CA_FILE", s.ca_file);
  reader.Text("USERNAME", s.username);
  reader.Text("PASSWORD", s.password);
  reader.Checked("CLIENT_ID", s.client_id, IsValidClientId);
  reader.Checked("BASE_TOPIC", s.base_topic, IsValidTopicPrefix);
  reader.Flag("DISCOVERY", s.discovery);
  reader.Checked("DISCOVERY_PREFIX", s.discovery_prefix, IsValidTopicPrefix);
  reader.Registers("REGISTERS", s.registers);
  reader.Number<uint32_t>("PUBLISH_PERIOD_MS", s.publish_period_ms, kMinPublishPeriodMs,
                          kMaxPublishPeriodMs);
  reader.Number<uint32_t>("READERS", s.readers, 1, kMaxMqttReaders);
  reader.Flag("ALLOW_SET", s.allow_set);
  reader.Text("REGISTER_MAP", s.register_map_file);
  reader.Checked("STATUS_PAGE_URL", s.status_page_url, IsValidUrl);
  if (!s.register_map_file.empty()) {
    s.register_map = ReadRegisterMapFile(s.register_map_file);
    result.map_errors = std::move(s.register_map.errors);
    s.register_map.errors.clear();
  }
  if (s.client_id.empty()) s.client_id = DefaultClientId();
  return result;
}

std::string DescribeDefaultsInForce(const LoadedMqttSettings& loaded) {
  if (loaded.defaults_in_force.empty()) return {};
  std::string text = "[" + std::string(kMqttSection) + "] ";
  // One bad port gives: [Mqtt] keys invalid; defaults in force: PORT=1883.
  text += loaded.problem.empty() ? "keys invalid" : "not read (" + loaded.problem + ")";
  text += "; defaults in force:";
  for (const std::string& entry : loaded.defaults_in_force) text += " " + entry;
  return text;
}

}  // namespace calm_nest::rest_api
