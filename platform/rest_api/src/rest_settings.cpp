/*
 * Loads the REST settings from one section of an INI file and derives texts and checks from them.
 * ReadRestSettings starts from the defaults in RestSettings and lets a SectionReader overwrite a
 * field only when its key holds a valid value. Rejected values do not stop the loading: they are
 * collected in defaults_in_force, which DescribeDefaults turns into one line of text. Loading has
 * to come first, since the other functions work on its result or on an address taken from it.
 */
#include "rest_settings.h"

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <optional>

#include "calm_nest/parse_number.h"

namespace calm_nest::rest_api {

namespace {

// Reads the keys of one section; a key that is absent keeps its default without complaint, a key
// that is present and bad keeps its default and is named in defaults_in_force.
class SectionReader {
 public:
  // Keeps a pointer and a reference, so both the property tree and the result must outlive the
  // reader.
  SectionReader(const boost::property_tree::ptree* section, LoadedRestSettings& out)
      : m_section(section), m_out(out) {}

  // Both bounds are inclusive. WORKERS=0 is below its minimum of 1, so the field is left alone and
  // its default is recorded. Each method reports the field's current value, which is the default
  // only as long as a field is read once.
  template <typename T>
  void Number(const char* key, T& field, T min, T max) {
    const std::optional<std::string> text = Raw(key);
    if (!text) return;
    const std::optional<T> value = ParseDecimal<T>(TrimSettingBlanks(*text));
    if (value && *value >= min && *value <= max) {
      field = *value;
    } else {
      m_out.defaults_in_force.push_back(std::string(key) + "=" + std::to_string(field));
    }
  }

  // Accepts exactly 0 or 1 after trimming; "true" or "yes" counts as a bad value and keeps the
  // default.
  void Flag(const char* key, bool& field) {
    const std::optional<std::string> text = Raw(key);
    if (!text) return;
    const std::string_view value = TrimSettingBlanks(*text);
    if (value == "0" || value == "1") {
      field = value == "1";
    } else {
      m_out.defaults_in_force.push_back(std::string(key) + "=" + (field ? "1" : "0"));
    }
  }

  // A key that is present but blank counts as bad, so a text setting cannot be emptied through the
  // file.
  void Text(const char* key, std::string& field) {
    const std::optional<std::string> text = Raw(key);
    if (!text) return;
    if (!TrimSettingBlanks(*text).empty()) {
      field = std::string(TrimSettingBlanks(*text));
    } else {
      m_out.defaults_in_force.push_back(std::string(key) + "=" + field);
    }
  }

  void Address(const char* key, std::string& field) {
    const std::optional<std::string> text = Raw(key);
    if (!text) return;
    boost::system::error_code error;
    const std::string value(TrimSettingBlanks(*text));
    // Called only to validate: the error_code overload reports failure without throwing, and the
    // text is stored as it was written. Names are not resolved, so "localhost" is rejected.
    boost::asio::ip::make_address(value, error);
    if (!error) {
      field = value;
    } else {
      m_out.defaults_in_force.push_back(std::string(key) + "=" + field);
    }
  }

 private:
  // A null section acts like a section without keys, so each read leaves its field alone and
  // reports nothing.
  std::optional<std::string> Raw(const char* key) const {
    if (m_section == nullptr) return std::nullopt;
    const auto value = m_section->get_optional<std::string>(key);
    if (!value) return std::nullopt;
    return *value;
  }

  const boost::property_tree::ptree* m_section;
  LoadedRestSettings& m_out;
};

}  // namespace

LoadedRestSettings ReadRestSettings(const std::string& path) {
  LoadedRestSettings result;
  boost::property_tree::ptree tree;
  const boost::property_tree::ptree* section = nullptr;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
    const auto found = tree.get_child_optional(kSettingsSection);
    // Points at the node inside the tree, not at the local optional, so it stays valid after this
    // block for as long as the tree does.
    if (found) section = &*found;
  } catch (const std::exception& error) {
    // read_ini throws when the file is missing or malformed, and section is then still null. A
    // readable file that lacks the section is no problem and silently gives the defaults.
    result.problem = error.what();
  }
  RestSettings& s = result.settings;
  SectionReader reader(section, result);
  reader.Number<uint32_t>("PORT", s.port, 0, kMaxPort);
  reader.Address("BIND_ADDRESS", s.bind_address);
  reader.Flag("TLS", s.tls);
  reader.Text("API_KEYS_FILE", s.api_keys_file);
  reader.Number<uint64_t>("MAX_BODY_BYTES", s.max_body_bytes, 1, UINT64_MAX);
  reader.Number<uint32_t>("WORKERS", s.workers, 1, kMaxWorkers);
  reader.Number<uint32_t>("MAX_QUEUED_CALLS", s.max_queued_calls, 1, UINT32_MAX);
  reader.Number<uint32_t>("CALL_TIMEOUT_MS", s.call_timeout_ms, 1, UINT32_MAX);
  reader.Text("WEB_DIR", s.web_dir);
  if (!result.problem.empty()) {
    // An unreadable file leaves every default in force; name them all.
    const RestSettings d;
    // Replaces the list and loses nothing, because with a null section the reader recorded no
    // entries. A new setting needs a line here as well as a read above.
    result.defaults_in_force = {"PORT=" + std::to_string(d.port),
                                "BIND_ADDRESS=" + d.bind_address,
                                std::string("TLS=") + (d.tls ? "1" : "0"),
                                "API_KEYS_FILE=" + d.api_keys_file,
                                "MAX_BODY_BYTES=" + std::to_string(d.max_body_bytes),
                                "WORKERS=" + std::to_string(d.workers),
                                "MAX_QUEUED_CALLS=" + std::to_string(d.max_queued_calls),
                                "CALL_TIMEOUT_MS=" + std::to_string(d.call_timeout_ms),
                                "WEB_DIR=" + d.web_dir};
  }
  return result;
}

// Returns an empty text when there is nothing to report. A single bad key gives the section name
// in brackets, then "keys invalid; defaults in force: TLS=" and the value kept.
std::string DescribeDefaults(const LoadedRestSettings& loaded) {
  if (loaded.defaults_in_force.empty()) return {};
  std::string text = "[" + std::string(kSettingsSection) + "] ";
  text += loaded.problem.empty() ? "keys invalid" : "not read (" + loaded.problem + ")";
  text += "; defaults in force:";
  for (const std::string& entry : loaded.defaults_in_force) text += " " + entry;
  return text;
}

bool IsLoopbackAddress(const std::string& address) {
  boost::system::error_code error;
  const auto parsed = boost::asio::ip::make_address(address, error);
  return !error && parsed.is_loopback();
}

std::string StatusPageUrl(const RestSettings& settings, const std::string& host_name) {
  if (settings.port == 0) return {};
  std::string host = settings.bind_address;
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  if (!error && address.is_unspecified()) {
    host = host_name;
  } else if (!error && address.is_v6()) {
    host = "[" + host + "]";
  }
  return std::string(settings.tls ? "https" : "http") + "://" + host + ":" +
         std::to_string(settings.port) + "/";
}

}  // namespace calm_nest::rest_api
