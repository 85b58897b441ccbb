/*
 * Fills the hub's ports and authentication time-out from an INI file, starting at the defaults in
 * HubSettings and overwriting a field only when its key parses. LoadHubSettings parses the file
 * twice: the first tree gives the plain ports, the second the TLS ports and the time-out. Bad
 * input ends up as texts in the result, not as an exception.
 */
#include "hub_settings.h"

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <optional>

#include "calm_nest/parse_number.h"

namespace calm_nest::connection_hub {

namespace {

using Tree = boost::property_tree::ptree;

constexpr const char* kPortsFileError =
    "Не удалось получить настройки портов. Будут использованы значения по умолчанию: порт для "
    "устройств = ";
constexpr const char* kSslPortsFileError =
    "Не удалось получить настройки ssl портов. Будут использованы значения по умолчанию: порт для "
    "устройств = ";
// Serves both port groups when the file parsed but a key is missing or invalid. Like the other
// port heads it must end right where PortsText appends the device port.
constexpr const char* kKeyError =
    "Не удалось загрузить файл настроек. Будут использованы значения по умолчанию: порт для "
    "устройств = ";
constexpr const char* kAuthTimeoutError =
    "Не удалось получить настройки. Будут использованы значения по умолчанию: таймаут для "
    "аутентификации = ";

std::optional<Tree> ReadIni(const std::string& path) {
  Tree tree;
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
  } catch (const boost::property_tree::ptree_error&) {
    return std::nullopt;
  }
  return tree;
}

std::optional<uint32_t> ReadPort(const Tree& tree, const char* key) {
  const auto text = tree.get_optional<std::string>(key);
  if (!text) return std::nullopt;
  const auto port = ParseDecimal<uint16_t>(*text);
  if (!port || *port == 0) return std::nullopt;
  return *port;
}

// Reads the two ports of a group in order; false at the first one missing or invalid.
bool ReadPorts(const Tree& tree, const char* device_key, uint32_t& device_port,
               const char* client_key, uint32_t& client_port) {
  const auto device = ReadPort(tree, device_key);
  if (!device) return false;
  // Stored before the client key is looked at: DEVICE_PORT = 1503 with CLIENT_PORT = 0 leaves 1503
  // and the default 501, and the error text shows that pair.
  device_port = *device;
  const auto client = ReadPort(tree, client_key);
  if (!client) return false;
  client_port = *client;
  return true;
}

std::string PortsText(const char* head, uint32_t device_port, uint32_t client_port) {
  return head + std::to_string(device_port) + " порт для клиентов = " + std::to_string(client_port);
}

}  // namespace

HubSettingsResult LoadHubSettings(const std::string& path) {
  HubSettingsResult result;
  HubSettings& s = result.settings;

  const auto first = ReadIni(path);
  // A file without any keys keeps the defaults silently; one that has content but lacks the port
  // keys is reported.
  if (!first) {
    result.errors.push_back(PortsText(kPortsFileError, s.device_port, s.client_port));
  } else if (!first->empty() && !ReadPorts(*first, "General.DEVICE_PORT", s.device_port,
                                           "General.CLIENT_PORT", s.client_port)) {
    result.errors.push_back(PortsText(kKeyError, s.device_port, s.client_port));
  }

  const auto second = ReadIni(path);
  if (!second) {
    result.errors.push_back(PortsText(kSslPortsFileError, s.device_ssl_port, s.client_ssl_port));
    // The time-out keeps its default here without an error text of its own.
    return result;
  }
  if (second->empty()) return result;
  if (!ReadPorts(*second, "General.DEVICE_SSL_PORT", s.device_ssl_port, "General.CLIENT_SSL_PORT",
                 s.client_ssl_port)) {
    result.errors.push_back(PortsText(kKeyError, s.device_ssl_port, s.client_ssl_port));
  }
  // Reached even after a bad TLS port, so one call can report both. A missing time-out is reported
  // just like an unparsable one.
  const auto timeout_text = second->get_optional<std::string>("General.AUTH_TIMEOUT_SEC");
  const auto timeout = timeout_text ? ParseDecimal<uint32_t>(*timeout_text) : std::nullopt;
  if (timeout) {
    s.auth_timeout_sec = *timeout;
  } else {
    result.errors.push_back(kAuthTimeoutError + std::to_string(s.auth_timeout_sec) + " секунд");
  }
  return result;
}

}  // namespace calm_nest::connection_hub
